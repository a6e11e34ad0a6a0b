// The structural scan's kernels: each turns 64-byte blocks into the positions the cursor walks.
// A kernel may read two bytes past its blocks, which the cursor guarantees are there.
#include "scan.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zentho {
namespace {

// Appends the positions of a block's mask, eight at a time whatever their count, so most blocks
// cost no branch; returns the new count. `positions` has room for seven past the last.
inline std::size_t append_positions(std::uint64_t mask, std::uint32_t offset,
                                    std::uint32_t* positions, std::size_t count) {
    const auto found = static_cast<std::size_t>(std::popcount(mask));
    for (std::size_t written = 0; written < found; written += 8)
        for (std::size_t i = 0; i < 8; ++i) {
            positions[count + written + i] =
                offset + static_cast<std::uint32_t>(std::countr_zero(mask));
            mask &= mask - 1;
        }
    return count + found;
}

std::size_t scan_portable(const char* bytes, std::size_t blocks, std::uint32_t* positions) {
    std::size_t count = 0;
    for (std::size_t b = 0; b < blocks; ++b, bytes += 64) {
        std::uint64_t mask = 0;
        for (unsigned i = 0; i < 64; ++i) {
            const char c = bytes[i], next = bytes[i + 1];
            const bool closes =
                c == '"' && (next == ',' || next == '\n' || (next == '\r' && bytes[i + 2] == '\n'));
            mask |= static_cast<std::uint64_t>(closes || c == '\n') << i;
        }
        count = append_positions(mask, static_cast<std::uint32_t>(b * 64), positions, count);
    }
    return count;
}

#if defined(__x86_64__)
// The mask of 32 bytes. Kept to a few live vector values, so nothing 32 bytes wide is spilled to
// the stack (MinGW's stack is only 16-byte aligned).
__attribute__((target("avx2,bmi,popcnt"))) inline std::uint32_t half_avx2(const char* at) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
    const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2));
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i ends =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(next, _mm256_set1_epi8(',')),
                                        _mm256_cmpeq_epi8(next, lf)),
                        _mm256_and_si256(_mm256_cmpeq_epi8(next, _mm256_set1_epi8('\r')),
                                         _mm256_cmpeq_epi8(after, lf)));
    const __m256i hits =
        _mm256_or_si256(_mm256_cmpeq_epi8(here, lf),
                        _mm256_and_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('"')), ends));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(hits));
}

__attribute__((target("avx2,bmi,popcnt"))) std::size_t scan_avx2(const char* bytes,
                                                                 std::size_t blocks,
                                                                 std::uint32_t* positions) {
    std::size_t count = 0;
    for (std::size_t b = 0; b < blocks; ++b, bytes += 64) {
        const std::uint64_t mask =
            half_avx2(bytes) | static_cast<std::uint64_t>(half_avx2(bytes + 32)) << 32;
        count = append_positions(mask, static_cast<std::uint32_t>(b * 64), positions, count);
    }
    return count;
}
#endif

using Kernel = std::size_t (*)(const char*, std::size_t, std::uint32_t*);

Kernel fastest_kernel() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
        __builtin_cpu_supports("popcnt"))
        return scan_avx2;
#endif
    return scan_portable;
}

const Kernel kFastest = fastest_kernel();

}  // namespace

StructuralCursor::StructuralCursor(std::string_view text, std::size_t from, ScanUnit unit)
    : text_(text.data()),
      size_(text.size()),
      kernel_(unit == ScanUnit::Fastest ? kFastest : scan_portable),
      base_(std::min(from, text.size())) {
    if (base_ < size_) scan_chunk();
}

std::size_t StructuralCursor::next_chunk() {
    while (size_ - base_ > length_) {
        base_ += length_;
        scan_chunk();
        if (count_ > 0) return base_ + positions_[at_++];
    }
    return size_;
}

void StructuralCursor::scan_chunk() {
    const std::size_t left = size_ - base_;
    if (left >= kBlocks * 64 + 2) {
        length_ = kBlocks * 64;
        count_ = kernel_(text_ + base_, kBlocks, positions_);
    } else {
        // The end of the text, copied where the two bytes beyond each block can be read; the
        // zeros after it match nothing.
        char tail[(kBlocks + 1) * 64 + 2] = {};
        std::memcpy(tail, text_ + base_, left);
        length_ = left;
        count_ = kernel_(tail, (left + 63) / 64, positions_);
        // A quote that ends the text ends its line.
        if (text_[size_ - 1] == '"') positions_[count_++] = static_cast<std::uint32_t>(left - 1);
    }
    at_ = 0;
}

}  // namespace zentho
