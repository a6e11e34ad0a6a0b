// The structural scan of an export's data lines: line feeds and the quotes that can close a
// field are found 64 bytes at a time, and lines are split into fields from those positions alone.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "text.hpp"

namespace zentho {

// Which code finds the positions: the fastest the processor runs (AVX2 where it has it), or the
// portable code every processor runs. Both give the same positions.
enum class ScanUnit { Fastest, Portable };

// Walks, in order, the positions of every line feed and of every double quote that is followed
// by a comma, a line feed, a carriage return and line feed, or the end of the text. Holds a view
// of the text, which must outlive it. Positions are found a kilobyte at a time and kept in a list,
// so walking them is a load and an increment.
class StructuralCursor {
  public:
    StructuralCursor(std::string_view text, std::size_t from, ScanUnit unit = ScanUnit::Fastest);
    StructuralCursor(const StructuralCursor&) = delete;
    StructuralCursor& operator=(const StructuralCursor&) = delete;

    // The next position, or the text's size once there is none.
    std::size_t next() {
        if (at_ < count_) return base_ + positions_[at_++];
        return next_chunk();
    }

  private:
    static constexpr std::size_t kBlocks = 16;  // 64-byte blocks scanned per chunk
    // Writes the chunk's positions, returns their count.
    using Kernel = std::size_t (*)(const char* bytes, std::size_t blocks, std::uint32_t* positions);

    std::size_t next_chunk();
    void scan_chunk();

    const char* text_;
    std::size_t size_;
    Kernel kernel_;
    std::size_t base_;        // text position of the chunk
    std::size_t length_ = 0;  // bytes of the chunk
    std::size_t at_ = 0;      // next of positions_ to return
    std::size_t count_ = 0;   // positions_ found in the chunk
    // Offsets from base_; room for the eight written past the last at a time.
    std::uint32_t positions_[(kBlocks + 1) * 64 + 8];
};

// Splits the lines of `text` from `from` (a line's start) to its end: blank lines are skipped,
// each readable data line's field ends are appended to `ends` and `on_row(line, mark)` is called,
// where ends[mark...] are that row's, as offsets from the line's start `line`; each other line
// calls `on_unreadable()`, with `ends` as it was. Stops early when on_row returns false. Field i
// begins 2 bytes after the line's start when i is 0, else 4 bytes after the end of field i - 1:
// the format leaves no other choice. Lines of 4 GiB or more are unreadable (offsets are 32-bit).
template <typename OnRow, typename OnUnreadable>
void split_rows(std::string_view text, std::size_t from, std::vector<std::uint32_t>& ends,
                OnRow&& on_row, OnUnreadable&& on_unreadable, ScanUnit unit = ScanUnit::Fastest) {
    const char* p = text.data();
    const std::size_t n = text.size();
    StructuralCursor cursor(text, from, unit);
    std::size_t event = cursor.next();
    const auto line_ends_at = [&](std::size_t at) {
        return at == n || p[at] == '\n' || (p[at] == '\r' && at + 1 < n && p[at + 1] == '\n');
    };
    // A closing quote, its comma and the next field's =", as one word.
    constexpr auto kNextField =
        std::bit_cast<std::uint32_t>(std::array<char, 4>{'"', ',', '=', '"'});
    const auto next_field_at = [&](std::size_t at) {
        std::uint32_t word;
        std::memcpy(&word, p + at, sizeof word);
        return word == kNextField;
    };
    std::size_t line = from;
    while (line < n) {
        std::size_t size = 0;  // the line's length, once it has been read as a row
        bool readable = false;
        const std::size_t mark = ends.size();
        if (p[line] == '=' && line + 1 < n && p[line + 1] == '"') {
            // A data line (never blank): one field per step, from its text's start.
            for (std::size_t begin = line + 2;;) {
                while (event < begin) event = cursor.next();
                // The first quote from the text's start that a comma or the line's end follows
                // closes the field; mostly the comma and the next field's =" follow it.
                if (event + 4 <= n && next_field_at(event)) {
                    ends.push_back(static_cast<std::uint32_t>(event - line));
                    begin = event + 4;
                    continue;
                }
                if (event < n && p[event] == '"') {
                    ends.push_back(static_cast<std::uint32_t>(event - line));
                    if (event + 1 < n && p[event + 1] == ',') {
                        // A comma that no field follows: only a line's end may.
                        if (line_ends_at(event + 2)) {
                            size = event + 2 - line;
                            readable = true;
                        }
                    } else {
                        size = event + 1 - line;
                        readable = true;
                    }
                    break;
                }
                // No closing quote: the text runs to the end of the line.
                std::size_t end = event;
                if (event < n && p[event - 1] == '\r') --end;
                ends.push_back(static_cast<std::uint32_t>(end - line));
                size = end - line;
                readable = true;
                break;
            }
        }
        // On to the line feed that ends the line.
        while (event < n && p[event] != '\n') event = cursor.next();
        const std::size_t next = event < n ? event + 1 : n;
        if (readable && size <= std::numeric_limits<std::uint32_t>::max()) {
            if (!on_row(line, mark)) return;
        } else {
            ends.resize(mark);
            std::size_t end = event;
            if (p[line] != '=' && event < n && end > line && p[end - 1] == '\r') --end;
            if (p[line] == '=' || !trim(text.substr(line, end - line)).empty()) on_unreadable();
        }
        if (event < n) event = cursor.next();
        line = next;
    }
}

}  // namespace zentho
