// The simulated application under load: the round trip of one command through the client
// library and the channel (as a session sends it, and as the bare library calls), the time to
// write the 200,000-row decode report to CSV, and opening and exporting a capture of 2,000,000
// rows with the memory that takes. The simulator serves from this same process,
// on a real endpoint of its own, so the channel is the one programs use.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/loader.hpp"
#include "core/session.hpp"
#include "src/application.hpp"
#include "src/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zentho::sim;

[[noreturn]] void give_up(std::string_view why) {
    std::cerr << "sim_bench: " << why << '\n';
    std::exit(1);
}

// One simulator for the whole run, quiet, on an endpoint named after this process.
struct Simulator {
    SystemClock clock;
    ExportWriter writer;
    Application application{Settings{}, clock, writer, [](std::string_view) {}};
    std::optional<Server> server;

    Simulator() {
        auto name = "bench-" + std::to_string(platform::process_id());
        ::setenv(std::string(platform::kEndpointVariable).c_str(), name.c_str(), 1);
        auto endpoint = platform::resolve_endpoint(name);
        if (!endpoint) give_up(endpoint.error());
        auto listener = platform::Listener::open(*endpoint);
        if (!listener) give_up(listener.error());
        server.emplace(application, std::move(*listener), [](std::string_view) {});
        server->start();
    }
};

Simulator& simulator() {
    static Simulator instance;
    return instance;
}

zentho::DynVisa library() {
    simulator();
    auto visa = zentho::DynVisa::load(ZENTHO_SIM_LIBRARY);
    if (!visa) give_up(visa.error().message());
    return *visa;
}

zentho::Session open_session() {
    auto session = zentho::Session::open_with(std::make_unique<zentho::DynVisa>(library()),
                                              std::make_unique<zentho::SystemClock>(), 0,
                                              zentho::SessionConfig::standard(30s));
    if (!session) give_up(session.error().message());
    return std::move(*session);
}

// Adds the median and the 99th percentile of the per-command times, in microseconds.
void report_spread(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void session_round_trip(benchmark::State& state, const char* command) {
    auto session = open_session();
    std::vector<double> micros;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        auto reply = session.command(command);
        std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - started;
        micros.push_back(took.count());
        if (!reply) give_up(reply.error().message());
        benchmark::DoNotOptimize(reply);
    }
    report_spread(state, micros);
}

void session_query(benchmark::State& state) {
    session_round_trip(state, "*STB?");
}
BENCHMARK(session_query);

void session_identity(benchmark::State& state) {
    session_round_trip(state, "*IDN?");
}
BENCHMARK(session_identity);

void session_command_without_reply(benchmark::State& state) {
    session_round_trip(state, "SIM:CLEAR");
}
BENCHMARK(session_command_without_reply);

// The bare calls a command needs: write, one result, one read.
void library_calls(benchmark::State& state) {
    auto visa = library();
    if (visa.select_app_type(0) == 0 || visa.open_rm() == 0) give_up("cannot connect");
    std::vector<char> buffer(4096);
    std::vector<double> micros;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        if (visa.write("*STB?") == 0) give_up("write failed");
        while (visa.get_command_result() == 3) {
        }
        benchmark::DoNotOptimize(
            visa.read(buffer.data(), static_cast<std::int32_t>(buffer.size())));
        std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - started;
        micros.push_back(took.count());
    }
    visa.close_rm();
    report_spread(state, micros);
}
BENCHMARK(library_calls);

// From the save command to the last byte on disk.
void export_200k_rows_to_csv(benchmark::State& state) {
    auto session = open_session();
    auto capture = fs::path(SIM_EXAMPLES) / "i3c-200k.json";
    auto out = fs::temp_directory_path() /
               ("sim-bench-" + std::to_string(platform::process_id()) + ".csv");
    if (!session.command("*FILE:CLOSE -ALL") ||
        !session.command("*FILE:LOAD \"" + capture.string() + "\"")) {
        give_up("cannot open " + capture.string());
    }
    for (auto _ : state) {
        auto saved = session.command("*LA:DECODEREPORT:SAVE \"" + out.string() + "\"");
        if (!saved) give_up(saved.error().message());
        simulator().writer.finish();
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(out));
    fs::remove(out);
    session.command("*FILE:CLOSE -ALL");
}
BENCHMARK(export_200k_rows_to_csv)->Unit(benchmark::kMillisecond)->Iterations(5);

// A line of /proc/self/status in kilobytes, such as VmHWM (the peak resident size).
double status_kilobytes(std::string_view name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::stod(line.substr(name.size() + 1));
    return 0;
}

// Starts the peak resident size again from the current one (Linux 4.0 on).
void reset_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Opening a generated capture of 2,000,000 rows and exporting it whole, each from its command to
// the last byte on disk, with the peak memory above what the process held before. The opening
// time includes the 200 ns per row that the application is modelled to take.
void load_and_export_2m_rows(benchmark::State& state) {
    auto session = open_session();
    const auto stem =
        fs::temp_directory_path() / ("sim-bench-2m-" + std::to_string(platform::process_id()));
    auto capture = stem;
    capture += ".json";
    auto out = stem;
    out += ".csv";
    std::ofstream(capture) << R"({"format": "zentho-sim-capture", "version": 1, "page": "LA",)"
                           << R"( "generator": {"seed": 7, "rows": 2000000, "trigger_row": 1000}})";
    using Millis = std::chrono::duration<double, std::milli>;
    Millis load{}, save{};
    double peak_kb = 0;
    for (auto _ : state) {
        if (!session.command("*FILE:CLOSE -ALL")) give_up("cannot close the pages");
        const double before_kb = status_kilobytes("VmRSS");
        reset_peak_memory();
        auto started = std::chrono::steady_clock::now();
        auto opened = session.command("*FILE:LOAD \"" + capture.string() + "\"");
        if (!opened) give_up(opened.error().message());
        auto loaded = std::chrono::steady_clock::now();
        auto saved = session.command("*LA:DECODEREPORT:SAVE \"" + out.string() + "\"");
        if (!saved) give_up(saved.error().message());
        simulator().writer.finish();
        auto written = std::chrono::steady_clock::now();
        load += loaded - started;
        save += written - loaded;
        peak_kb = std::max(peak_kb, status_kilobytes("VmHWM") - before_kb);
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["load_ms"] = load.count() / runs;
    state.counters["export_ms"] = save.count() / runs;
    state.counters["peak_extra_MiB"] = peak_kb / 1024;
    state.counters["bytes"] = static_cast<double>(fs::file_size(out));
    fs::remove(out);
    fs::remove(capture);
    session.command("*FILE:CLOSE -ALL");
}
BENCHMARK(load_and_export_2m_rows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
