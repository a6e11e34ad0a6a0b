// The structural scan's kernels, which turn 64-byte blocks into masks (a kernel may read five
// bytes past its blocks, which the splitter guarantees are there), the careful reading of the
// lines the masks alone cannot split.
#include "core/scan.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "core/cpu.hpp"
#include "core/text.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zentho {
namespace {

using Kernel = void (*)(const char*, std::size_t, BlockMasks*);

void scan_portable(const char* bytes, std::size_t blocks, BlockMasks* masks) {
    for (std::size_t b = 0; b < blocks; ++b, bytes += 64) {
        BlockMasks out;
        for (unsigned i = 0; i < 64; ++i) {
            const char* c = bytes + i;
            const auto ends_line = [](const char* at) {
                return at[0] == '\n' || (at[0] == '\r' && at[1] == '\n');
            };
            const bool quote = c[0] == '"';
            const bool comma = quote && c[1] == ',';
            const bool next_field = comma && c[2] == '=' && c[3] == '"';
            const bool trailing = comma && ends_line(c + 2);
            const bool closes_at_once = c[4] == ',' || ends_line(c + 4);
            const std::uint64_t bit = std::uint64_t{1} << i;
            if (next_field || trailing || (quote && ends_line(c + 1))) out.fields |= bit;
            if ((comma && !next_field && !trailing) || (next_field && closes_at_once))
                out.odd |= bit;
            if (c[0] == '\n') out.lines |= bit;
        }
        masks[b] = out;
    }
}

#if defined(__x86_64__)
// The masks of 32 bytes. Kept to few live vector values, so nothing 32 bytes wide is spilled to
// the stack (MinGW's stack is only 16-byte aligned).
struct HalfMasks {
    std::uint32_t fields, odd, lines;
};

__attribute__((target("avx2"))) inline __m256i bytes_equal(const char* at, char c) {
    return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)),
                             _mm256_set1_epi8(c));
}

// A line's end at each byte: a line feed, or a carriage return and line feed.
__attribute__((target("avx2"))) inline __m256i line_ends(const char* at) {
    return _mm256_or_si256(bytes_equal(at, '\n'),
                           _mm256_and_si256(bytes_equal(at, '\r'), bytes_equal(at + 1, '\n')));
}

__attribute__((target("avx2"))) inline std::uint32_t bits(__m256i bytes) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
}

__attribute__((target("avx2"))) inline HalfMasks half_avx2(const char* at) {
    const __m256i quote = bytes_equal(at, '"');
    const __m256i comma = _mm256_and_si256(quote, bytes_equal(at + 1, ','));
    const __m256i next_field = _mm256_and_si256(
        comma, _mm256_and_si256(bytes_equal(at + 2, '='), bytes_equal(at + 3, '"')));
    const __m256i trailing = _mm256_and_si256(comma, line_ends(at + 2));
    const __m256i closes_at_once = _mm256_or_si256(bytes_equal(at + 4, ','), line_ends(at + 4));
    const __m256i fields = _mm256_or_si256(_mm256_or_si256(next_field, trailing),
                                           _mm256_and_si256(quote, line_ends(at + 1)));
    const __m256i odd =
        _mm256_or_si256(_mm256_andnot_si256(_mm256_or_si256(next_field, trailing), comma),
                        _mm256_and_si256(next_field, closes_at_once));
    return {bits(fields), bits(odd), bits(bytes_equal(at, '\n'))};
}

__attribute__((target("avx2"))) void scan_avx2(const char* bytes, std::size_t blocks,
                                               BlockMasks* masks) {
    for (std::size_t b = 0; b < blocks; ++b, bytes += 64) {
        const HalfMasks low = half_avx2(bytes), high = half_avx2(bytes + 32);
        const auto join = [](std::uint32_t lo, std::uint32_t hi) {
            return lo | static_cast<std::uint64_t>(hi) << 32;
        };
        masks[b] = {join(low.fields, high.fields), join(low.odd, high.odd),
                    join(low.lines, high.lines)};
    }
}
#endif

Kernel fastest_kernel() {
#if defined(__x86_64__)
    if (cpu_features().avx2) return scan_avx2;
#endif
    return scan_portable;
}

const Kernel kFastest = fastest_kernel();

constexpr std::size_t kReadPast = 5;  // bytes a kernel reads past its blocks

// Masks `blocks` blocks at `bytes`, followed by `size` bytes of text (at least one): from the
// text itself when the bytes a kernel reads past the blocks are text too, else from a copy with
// zeros after the text, which match nothing. A quote that ends the text ends its line.
template <std::size_t kMost>
void scan_blocks(Kernel kernel, const char* bytes, std::size_t size, std::size_t blocks,
                 BlockMasks* masks) {
    if (size >= blocks * 64 + kReadPast) {
        kernel(bytes, blocks, masks);
        return;
    }
    std::array<char, kMost * 64 + kReadPast> copy{};
    std::memcpy(copy.data(), bytes, std::min(size, copy.size()));
    kernel(copy.data(), blocks, masks);
    if (size <= blocks * 64 && bytes[size - 1] == '"')
        masks[(size - 1) / 64].fields |= std::uint64_t{1} << ((size - 1) % 64);
}

}  // namespace

void FieldEnds::reserve(std::size_t count) {
    if (count <= capacity_) return;
    // Left unset, as every end is written before it is read.
    std::unique_ptr<std::uint32_t[]> grown(new std::uint32_t[count]);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_ * sizeof(std::uint32_t));
    data_ = std::move(grown);
    capacity_ = count;
}

std::vector<BlockMasks> scan_masks(std::string_view text, std::size_t from, ScanUnit unit,
                                   std::size_t blocks_per_call) {
    const Kernel kernel = unit == ScanUnit::Fastest ? kFastest : scan_portable;
    constexpr std::size_t kMost = 64;
    const std::size_t step = std::clamp<std::size_t>(blocks_per_call, 1, kMost) * 64;
    std::vector<BlockMasks> masks;
    for (std::size_t at = std::min(from, text.size()); at < text.size(); at += step) {
        const std::size_t blocks = (std::min(step, text.size() - at) + 63) / 64;
        masks.resize(masks.size() + blocks);
        scan_blocks<kMost>(kernel, text.data() + at, text.size() - at, blocks,
                           masks.data() + masks.size() - blocks);
    }
    return masks;
}

std::vector<BlockMasks> scan_masks(std::string_view text, std::size_t from, ScanUnit unit) {
    return scan_masks(text, from, unit, 1);
}

RowSplitter::RowSplitter(std::string_view text, ScanUnit unit)
    : text_(text.data()),
      size_(text.size()),
      kernel_(unit == ScanUnit::Fastest ? kFastest : scan_portable) {}

namespace {

// The offsets of a block's bits, `start` + bit, at `out`; returns how many. They are written
// kAtOnce at a time, past the last bit too: a loop that stopped at the last would be mispredicted
// each time a block's count changed.
template <std::size_t kAtOnce>
[[gnu::always_inline]] inline std::size_t write_offsets(std::uint64_t bits, std::size_t start,
                                                        std::uint32_t* out) {
    const auto count = static_cast<std::size_t>(std::popcount(bits));
    std::size_t i = 0;
    do {
        for (std::size_t j = 0; j < kAtOnce; ++j, bits &= bits - 1)
            out[i + j] = static_cast<std::uint32_t>(
                start + static_cast<std::size_t>(std::countr_zero(bits)));
        i += kAtOnce;
    } while (i < count);
    return count;
}

// The offsets of a window's field ends, line feeds and odd quotes; their counts in `counts`.
// Blocks hold about one row each: a few fields and a line feed, rarely an odd quote.
[[gnu::always_inline]] inline void write_window(const BlockMasks* masks, std::size_t blocks,
                                                std::uint32_t* fields, std::uint32_t* feeds,
                                                std::uint32_t* odd, std::size_t* counts) {
    std::size_t f = 0, l = 0, o = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        f += write_offsets<8>(masks[b].fields, b * 64, fields + f);
        l += write_offsets<2>(masks[b].lines, b * 64, feeds + l);
        if (masks[b].odd != 0) o += write_offsets<8>(masks[b].odd, b * 64, odd + o);
    }
    counts[0] = f, counts[1] = l, counts[2] = o;
}

using Offsets = void (*)(const BlockMasks*, std::size_t, std::uint32_t*, std::uint32_t*,
                         std::uint32_t*, std::size_t*);

void offsets_portable(const BlockMasks* masks, std::size_t blocks, std::uint32_t* fields,
                      std::uint32_t* feeds, std::uint32_t* odd, std::size_t* counts) {
    write_window(masks, blocks, fields, feeds, odd, counts);
}

#if defined(__x86_64__)
// With the processor's own bit count and bit scans, which x86-64 as such lacks.
__attribute__((target("popcnt,bmi"))) void offsets_bmi(const BlockMasks* masks, std::size_t blocks,
                                                       std::uint32_t* fields, std::uint32_t* feeds,
                                                       std::uint32_t* odd, std::size_t* counts) {
    write_window(masks, blocks, fields, feeds, odd, counts);
}
#endif

Offsets fastest_offsets() {
#if defined(__x86_64__)
    if (cpu_features().popcnt && cpu_features().bmi1) return offsets_bmi;
#endif
    return offsets_portable;
}

const Offsets kOffsets = fastest_offsets();

}  // namespace

void RowSplitter::scan(std::size_t from) {
    base_ = from;
    const std::size_t left = size_ - from;
    length_ = std::min(left, kBlocks * 64);
    blocks_ = (length_ + 63) / 64;
    scan_blocks<kBlocks>(kernel_, text_ + from, left, blocks_, masks_);
    static_assert(std::is_same_v<Offset, std::uint32_t>);
    std::size_t counts[3];
    kOffsets(masks_, blocks_, fields_, feeds_, odd_, counts);
    field_count_ = counts[0], feed_count_ = counts[1], odd_count_ = counts[2];
    fields_[field_count_] = feeds_[feed_count_] = odd_[odd_count_] = kNone;
}

RowSplitter::Line RowSplitter::careful_row(std::size_t line, FieldEnds& ends) {
    const char* p = text_;
    const std::size_t n = size_;
    // The quotes and line feeds from the line's start on, in order; the text's size after them.
    if (line < base_ || line >= base_ + length_) scan(line);
    std::size_t block = (line - base_) / 64;
    const auto events = [&](std::size_t b) {
        return masks_[b].fields | masks_[b].odd | masks_[b].lines;
    };
    std::uint64_t bits = events(block) & (~std::uint64_t{0} << ((line - base_) % 64));
    const auto next = [&]() -> std::size_t {
        while (bits == 0) {
            if (++block == blocks_) {
                if (base_ + length_ == n) return n;
                scan(base_ + length_);
                block = 0;
            }
            bits = events(block);
        }
        const std::size_t at =
            base_ + block * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        bits &= bits - 1;
        return at;
    };
    const auto line_ends_at = [&](std::size_t at) {
        return at == n || p[at] == '\n' || (p[at] == '\r' && at + 1 < n && p[at + 1] == '\n');
    };
    const auto next_field_at = [&](std::size_t at) {
        return at + 4 <= n && std::string_view(p + at, 4) == "\",=\"";
    };

    std::size_t event = next();
    std::size_t size = 0;  // the line's length, once it has been read as a row
    bool readable = false;
    const std::size_t mark = ends.size();
    if (p[line] == '=' && line + 1 < n && p[line + 1] == '"') {
        // A data line (never blank): one field per step, from its text's start.
        for (std::size_t begin = line + 2;;) {
            while (event < begin) event = next();
            // The first quote from the text's start that a comma or the line's end follows
            // closes the field; mostly the comma and the next field's =" follow it.
            if (next_field_at(event)) {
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
    while (event < n && p[event] != '\n') event = next();
    const std::size_t after = event < n ? event + 1 : n;
    if (readable && size <= std::numeric_limits<std::uint32_t>::max())
        return {Kind::Row, after, ends.size() - mark};
    ends.truncate(mark);
    std::size_t end = event;
    if (p[line] != '=' && event < n && end > line && p[end - 1] == '\r') --end;
    if (p[line] == '=' || !trim(std::string_view(p + line, end - line)).empty())
        return {Kind::Unreadable, after, 0};
    return {Kind::Blank, after, 0};
}

}  // namespace zentho
