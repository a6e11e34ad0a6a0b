// A zentho-sim of a test's own, started in the background on a private endpoint and stopped
// again at the end, with helpers that run zentho and zentho-sim against it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "process.hpp"

namespace zentho::sim::test {

using zentho::test::ProcessResult;

// An endpoint name no other test program uses.
std::string unique_endpoint(std::string_view purpose);

// A fresh, empty folder for a test's files, under the temporary directory.
std::filesystem::path scratch_folder(std::string_view name);

std::filesystem::path example(std::string_view name);

// The file's bytes; empty when it cannot be read.
std::string file_bytes(const std::filesystem::path& path);

// Waits until the size has been the same, and not zero, for 300 ms (a loaded machine can stall
// the writer between two chunks for far longer than one look), for at most the limit; returns
// the last size seen.
std::uintmax_t wait_until_complete(const std::filesystem::path& path, int limit_ms = 10000);

class Simulator {
  public:
    explicit Simulator(std::vector<std::string> options = {}, std::string endpoint = {});
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    ~Simulator();

    // Starts it (again) with its options; false when zentho-sim refused.
    bool start();
    void set_options(std::vector<std::string> options) { options_ = std::move(options); }
    void stop();

    const std::string& endpoint() const { return endpoint_; }
    std::uint64_t pid() const { return pid_; }
    const ProcessResult& started() const { return started_; }
    std::string log() const;

    // zentho with this simulator's client library and endpoint.
    ProcessResult zentho(std::vector<std::string> args) const;
    ProcessResult raw(const std::string& command, std::vector<std::string> options = {}) const;
    // zentho-sim with this simulator's endpoint.
    ProcessResult sim(std::vector<std::string> args) const;

  private:
    std::vector<std::string> options_;
    std::string endpoint_;
    std::filesystem::path folder_;
    ProcessResult started_{};
    std::uint64_t pid_ = 0;
    bool running_ = false;
};

}  // namespace zentho::sim::test
