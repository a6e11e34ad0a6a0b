// UTF-8 decoding by maximal subparts, the way strict decoders report their first failure.
#include "text.hpp"

namespace zentho {
namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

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
        // Fast path over ASCII, which is nearly every reply.
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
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
        while (start > begin && end - start < 4 && continuation(static_cast<unsigned char>(text[start])))
            --start;
        const Utf8Step step = decode_utf8(text, start);
        if (!step.valid || start + step.length != end || !is_white_space(step.code_point)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace zentho
