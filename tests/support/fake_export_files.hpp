// FakeExportFiles: plays the application writing a temporary export, as stages of the file's
// contents on a test's clock, and records how the wait looked at it and read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapter.hpp"
#include "clock.hpp"

namespace zentho::test {

class FakeExportFiles final : public ExportFiles {
  public:
    // What the file is from a moment on, until the next stage begins.
    struct Stage {
        std::chrono::nanoseconds from{0};
        std::optional<std::string> text;  // absent: no file
        platform::FileHolder holder = platform::FileHolder::Unknown;
    };
    struct Read {
        std::uint64_t offset;
        std::uint64_t size;  // bytes given
    };

    // Every path served is the same file; the clock tells which stage is showing.
    explicit FakeExportFiles(const Clock& clock) : clock_(clock) {}

    // In time order; before the first stage begins there is no file.
    std::vector<Stage> stages;
    std::size_t looks = 0;
    std::vector<std::filesystem::path> paths;  // of every look
    std::vector<Read> reads;

    // The whole file, there from the start.
    void complete(std::string text) { stages = {{std::chrono::nanoseconds{0}, std::move(text)}}; }
    std::uint64_t bytes_read() const;

    std::optional<platform::FileState> state(const std::filesystem::path& path) override;
    std::optional<std::uint64_t> read(const std::filesystem::path& path, std::uint64_t offset,
                                      std::uint64_t size, std::string& out) override;

  private:
    const Stage* showing() const;
    const Clock& clock_;
};

}  // namespace zentho::test
