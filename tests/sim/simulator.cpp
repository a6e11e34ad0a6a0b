// Running the real programs against a simulator of a test's own.
#include "simulator.hpp"

#include "src/platform.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace zentho::sim::test {

namespace fs = std::filesystem;

namespace {

// Runs zentho-sim in the background and points both programs at it through one endpoint name in
// their environment. The constructor settles the endpoint, makes a log folder named after it and
// calls start, which keeps the program's output and takes the process id from it. The helpers then
// run one process each and wait for it, and the destructor stops the simulator before it deletes
// the folder.
std::uint64_t own_pid() {
    return platform::process_id();
}

// Removes an inherited ZENTHO_LIBRARY, so that the library is the one zentho() names with
// --library.
zentho::test::EnvChanges environment(const std::string& endpoint) {
    return {{"ZENTHO_SIM_ENDPOINT", endpoint}, {"ZENTHO_LIBRARY", std::nullopt}};
}

}  // namespace

std::string unique_endpoint(std::string_view purpose) {
    // The process id separates test programs running at once; the counter separates names within
    // one, even across threads.
    static std::atomic<int> counter{0};
    return "test-" + std::string(purpose) + "-" + std::to_string(own_pid()) + "-" +
           std::to_string(counter++);
}

fs::path scratch_folder(std::string_view name) {
    auto folder = fs::temp_directory_path() /
                  ("zentho-sim-test-" + std::to_string(own_pid()) + "-" + std::string(name));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

fs::path example(std::string_view name) {
    return fs::path(zentho::test::native_path(SIM_EXAMPLES)) / name;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uintmax_t wait_until_complete(const fs::path& path, int limit_ms) {
    auto size = [&path] {
        std::error_code error;
        auto n = fs::file_size(path, error);
        // A missing file counts as size 0, which the loop below does not take for a finished one.
        return error ? 0 : n;
    };
    constexpr int kLook = 20;
    constexpr int kQuiet = 300;
    auto last = size();
    int unchanged = 0;
    for (int waited = 0; waited < limit_ms; waited += kLook) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kLook));
        auto now = size();
        // Any change starts the count again, so it takes 15 equal looks in a row, 20 ms apart, to
        // reach 300 ms.
        unchanged = now != 0 && now == last ? unchanged + kLook : 0;
        if (unchanged >= kQuiet) return now;
        last = now;
    }
    return last;
}

Simulator::Simulator(std::vector<std::string> options, std::string endpoint)
    : options_(std::move(options)),
      endpoint_(endpoint.empty() ? unique_endpoint("sim") : std::move(endpoint)),
      folder_(scratch_folder("log-" + endpoint_)) {
    start();
}

Simulator::~Simulator() {
    stop();
    std::error_code error;
    fs::remove_all(folder_, error);
}

bool Simulator::start() {
    std::vector<std::string> args{"--detach", "--log", (folder_ / "sim.log").string()};
    args.insert(args.end(), options_.begin(), options_.end());
    started_ = sim(args);
    running_ = started_.exit_code == 0;
    // For "pid 4711" the digits start 4 characters on, and stoull stops at the first character
    // that is no digit. Without the word the id is 0.
    auto at = started_.out.find("pid ");
    pid_ = at == std::string::npos ? 0 : std::stoull(started_.out.substr(at + 4));
    return running_;
}

void Simulator::stop() {
    if (running_) sim({"--stop"});
    // Makes a second stop, such as the destructor's after a test's own, do nothing.
    running_ = false;
}

std::string Simulator::log() const {
    return file_bytes(folder_ / "sim.log");
}

ProcessResult Simulator::zentho(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--library", zentho::test::native_path(ZENTHO_SIM_LIBRARY)});
    return zentho::test::run_process(ZENTHO_CLI, args, environment(endpoint_));
}

ProcessResult Simulator::raw(const std::string& command, std::vector<std::string> options) const {
    // The options must stand before the subcommand, and zentho() puts --library in front of them.
    options.push_back("raw");
    options.push_back(command);
    return zentho(std::move(options));
}

ProcessResult Simulator::sim(std::vector<std::string> args) const {
    return zentho::test::run_process(ZENTHO_SIM, args, environment(endpoint_));
}

}  // namespace zentho::sim::test
