// Session::command: the overhead of one command when the library finishes at once, and the
// processor time the poll loop spends on a command that runs for two seconds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "core/loader.hpp"
#include "core/session.hpp"

namespace {

using namespace std::chrono_literals;

zentho::Session open_session() {
    auto visa = zentho::DynVisa::load(TEST_LIBRARY_COMPLETE);
    if (!visa) {
        std::cerr << visa.error().message() << '\n';
        std::exit(1);
    }
    auto session = zentho::Session::open_with(std::make_unique<zentho::DynVisa>(*visa),
                                              std::make_unique<zentho::SystemClock>(), 0,
                                              zentho::SessionConfig::standard(30s));
    if (!session) {
        std::cerr << session.error().message() << '\n';
        std::exit(1);
    }
    return std::move(*session);
}

void command_with_reply(benchmark::State& state) {
    auto session = open_session();
    for (auto _ : state) benchmark::DoNotOptimize(session.command("*IDN?"));
}
BENCHMARK(command_with_reply);

void command_without_reply(benchmark::State& state) {
    auto session = open_session();
    for (auto _ : state) benchmark::DoNotOptimize(session.command("NOREPLY"));
}
BENCHMARK(command_without_reply);

// Wall time is the command's two seconds; the CPU column is what polling cost meanwhile.
void two_second_command(benchmark::State& state) {
    auto session = open_session();
    for (auto _ : state) benchmark::DoNotOptimize(session.command("WAIT 2000"));
}
BENCHMARK(two_second_command)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
