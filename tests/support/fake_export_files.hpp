// FakeExportFiles: plays the application writing a temporary export, as stages of the file's
// contents on a test's clock, and records how the wait looked at it and read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter.hpp"
#include "core/clock.hpp"

namespace zentho::test {

class FakeExportFiles final : public ExportFiles {
  public:
    // What the file is from a moment on, until the next stage begins.
    struct Stage {
        std::chrono::nanoseconds from{0};
        std::optional<std::string> text;  // absent: no file
        platform::FileHolder holder = platform::FileHolder::Unknown;
        std::uint64_t file = 1;  // which file: another number is a file made anew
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
    std::vector<Read> reads;  // every read, the checks of bytes read before among them

    // The whole file, there from the start.
    void complete(std::string text) { stages = {{std::chrono::nanoseconds{0}, std::move(text)}}; }
    // The reads that went on from where the reading had got to, and their bytes: the file as
    // read once, without the looks back at bytes read before.
    std::vector<Read> onward_reads() const;
    std::uint64_t bytes_read() const;

    std::unique_ptr<platform::FileWatch> watch(const std::filesystem::path&) override {
        return nullptr;
    }
    std::optional<platform::FileState> state(const std::filesystem::path& path,
                                             platform::FileWatch* watch) override;
    std::optional<std::uint64_t> read(const std::filesystem::path& path, std::uint64_t offset,
                                      std::uint64_t size, std::string& out) override;

  private:
    const Stage* showing() const;
    const Clock& clock_;
};

}  // namespace zentho::test
