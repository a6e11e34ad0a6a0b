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
// masks of a window of up to four kilobytes of it.
class RowSplitter {
  public:
    RowSplitter(std::string_view text, ScanUnit unit);
    RowSplitter(const RowSplitter&) = delete;
    RowSplitter& operator=(const RowSplitter&) = delete;

    // See split_rows.
    template <typename OnRow, typename OnUnreadable>
    void split(std::size_t line, FieldEnds& ends, OnRow& on_row, OnUnreadable& on_unreadable) {
        while (line < size_) {
            line = plain_rows(line, ends, on_row);
            if (line == kStopped || line == size_) return;
            const Line read = careful_row(line, ends);
            if (read.kind == Kind::Row) {
                if (!on_row(line, ends.size() - read.fields)) return;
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

    // Reads plain rows from `line` on, straight from the masks: rows of fields closed by a quote,
    // each before ,=" but the last, whose quote ends the line or stands before a comma that ends
    // it. Returns the first line that is not plain, which it leaves unread; the text's size at
    // its end; or kStopped.
    template <typename OnRow>
    std::size_t plain_rows(std::size_t line, FieldEnds& ends, OnRow& on_row) {
        if (!data_line_at(line)) return line;
        if (line < base_ || line >= base_ + length_) scan(line);
        std::size_t block = (line - base_) / 64;
        std::uint64_t from = ~std::uint64_t{0} << ((line - base_) % 64);
        // The quote that opens a line's first field stands two bytes after the line feed before
        // it and closes nothing, so it is dropped from the masks: `opening` holds those of the
        // next block, from the line feeds at the end of the one before (`spill`: the first
        // line's, when it starts at a block's last byte).
        const std::size_t first = (line - base_) % 64 + 1;
        std::uint64_t opening = first < 64 ? std::uint64_t{1} << first : 0;
        std::uint64_t spill = first < 64 ? 0 : 1;
        std::size_t mark = ends.size();
        std::uint32_t* out = ends.room(0);
        for (;; ++block) {
            if (block == blocks_) {
                if (base_ + length_ == size_) {
                    ends.truncate(mark);
                    return line;  // the last line has no line feed
                }
                scan(base_ + length_);
                block = 0;
            }
            ends.commit(out);
            out = ends.room(64);
            const std::uint32_t* row = ends.data() + mark;
            const std::size_t start = base_ + block * 64;
            std::uint64_t feeds = masks_[block].lines & from;
            const std::uint64_t dropped = opening | (feeds << 2);
            opening = (feeds >> 62) | spill;
            spill = 0;
            std::uint64_t fields = masks_[block].fields & from & ~dropped;
            const std::uint64_t odd = masks_[block].odd & from & ~dropped;
            from = ~std::uint64_t{0};
            // Line by line through the block: its line feeds, then what follows the last.
            for (;;) {
                const std::uint64_t before = (feeds & (0 - feeds)) - 1;  // all bits if none
                if ((odd & before) != 0) {
                    ends.truncate(mark);
                    return line;
                }
                const std::uint64_t closed = fields & before;
                const auto offset = static_cast<std::uint32_t>(start - line);
                for (std::uint64_t m = closed; m != 0; m &= m - 1)
                    *out++ = offset + static_cast<std::uint32_t>(std::countr_zero(m));
                if (feeds == 0) break;
                // The line's end: its last quote must end it, alone or before a comma, so stand
                // at most three bytes before the line feed (as in ",\r\n); a quote before ,="
                // stands four or more before it, the next field's opening quote between them.
                const std::size_t lf = start + static_cast<std::size_t>(std::countr_zero(feeds));
                if (out == row || lf - line - out[-1] > 3 ||
                    lf - line > std::numeric_limits<std::uint32_t>::max()) {
                    ends.truncate(mark);
                    return line;
                }
                ends.commit(out);
                if (!on_row(line, mark)) return kStopped;
                line = lf + 1;
                if (!data_line_at(line)) return line;
                // on_row may have dropped ends, never added any: the block's room is still there.
                mark = ends.size();
                out = ends.room(0);
                row = out;
                fields ^= closed;
                feeds &= feeds - 1;
            }
        }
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
    RowSplitter(text, unit).split(from, ends, on_row, on_unreadable);
}

}  // namespace zentho
