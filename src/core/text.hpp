// Text helpers shared by the core and the front ends: strict UTF-8 checking, lossy conversion,
// Unicode trimming and lower-casing, ASCII caseless comparison, joining, base64, UTC timestamps.
#pragma once

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace zentho {

// One step of UTF-8 decoding at a position.
struct Utf8Step {
    char32_t code_point;  // U+FFFD when the sequence is bad
    std::size_t length;   // bytes consumed: the whole sequence, or its longest valid start
    bool valid;
    bool incomplete;  // bad only because the input ends inside the sequence
};

// Decodes the sequence at `at` (< text.size()). With `allow_surrogates`, encoded surrogates
// (WTF-8) count as valid, which lets Windows paths with unpaired surrogates round-trip.
Utf8Step decode_utf8(std::string_view text, std::size_t at, bool allow_surrogates = false);

// The position of the first byte at or after `at` that is not ASCII; text.size() when none is.
std::size_t ascii_prefix(std::string_view text, std::size_t at = 0);

// Nothing when the bytes are valid UTF-8; otherwise where the first bad sequence starts.
std::optional<Utf8Failure> check_utf8(std::string_view bytes);

// The bytes as UTF-8, each bad sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without white space (Unicode White_Space) at either end.
std::string_view trim(std::string_view text);

// A byte with A to Z lowered and every other byte unchanged.
char ascii_lower(char c);
// Whether two texts are equal but for the case of ASCII letters.
bool ascii_iequal(std::string_view a, std::string_view b);

// The items with the separator between each two.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// Base64 with padding, the alphabet of RFC 4648.
std::string base64_encode(std::string_view bytes);
// The bytes a base64 text stands for, its padding optional; nothing when it holds a byte that is
// not a base64 digit or has a length no encoding has.
std::optional<std::string> base64_decode(std::string_view text);

// The time in UTC as RFC 3339 gives it, to the millisecond: 2026-12-21T09:30:00.125Z.
std::string utc_timestamp(std::chrono::system_clock::time_point time);

// Appends the full Unicode lower-case form of the text: U+0130 becomes two code points, capital
// sigma becomes final sigma at the end of a word and small sigma elsewhere, and every other
// mapping is one to one. Bytes that are not valid UTF-8 are copied unchanged.
void append_lower(std::string& out, std::string_view text);
std::string to_lower(std::string_view text);

// The form filters compare: the lower-case form with final sigma written as sigma, so that a
// text that lowers to either finds the other (Σ at a word's end lowers to ς, elsewhere to σ).
void append_caseless(std::string& out, std::string_view text);
std::string to_caseless(std::string_view text);

// Sixteen bytes side by side, compared all at once (SSE2 on x86-64, NEON on ARM): the needle
// test below is inlined where fields are tested, so its pieces stand here.
namespace lanes {

using Lanes [[gnu::vector_size(16)]] = signed char;

[[gnu::always_inline]] inline Lanes at(const char* p) {
    Lanes lanes;
    std::memcpy(&lanes, p, sizeof lanes);
    return lanes;
}

// The high bit of each lane, lane i at bit i.
[[gnu::always_inline]] inline std::uint32_t high_bits(Lanes lanes) {
#if defined(__SSE2__)
    return static_cast<std::uint32_t>(_mm_movemask_epi8(std::bit_cast<__m128i>(lanes)));
#else
    std::uint32_t bits = 0;
    for (int i = 0; i < 16; ++i) bits |= (lanes[i] < 0 ? 1u : 0u) << i;
    return bits;
#endif
}

constexpr std::size_t kWidth = 16;  // lanes

// Bits 0 to count - 1, count at most 16.
[[gnu::always_inline]] inline std::uint32_t low_bits(std::size_t count) {
    return (1u << (count < 16 ? count : 16)) - 1;
}

}  // namespace lanes

// A text looked for in the caseless form of many others, made caseless once. An ASCII needle is
// tested at sixteen places of a text at once, its bytes folded as they are compared, without a
// lowered copy; other needles, and texts that are not ASCII where an ASCII needle is not found
// as they stand, are lowered into a scratch string the caller keeps between calls.
class LowerNeedle {
  public:
    // With `processor_search`, where the processor has a string compare (SSE4.2), a text of
    // sixteen bytes at most is searched with it; otherwise at sixteen places at once, as longer
    // texts always are.
    explicit LowerNeedle(std::string_view text, bool processor_search = true);

    // The processor has the string compare (SSE4.2). Code that tests many texts is best built
    // twice, once for it (__attribute__((target("sse4.2")))), so that the compare is inlined.
    static const bool string_compare;
    // Whether to_caseless(text) contains the needle's caseless form. `readable_end` is the end
    // of the memory around the text that may be read: the test of sixteen places loads (and
    // ignores) bytes past the text, so a text with fewer than read_past() bytes after it there
    // (as without one) is first copied into the scratch string.
    [[gnu::always_inline]] bool found_in(std::string_view text, std::string& scratch,
                                         const char* readable_end = nullptr) const {
        if (ascii_ && readable_end && readable_end - (text.data() + text.size()) >= read_past_) {
            const Seen seen = compare_ && text.size() <= 16
                                  ? seen_compared(text.data(), text.size())
                                  : seen_in(text.data(), text.size());
            // One branch, rarely taken, on a value made without branching: a branch on whether
            // the needle was found would be mispredicted as often as the fields differ.
            const std::uint32_t unsure =
                seen.high & (0u - static_cast<std::uint32_t>(seen.found == 0));
            if (unsure == 0) [[likely]]
                return seen.found != 0;
        }
        return found_slowly(text, scratch, readable_end);
    }

    std::size_t read_past() const { return static_cast<std::size_t>(read_past_); }

    // The processor's string compare serves the needle, so quickly() may be asked.
    bool quick() const { return compare_; }
    // found_in without a branch, for a text with sixteen bytes readable from its start, where
    // quick(): whether the needle is there, unless `doubt` says that only found_in can tell, as
    // the text is longer than sixteen bytes or not all ASCII. Callers test several texts and
    // ask about their doubts once; the doubt is known before the compare is done. Inlined only
    // into code built for SSE4.2, as seen_compared is.
    struct Quick {
        bool found;
        bool doubt;
    };
#if defined(__x86_64__)
    __attribute__((target("sse4.2"))) Quick quickly(std::string_view text) const {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data()));
        const auto size = text.size();
        const auto outside_ascii = static_cast<std::uint64_t>(_mm_movemask_epi8(bytes)) &
                                   ~(~std::uint64_t{0} << (size & 63));
        const bool doubt = (outside_ascii | ((size + 15) >> 5)) != 0;
        return {compared(bytes, size), doubt};
    }
#else
    Quick quickly(std::string_view) const {
        return {false, true};
    }
#endif

  private:
    // Where the needle was found, and which bytes are not ASCII.
    struct Seen {
        std::uint32_t found, high;
    };

    // The ASCII needle among `text`'s bytes as they stand, read_past() bytes after it readable:
    // the last sixteen places start at the text's end at the latest, and the needle's last byte is
    // compared sixteen bytes on from each. Every sixteen places are tested, found or not, so no
    // branch waits on an answer.
    [[gnu::always_inline]] Seen seen_in(const char* text, std::size_t size) const {
        using lanes::Lanes;
        const std::size_t length = lower_.size();
        const Spread* spread = spread_.data();
        // Places `start` to `start` + 15 at once: byte j of the needle against the bytes j on,
        // a letter folded to lower case by setting its 0x20 bit (which makes no other byte a
        // letter). The bytes from `start` on say whether the text is ASCII, and so whether
        // that is all there is.
        Seen seen{0, 0};
        const auto chunk = [&](std::size_t start) {
            const Lanes first = lanes::at(text + start);
            Lanes match = (first | spread[0].fold) == spread[0].byte;
            for (std::size_t j = 1; j < length; ++j)
                match &= (lanes::at(text + start + j) | spread[j].fold) == spread[j].byte;
            const std::size_t left = size - start;
            const std::uint32_t places = left >= length ? lanes::low_bits(left - length + 1) : 0;
            seen.found |= lanes::high_bits(match) & places;
            seen.high |= lanes::high_bits(first) & lanes::low_bits(left);
        };
        // The first sixteen whatever the text's length, so that a short field costs no loop.
        chunk(0);
        for (std::size_t start = 16; start < size; start += 16) chunk(start);
        return seen;
    }
#if defined(__x86_64__)
    // seen_in for a text of sixteen bytes at most, with the processor's string compare, where
    // compare_ says there is one. Inlined only into code built for SSE4.2 (see string_compare),
    // called elsewhere.
    __attribute__((target("sse4.2"))) Seen seen_compared(const char* text, std::size_t size) const {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
        return {compared(bytes, size) ? 1u : 0u,
                static_cast<std::uint32_t>(_mm_movemask_epi8(bytes)) & lanes::low_bits(size)};
    }
    // Whether the needle is among the first `size` of `bytes` (sixteen at most), their A-Z
    // lowered: the needle's first place in them, where a place whose needle runs past their end
    // also counts, so the needle is there if its first place leaves it room.
    __attribute__((target("sse4.2"))) bool compared(__m128i bytes, std::size_t size) const {
        const __m128i capital = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('A' - 1)),
                                              _mm_cmplt_epi8(bytes, _mm_set1_epi8('Z' + 1)));
        const __m128i lowered = _mm_or_si128(bytes, _mm_and_si128(capital, _mm_set1_epi8(0x20)));
        const auto length = static_cast<int>(lower_.size());
        const auto places = static_cast<int>(size);
        const int first =
            _mm_cmpestri(_mm_loadu_si128(reinterpret_cast<const __m128i*>(packed_)), length,
                         lowered, places, _SIDD_UBYTE_OPS | _SIDD_CMP_EQUAL_ORDERED);
        return first + length <= places;
    }
#else
    Seen seen_compared(const char* text, std::size_t size) const {
        return seen_in(text, size);
    }
#endif
    // found_in where the text is not all ASCII, or has not read_past() bytes after it.
    bool found_slowly(std::string_view text, std::string& scratch, const char* readable_end) const;

    std::string lower_;
    // Per byte of an ASCII needle, sixteen times each: the bits that fold a text's byte to it
    // (0x20 for a letter, else none), and the byte.
    struct Spread {
        lanes::Lanes fold;
        lanes::Lanes byte;
    };
    std::vector<Spread> spread_;
    bool ascii_;  // and not empty
    std::ptrdiff_t read_past_;
    bool compare_ = false;  // seen_compared serves an ASCII needle of sixteen bytes at most
    char packed_[16] = {};  // such a needle, for it
};

}  // namespace zentho
