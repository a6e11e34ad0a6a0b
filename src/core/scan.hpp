// The structural scan of an export: its lines split into fields, from 64-byte blocks turned into
// bit masks. It is the one reading of the format, for the rows and for whether a file is complete.
//
// The masks of three lines (BlockMasks), bit i under byte i, CR shown as ~ and LF as |: a row
// ending in a trailing comma and CR LF; one ending in its last quote and LF; and one with a
// second comma after its last field, where only the line's end may stand, so it goes to the
// careful reading (which finds it unreadable):
//
//   text    ="12",="Wr",~|="3",=""|="4",,|
//   fields  ____1_____1______1___1________
//   odd     __________________________1___
//   lines   _____________1________1______1
//
// A row with no odd bit, whose last field end stands at most three bytes before its line feed,
// is split straight from the masks: its field ends are its fields bits (here 4 and 10 from the
// first line's start, 3 and 7 from the second's).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace zentho {

// Which code makes the masks: the fastest the processor runs (AVX2 where it has it), or the
// portable code every processor runs. Both make the same masks.
enum class ScanUnit { Fastest, Portable };

// Bit i stands for byte i of a block.
struct BlockMasks {
    // Quotes followed by ,=" (a field and the next one's start), by a line's end, or by a comma
    // and a line's end (a row's last field, before the trailing comma a row may end in).
    std::uint64_t fields = 0;
    // Quotes that need the careful reading: followed by a comma that neither =" nor a line's end
    // follows, or the first of a ",=" whose next quote closes a field at once (so it is not that
    // field's end).
    std::uint64_t odd = 0;
    std::uint64_t lines = 0;  // line feeds

    bool operator==(const BlockMasks&) const = default;
};

// The masks of every block of `text` from `from`, for tests of the scan itself.
std::vector<BlockMasks> scan_masks(std::string_view text, std::size_t from, ScanUnit unit);
// The same, made `blocks_per_call` blocks (1 to 64) a kernel call, as the splitter makes a
// window's: what a block looks at past its end is the next block inside a call, and the text or a
// copy's zeros after a call's last block.
std::vector<BlockMasks> scan_masks(std::string_view text, std::size_t from, ScanUnit unit,
                                   std::size_t blocks_per_call);

// Field ends, row after row. The splitter writes them a block at a time into room it makes
// beforehand, so a field costs no check of its own.
class FieldEnds {
  public:
    FieldEnds() = default;
    FieldEnds(FieldEnds&&) noexcept = default;
    FieldEnds& operator=(FieldEnds&&) noexcept = default;

    std::size_t size() const { return size_; }
    const std::uint32_t* data() const { return data_.get(); }
    std::uint32_t back() const { return data_[size_ - 1]; }
    void reserve(std::size_t count);
    void truncate(std::size_t count) { size_ = count; }  // count <= size()
    void push_back(std::uint32_t end) { *room(1) = end, ++size_; }
    // Where `count` more ends can be written, past size(); `commit` then keeps those written.
    std::uint32_t* room(std::size_t count) {
        if (capacity_ - size_ < count)
            reserve(size_ + count > 2 * capacity_ ? size_ + count : 2 * capacity_);
        return data_.get() + size_;
    }
    void commit(const std::uint32_t* end) { size_ = static_cast<std::size_t>(end - data_.get()); }

  private:
    std::unique_ptr<std::uint32_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Splits an export's lines into fields. Holds a view of the text, which must outlive it, and the
// masks of a window of up to four kilobytes of it, with their bits as offsets (about 50 KB in
// all, on the stack of split_rows).
class RowSplitter {
  public:
    RowSplitter(std::string_view text, ScanUnit unit);
    RowSplitter(const RowSplitter&) = delete;
    RowSplitter& operator=(const RowSplitter&) = delete;

    // See split_rows and split_row_views.
    template <bool kViews, typename OnRow, typename OnUnreadable>
    void split(std::size_t line, FieldEnds& ends, OnRow& on_row, OnUnreadable& on_unreadable) {
        while (line < size_) {
            line = plain_rows<kViews>(line, ends, on_row);
            if (line == kStopped || line == size_) return;
            const Line read = careful_row(line, ends);
            if (read.kind == Kind::Row) {
                const std::size_t mark = ends.size() - read.fields;
                if constexpr (kViews) {
                    const bool go_on = on_row(line, ends.data() + mark, read.fields, 2u);
                    ends.truncate(mark);
                    if (!go_on) return;
                } else if (!on_row(line, mark)) {
                    return;
                }
            } else if (read.kind == Kind::Unreadable) {
                on_unreadable(line);
            }
            line = read.next;
        }
    }

  private:
    enum class Kind { Row, Unreadable, Blank };
    struct Line {
        Kind kind;
        std::size_t next;    // where the next line starts
        std::size_t fields;  // of a row
    };
    static constexpr std::size_t kBlocks = 64;  // blocks in a window
    static constexpr std::size_t kStopped = std::numeric_limits<std::size_t>::max();

    bool data_line_at(std::size_t at) const {
        static constexpr auto kOpening = std::bit_cast<std::uint16_t>(std::array{'=', '"'});
        std::uint16_t two;
        return at + 1 < size_ && (std::memcpy(&two, text_ + at, 2), two == kOpening);
    }

    // Reads plain rows from `line` on, straight from the window's quotes and line feeds: rows of
    // fields closed by a quote, each before ,=" but the last, whose quote ends the line or stands
    // before a comma that ends it. Returns the first line that is not plain, which it leaves
    // unread; the text's size at its end; or kStopped. A row is read within one window, which
    // is made anew from a row's start where the row runs past its end; a longer row is left to
    // the careful reading.
    template <bool kViews, typename OnRow>
    std::size_t plain_rows(std::size_t line, FieldEnds& ends, OnRow& on_row) {
        if (!data_line_at(line)) return line;
        if (line < base_ || line >= base_ + length_) scan(line);
        auto off = static_cast<Offset>(line - base_);
        const Offset* field = seek(fields_, field_count_, off);
        const Offset* feed = seek(feeds_, feed_count_, off);
        const Offset* odd = seek(odd_, odd_count_, off);
        std::size_t count = 0;  // of the row's fields
        for (;;) {
            // Few branches, each taken the same way row after row while the rows have the
            // same number of fields, so the processor rarely guesses them wrong.
            const Offset lf = *feed;
            if (lf == kNone) {
                if (base_ + length_ == size_ || off == 0) return line;  // no line feed to come
                scan(line);  // the row runs past the window
                off = 0;
                field = fields_, feed = feeds_, odd = odd_;
                continue;
            }
            // The quote that opens the first field stands right after the line's =, and closes
            // nothing.
            field += *field == off + 1;
            while (*odd <= off + 1) ++odd;
            if (*odd < lf) return line;
            // Mostly as many fields as the row before, which costs two compares; else counted.
            const auto left = static_cast<std::size_t>(fields_ + field_count_ - field);
            if (count > left || count == 0 || field[count - 1] >= lf || field[count] < lf) {
                count = 0;
                while (field[count] < lf) ++count;
            }
            // The line's end: its last quote must end it, alone or before a comma, so stand at
            // most three bytes before the line feed (as in ",\r\n); a quote before ,=" stands four
            // or more before it, the next field's opening quote between them.
            if (count == 0 || lf - field[count - 1] > 3) return line;
            if constexpr (kViews) {
                if (!on_row(base_, field, count, off + 2)) return kStopped;
            } else {
                const std::size_t mark = ends.size();
                // Eight at a time, as many as most rows have, so the loop mostly runs once and
                // the compiler makes it a few vector steps; the window's lists have room to read
                // past.
                std::uint32_t* out = ends.room(count + 8);
                std::size_t i = 0;
                do {
                    for (std::size_t j = 0; j < 8; ++j)
                        out[i + j] = static_cast<std::uint32_t>(field[i + j] - off);
                    i += 8;
                } while (i < count);
                ends.commit(out + count);
                if (!on_row(line, mark)) return kStopped;
            }
            field += count;
            ++feed;
            off = static_cast<Offset>(lf + 1);
            line = base_ + off;
            if (!data_line_at(line)) return line;
        }
    }

    // Offsets of bits from the window's start; kNone after the last of a kind.
    using Offset = std::uint32_t;
    static constexpr Offset kNone = std::numeric_limits<Offset>::max();
    static const Offset* seek(const Offset* offsets, std::size_t count, Offset from) {
        return std::lower_bound(offsets, offsets + count, from);
    }

    // Any line, one quote or line feed at a time, the masks walked across windows.
    Line careful_row(std::size_t line, FieldEnds& ends);
    // Makes the window's masks from `from`.
    void scan(std::size_t from);

    const char* text_;
    std::size_t size_;
    void (*kernel_)(const char* bytes, std::size_t blocks, BlockMasks* masks);
    std::size_t base_ = 0;    // text position of the window
    std::size_t length_ = 0;  // bytes of the window
    std::size_t blocks_ = 0;  // blocks of the window
    BlockMasks masks_[kBlocks];
    // The masks' bits as offsets, in order, each list ended by kNone: written and read several
    // at a time whether there are so many or not, hence the room past the most bits, zeroed at
    // first so that nothing read past them is unset.
    static constexpr std::size_t kRoom = kBlocks * 64 + 16;
    Offset fields_[kRoom] = {}, feeds_[kRoom] = {}, odd_[kRoom] = {};
    std::size_t field_count_ = 0, feed_count_ = 0, odd_count_ = 0;
};

// Splits the lines of `text` from `from` (a line's start) to its end: blank lines are skipped,
// each readable data line's field ends are appended to `ends` and `on_row(line, mark)` is called,
// where ends[mark...] are that row's, as offsets from the line's start `line`; each other line
// calls `on_unreadable(line)`, with `ends` as it was. Stops early when on_row returns false; on_row
// may drop ends it has read (FieldEnds::truncate), never add any. Field i begins 2 bytes after
// the line's start when i is 0, else 4 bytes after the end of field i - 1: the format leaves no
// other choice. Lines of 4 GiB or more are unreadable (offsets are 32-bit).
template <typename OnRow, typename OnUnreadable>
void split_rows(std::string_view text, std::size_t from, FieldEnds& ends, OnRow&& on_row,
                OnUnreadable&& on_unreadable, ScanUnit unit = ScanUnit::Fastest) {
    RowSplitter(text, unit).split<false>(from, ends, on_row, on_unreadable);
}

// split_rows for callers that only look at each row while it is split: its field ends as they
// lie in the splitter's window, not copied (a copy written just before it is read back stalls the
// reader, about a tenth of a filtered scan). `on_row(start, ends, count, first)` gets them as
// offsets from the text position `start`, where the row's first field starts at start + first
// (the line at start + first - 2), valid only during the call. `ends` is room for the rows read
// carefully, left as it was.
template <typename OnRow, typename OnUnreadable>
void split_row_views(std::string_view text, std::size_t from, FieldEnds& ends, OnRow&& on_row,
                     OnUnreadable&& on_unreadable, ScanUnit unit = ScanUnit::Fastest) {
    RowSplitter(text, unit).split<true>(from, ends, on_row, on_unreadable);
}

}  // namespace zentho
