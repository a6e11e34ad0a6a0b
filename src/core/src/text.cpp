// UTF-8 decoding by maximal subparts, the way strict decoders report their first failure.
#include "text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace zentho {
namespace {

bool continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Lower-case mappings of Unicode 14, as runs: `count` code points from `first`, `stride` apart,
// each mapping to itself plus `delta`. Stride 2 covers the alternating upper/lower blocks.
struct LowerRun {
    char32_t first;
    std::uint16_t count;
    std::int32_t delta;
    std::uint8_t stride;
};
constexpr LowerRun kLowerRuns[] = {
    {0x0041, 26, 32, 1},    {0x00C0, 23, 32, 1},    {0x00D8, 7, 32, 1},     {0x0100, 24, 1, 2},
    {0x0132, 3, 1, 2},      {0x0139, 8, 1, 2},      {0x014A, 23, 1, 2},     {0x0178, 1, -121, 1},
    {0x0179, 3, 1, 2},      {0x0181, 1, 210, 1},    {0x0182, 2, 1, 2},      {0x0186, 1, 206, 1},
    {0x0187, 1, 1, 1},      {0x0189, 2, 205, 1},    {0x018B, 1, 1, 1},      {0x018E, 1, 79, 1},
    {0x018F, 1, 202, 1},    {0x0190, 1, 203, 1},    {0x0191, 1, 1, 1},      {0x0193, 1, 205, 1},
    {0x0194, 1, 207, 1},    {0x0196, 1, 211, 1},    {0x0197, 1, 209, 1},    {0x0198, 1, 1, 1},
    {0x019C, 1, 211, 1},    {0x019D, 1, 213, 1},    {0x019F, 1, 214, 1},    {0x01A0, 3, 1, 2},
    {0x01A6, 1, 218, 1},    {0x01A7, 1, 1, 1},      {0x01A9, 1, 218, 1},    {0x01AC, 1, 1, 1},
    {0x01AE, 1, 218, 1},    {0x01AF, 1, 1, 1},      {0x01B1, 2, 217, 1},    {0x01B3, 2, 1, 2},
    {0x01B7, 1, 219, 1},    {0x01B8, 1, 1, 1},      {0x01BC, 1, 1, 1},      {0x01C4, 1, 2, 1},
    {0x01C5, 1, 1, 1},      {0x01C7, 1, 2, 1},      {0x01C8, 1, 1, 1},      {0x01CA, 1, 2, 1},
    {0x01CB, 9, 1, 2},      {0x01DE, 9, 1, 2},      {0x01F1, 1, 2, 1},      {0x01F2, 2, 1, 2},
    {0x01F6, 1, -97, 1},    {0x01F7, 1, -56, 1},    {0x01F8, 20, 1, 2},     {0x0220, 1, -130, 1},
    {0x0222, 9, 1, 2},      {0x023A, 1, 10795, 1},  {0x023B, 1, 1, 1},      {0x023D, 1, -163, 1},
    {0x023E, 1, 10792, 1},  {0x0241, 1, 1, 1},      {0x0243, 1, -195, 1},   {0x0244, 1, 69, 1},
    {0x0245, 1, 71, 1},     {0x0246, 5, 1, 2},      {0x0370, 2, 1, 2},      {0x0376, 1, 1, 1},
    {0x037F, 1, 116, 1},    {0x0386, 1, 38, 1},     {0x0388, 3, 37, 1},     {0x038C, 1, 64, 1},
    {0x038E, 2, 63, 1},     {0x0391, 17, 32, 1},    {0x03A3, 9, 32, 1},     {0x03CF, 1, 8, 1},
    {0x03D8, 12, 1, 2},     {0x03F4, 1, -60, 1},    {0x03F7, 1, 1, 1},      {0x03F9, 1, -7, 1},
    {0x03FA, 1, 1, 1},      {0x03FD, 3, -130, 1},   {0x0400, 16, 80, 1},    {0x0410, 32, 32, 1},
    {0x0460, 17, 1, 2},     {0x048A, 27, 1, 2},     {0x04C0, 1, 15, 1},     {0x04C1, 7, 1, 2},
    {0x04D0, 48, 1, 2},     {0x0531, 38, 48, 1},    {0x10A0, 38, 7264, 1},  {0x10C7, 1, 7264, 1},
    {0x10CD, 1, 7264, 1},   {0x13A0, 80, 38864, 1}, {0x13F0, 6, 8, 1},      {0x1C90, 43, -3008, 1},
    {0x1CBD, 3, -3008, 1},  {0x1E00, 75, 1, 2},     {0x1E9E, 1, -7615, 1},  {0x1EA0, 48, 1, 2},
    {0x1F08, 8, -8, 1},     {0x1F18, 6, -8, 1},     {0x1F28, 8, -8, 1},     {0x1F38, 8, -8, 1},
    {0x1F48, 6, -8, 1},     {0x1F59, 4, -8, 2},     {0x1F68, 8, -8, 1},     {0x1F88, 8, -8, 1},
    {0x1F98, 8, -8, 1},     {0x1FA8, 8, -8, 1},     {0x1FB8, 2, -8, 1},     {0x1FBA, 2, -74, 1},
    {0x1FBC, 1, -9, 1},     {0x1FC8, 4, -86, 1},    {0x1FCC, 1, -9, 1},     {0x1FD8, 2, -8, 1},
    {0x1FDA, 2, -100, 1},   {0x1FE8, 2, -8, 1},     {0x1FEA, 2, -112, 1},   {0x1FEC, 1, -7, 1},
    {0x1FF8, 2, -128, 1},   {0x1FFA, 2, -126, 1},   {0x1FFC, 1, -9, 1},     {0x2126, 1, -7517, 1},
    {0x212A, 1, -8383, 1},  {0x212B, 1, -8262, 1},  {0x2132, 1, 28, 1},     {0x2160, 16, 16, 1},
    {0x2183, 1, 1, 1},      {0x24B6, 26, 26, 1},    {0x2C00, 48, 48, 1},    {0x2C60, 1, 1, 1},
    {0x2C62, 1, -10743, 1}, {0x2C63, 1, -3814, 1},  {0x2C64, 1, -10727, 1}, {0x2C67, 3, 1, 2},
    {0x2C6D, 1, -10780, 1}, {0x2C6E, 1, -10749, 1}, {0x2C6F, 1, -10783, 1}, {0x2C70, 1, -10782, 1},
    {0x2C72, 1, 1, 1},      {0x2C75, 1, 1, 1},      {0x2C7E, 2, -10815, 1}, {0x2C80, 50, 1, 2},
    {0x2CEB, 2, 1, 2},      {0x2CF2, 1, 1, 1},      {0xA640, 23, 1, 2},     {0xA680, 14, 1, 2},
    {0xA722, 7, 1, 2},      {0xA732, 31, 1, 2},     {0xA779, 2, 1, 2},      {0xA77D, 1, -35332, 1},
    {0xA77E, 5, 1, 2},      {0xA78B, 1, 1, 1},      {0xA78D, 1, -42280, 1}, {0xA790, 2, 1, 2},
    {0xA796, 10, 1, 2},     {0xA7AA, 1, -42308, 1}, {0xA7AB, 1, -42319, 1}, {0xA7AC, 1, -42315, 1},
    {0xA7AD, 1, -42305, 1}, {0xA7AE, 1, -42308, 1}, {0xA7B0, 1, -42258, 1}, {0xA7B1, 1, -42282, 1},
    {0xA7B2, 1, -42261, 1}, {0xA7B3, 1, 928, 1},    {0xA7B4, 8, 1, 2},      {0xA7C4, 1, -48, 1},
    {0xA7C5, 1, -42307, 1}, {0xA7C6, 1, -35384, 1}, {0xA7C7, 2, 1, 2},      {0xA7D0, 1, 1, 1},
    {0xA7D6, 2, 1, 2},      {0xA7F5, 1, 1, 1},      {0xFF21, 26, 32, 1},    {0x10400, 40, 40, 1},
    {0x104B0, 36, 40, 1},   {0x10570, 11, 39, 1},   {0x1057C, 15, 39, 1},   {0x1058C, 7, 39, 1},
    {0x10594, 2, 39, 1},    {0x10C80, 51, 64, 1},   {0x118A0, 32, 32, 1},   {0x16E40, 32, 32, 1},
    {0x1E900, 34, 34, 1},
};

char32_t lower_code_point(char32_t c) {
    const auto* run =
        std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                         [](char32_t value, const LowerRun& r) { return value < r.first; });
    if (run == std::begin(kLowerRuns)) return c;
    --run;
    const char32_t offset = c - run->first;
    if (offset >= static_cast<char32_t>(run->count) * run->stride || offset % run->stride != 0)
        return c;
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + run->delta);
}

// Eight bytes as one word, in whatever order: only their high bits are looked at.
std::uint64_t word_at(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080u;

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

}  // namespace

std::size_t ascii_prefix(std::string_view text, std::size_t at) {
    const char* p = text.data();
    const std::size_t size = text.size();
    while (size - at >= 32 &&
           ((word_at(p + at) | word_at(p + at + 8) | word_at(p + at + 16) | word_at(p + at + 24)) &
            kHighBits) == 0)
        at += 32;
    while (size - at >= 8 && (word_at(p + at) & kHighBits) == 0) at += 8;
    while (at < size && static_cast<unsigned char>(p[at]) < 0x80) ++at;
    return at;
}

Utf8Step decode_utf8(std::string_view text, std::size_t at, bool allow_surrogates) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char first = byte(0);
    if (first < 0x80) return {first, 1, true, false};

    std::size_t width;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    char32_t value;
    if (first >= 0xC2 && first <= 0xDF) {
        width = 2;
        value = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        width = 3;
        value = first & 0x0F;
        if (first == 0xE0) low = 0xA0;
        if (first == 0xED && !allow_surrogates) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        width = 4;
        value = first & 0x07;
        if (first == 0xF0) low = 0x90;
        if (first == 0xF4) high = 0x8F;
    } else {
        return {0xFFFD, 1, false, false};
    }

    for (std::size_t i = 1; i < width; ++i) {
        if (at + i >= text.size()) return {0xFFFD, i, false, true};
        const unsigned char next = byte(i);
        const bool fits = i == 1 ? (next >= low && next <= high) : continuation(next);
        if (!fits) return {0xFFFD, i, false, false};
        value = (value << 6) | (next & 0x3F);
    }
    return {value, width, true, false};
}

std::optional<Utf8Failure> check_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        // Nearly every reply and export is ASCII: pass it 32 bytes, then 8, then 1 at a time.
        at = ascii_prefix(bytes, at);
        if (at == bytes.size()) break;
        const Utf8Step step = decode_utf8(bytes, at);
        if (!step.valid) {
            Utf8Failure failure{at, step.length};
            if (step.incomplete) failure.error_len.reset();
            return failure;
        }
        at += step.length;
    }
    return std::nullopt;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const Utf8Step step = decode_utf8(bytes, at);
        if (step.valid)
            out.append(bytes.substr(at, step.length));
        else
            append_utf8(out, 0xFFFD);
        at += step.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Step step = decode_utf8(text, begin);
        if (!step.valid || !is_white_space(step.code_point)) break;
        begin += step.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               continuation(static_cast<unsigned char>(text[start])))
            --start;
        const Utf8Step step = decode_utf8(text, start);
        if (!step.valid || start + step.length != end || !is_white_space(step.code_point)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

void append_lower(std::string& out, std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
            ++at;
            continue;
        }
        const Utf8Step step = decode_utf8(text, at);
        if (!step.valid) {
            out.append(text.substr(at, step.length));
        } else if (step.code_point == 0x130) {
            // Capital I with dot above has no one-code-point lower case: i and a combining dot.
            out += 'i';
            append_utf8(out, 0x307);
        } else {
            append_utf8(out, lower_code_point(step.code_point));
        }
        at += step.length;
    }
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_lower(out, text);
    return out;
}

LowerNeedle::LowerNeedle(std::string_view text)
    : lower_(to_lower(text)), ascii_(ascii_prefix(lower_) == lower_.size()) {}

bool LowerNeedle::found_in(std::string_view text, std::string& scratch) const {
    const std::size_t size = lower_.size();
    if (size == 0) return true;
    if (ascii_) {
        // An ASCII needle found among the text's bytes, folded as they are compared, is in its
        // lower-case form too: lowering leaves ASCII in place and other bytes never fold to it.
        // The same pass notes whether the text is ASCII, and so whether that is all there is.
        const char first = lower_[0];
        const char* p = text.data();
        unsigned high = 0;
        for (std::size_t at = 0; at < text.size(); ++at) {
            high |= static_cast<unsigned char>(p[at]);
            if (ascii_lower(p[at]) != first || text.size() - at < size) continue;
            std::size_t i = 1;
            while (i < size && ascii_lower(p[at + i]) == lower_[i]) ++i;
            if (i == size) return true;
        }
        if ((high & 0x80) == 0) return false;
    } else if (ascii_prefix(text) == text.size()) {
        return false;
    }
    // Not there as it stands: only lowering what is not ASCII (K for Kelvin, say) can bring it.
    scratch.clear();
    append_lower(scratch, text);
    return scratch.find(lower_) != std::string::npos;
}

}  // namespace zentho
