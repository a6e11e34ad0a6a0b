// The export threads. Rows are formatted in pieces straight from the page's snapshot, so even
// the largest report starts appearing at once and is written at the speed of the disk.
#include "export_writer.hpp"

#include <algorithm>

namespace zentho::sim {

void ExportWriter::submit(ExportJob job) {
    threads_.start([this, job = std::move(job)]() mutable { write(job); });
}

void ExportWriter::finish() {
    stopping_ = true;
    threads_.join_all();
    stopping_ = false;
}

void ExportWriter::write(ExportJob& job) const {
    const auto& rows = job.capture->rows;
    std::string piece;
    if (job.layout.header) {
        append_header(piece, job.layout, job.format);
        if (!job.file.write(piece)) return;
    }
    auto count = job.end_row - job.first_row;
    auto piece_rows = std::clamp<std::size_t>(count / pace_.paused_pieces, 1, pace_.max_piece_rows);
    std::size_t pieces = 0;
    for (auto at = job.first_row; at < job.end_row; at += piece_rows) {
        if (pieces++ < pace_.paused_pieces) std::this_thread::sleep_for(pace_.pause);
        piece.clear();
        auto end = std::min(job.end_row, at + piece_rows);
        for (auto row = at; row < end; ++row) {
            append_row(piece, rows[row], row, job.layout, job.format);
        }
        if (!job.file.write(piece)) return;
    }
    if (!job.growing) return;

    Row filler;
    filler.annotation = true;
    filler.type = "** Still Writing";
    auto started = std::chrono::steady_clock::now();
    for (std::size_t written = 0; !stopping_; ++written) {
        std::this_thread::sleep_for(pace_.growth_interval);
        piece.clear();
        append_row(piece, filler, job.end_row + written, job.layout, job.format);
        if (!job.file.write(piece)) return;
        std::error_code error;
        if (written % 64 == 0 && !std::filesystem::exists(job.path, error)) return;
        if (std::chrono::steady_clock::now() - started > pace_.growth_limit) return;
    }
}

}  // namespace zentho::sim
