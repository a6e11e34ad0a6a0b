// Writing exported reports in the background, piece by piece, the way the application does:
// the command that asks for an export finishes first, and readers see the file grow.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "capture_file.hpp"
#include "faults.hpp"
#include "platform.hpp"
#include "report.hpp"
#include "thread_set.hpp"

namespace zentho::sim {

struct ExportJob {
    platform::OutputFile file;
    std::filesystem::path path;
    std::shared_ptr<const Capture> capture;  // a snapshot; later captures do not change it
    ExportLayout layout;
    ExportFormat format = ExportFormat::Csv;
    std::size_t first_row = 0;
    std::size_t end_row = 0;  // one past the last row written
    bool growing = false;     // keep appending rows until the file is deleted or we stop
    WriterFaults faults;
};

struct ExportPace {
    // Pauses between the first pieces, so a small export grows visibly; each stays well under
    // the interval at which readers look for a file that stopped growing.
    std::chrono::microseconds pause{2000};
    std::size_t paused_pieces = 8;
    std::size_t max_piece_rows = 4096;
    // A growing export adds a row this often, and gives up after the limit.
    std::chrono::microseconds growth_interval{1000};
    std::chrono::seconds growth_limit{600};
};

class ExportWriter {
  public:
    explicit ExportWriter(ExportPace pace = {}) : pace_(pace) {}
    ExportWriter(const ExportWriter&) = delete;
    ExportWriter& operator=(const ExportWriter&) = delete;
    ~ExportWriter() { finish(); }

    // Starts writing at once on a thread of its own; callable from any thread.
    void submit(ExportJob job);

    // Whether an export is still being written: submitted, and its file not yet closed.
    bool busy() const { return writing_ > 0; }

    // Stops growing exports and waits until every export is written.
    void finish();

  private:
    void write(ExportJob& job) const;
    // Sleeps until `when`, or less when told to stop; false then.
    bool rest_until(std::chrono::steady_clock::time_point when) const;

    ExportPace pace_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> writing_{0};
    ThreadSet threads_;
};

}  // namespace zentho::sim
