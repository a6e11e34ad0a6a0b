// The export threads. Rows are read from the page's snapshot and formatted a piece at a time, so
// even the largest report starts appearing at once, is written at the speed of the disk, and
// takes no more memory than one piece.
#include "export_writer.hpp"

#include <algorithm>

namespace zentho::sim {

void ExportWriter::submit(ExportJob job) {
    ++writing_;
    try {
        threads_.start([this, job = std::move(job)]() mutable {
            write(job);
            {
                platform::OutputFile closed = std::move(job.file);
            }  // closed before it counts as done
            --writing_;
        });
    } catch (...) {
        --writing_;  // no thread: nothing is being written
        throw;
    }
}

void ExportWriter::finish() {
    stopping_ = true;
    threads_.join_all();
    stopping_ = false;
}

bool ExportWriter::rest_until(std::chrono::steady_clock::time_point when) const {
    // In short steps, so stopping the simulator does not wait out a long fault.
    constexpr auto kStep = std::chrono::milliseconds(20);
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= when) return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(when - now, kStep));
    }
    return false;
}

void ExportWriter::write(ExportJob& job) const {
    CaptureReader report(*job.capture, job.first_row);
    std::string piece = job.faults.byte_order_mark ? "\xEF\xBB\xBF" : "";
    if (job.layout.header) append_header(piece, job.layout, job.format);
    if (!piece.empty() && !job.file.write(piece)) return;
    const auto count = job.end_row - job.first_row;
    const WriterFaults& faults = job.faults;
    const auto at_row = [count](std::optional<std::uint64_t> rows) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(rows.value_or(count / 2), count));
    };
    std::optional<std::size_t> pause_at;
    if (faults.pause) pause_at = at_row(faults.pause_after);
    std::optional<std::size_t> die_at;
    if (faults.dies) die_at = at_row(faults.dies_after);
    // A slow writer writes in small pieces, so its file grows evenly.
    auto piece_rows = std::clamp<std::size_t>(count / (faults.spread ? 256 : pace_.paused_pieces),
                                              1, pace_.max_piece_rows);
    const auto started = std::chrono::steady_clock::now();
    std::size_t pieces = 0;
    for (std::size_t done = 0; done < count;) {
        if (pieces++ < pace_.paused_pieces) std::this_thread::sleep_for(pace_.pause);
        if (pause_at && done == *pause_at) {
            if (!rest_until(std::chrono::steady_clock::now() + *faults.pause)) return;
            pause_at.reset();
        }
        if (die_at && done == *die_at) return;
        std::size_t take = std::min(piece_rows, count - done);
        for (const auto stop : {pause_at, die_at})
            if (stop && *stop > done) take = std::min(take, *stop - done);
        piece.clear();
        for (auto row = job.first_row + done; row < job.first_row + done + take; ++row)
            append_row(piece, report.next(), row, job.layout, job.format);
        if (!job.file.write(piece)) return;
        done += take;
        if (faults.spread &&
            !rest_until(started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      *faults.spread * done / count)))
            return;
    }
    if (!job.growing) return;

    Row filler;
    filler.annotation = true;
    filler.type = "** Still Writing";
    const auto growth_started = std::chrono::steady_clock::now();
    for (std::size_t written = 0; !stopping_; ++written) {
        std::this_thread::sleep_for(pace_.growth_interval);
        piece.clear();
        append_row(piece, filler, job.end_row + written, job.layout, job.format);
        if (!job.file.write(piece)) return;
        std::error_code error;
        if (written % 64 == 0 && !std::filesystem::exists(job.path, error)) return;
        if (std::chrono::steady_clock::now() - growth_started > pace_.growth_limit) return;
    }
}

}  // namespace zentho::sim
