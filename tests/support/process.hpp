// Running the real programs from tests, on Linux and on Windows (under Wine).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentho::test {

struct ProcessResult {
    int exit_code;
    std::string out;
    std::string err;
};

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs program with args to completion; env entries override (value) or remove (nullopt)
// variables of the current environment; input is written to its standard input, which is
// then closed. With `output_file` (an existing file or device such as /dev/full, which Wine
// maps as Z:\dev\full), standard output is written there instead and `out` stays empty.
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const EnvChanges& env = {},
                          std::string_view input = {},
                          const std::filesystem::path& output_file = {});

// A program started in the background, for tests that act on it while it runs: its output is
// collected as it comes and its standard input stays open until wait().
class RunningProcess {
  public:
    // With `output_file`, standard output goes there, as with run_process.
    RunningProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const EnvChanges& env = {}, const std::filesystem::path& output_file = {});
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;
    // Waits for it when wait() was not called.
    ~RunningProcess();

    // Writes to its standard input; a program that has stopped reading is not an error.
    void write_input(std::string_view text);

    // Closes its standard input, as a client that is done with it does.
    void close_input();

    // Sends it a signal. Windows has none: any signal is Ctrl+C, sent to every program started
    // from here that still runs (they share this process's console).
    void send_signal(int signal);

    // What it has written on standard error so far, for a program that reports while it runs.
    std::string error_so_far() const;

    // Closes its standard input, if still open, and waits for it to end.
    ProcessResult wait();

    // Waits for it to end by itself, its standard input left as it is.
    ProcessResult wait_for_exit();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Changes that remove every variable of the current environment except the named ones (names
// compared without case on Windows), as programs that start children with a bare environment do.
EnvChanges keep_only(const std::vector<std::string>& names);

// A path of the build tree as the platform spells it: under Wine a Unix path such as
// /work/x becomes Z:\work\x.
std::string native_path(std::string_view path);

}  // namespace zentho::test

namespace zentho::test {

// Sets (value) or removes (nullopt) a variable of this process's environment.
void set_env(const std::string& name, const std::optional<std::string>& value);

// A variable of this process's environment set (value) or removed (nullopt) for as long as the
// guard lives, then put back as it was, also when a failed assertion ends the test early.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Whether a library file is currently loaded in this process.
bool is_library_loaded(const std::filesystem::path& path);

}  // namespace zentho::test
