// The bearer token from its file or variable: byte-order marks, UTF-16, white space and what
// no header could carry.
#include "mcp/token_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "core/platform.hpp"
#include "core/text.hpp"

namespace zentho::mcp {
namespace {

// Bytes pass through three steps: read_token_file loads them, token_from_file_bytes picks the
// decoding by byte-order mark and cuts out the first line, and token_from_text trims and checks
// it. A failure in the last two comes back as a TokenRefusal, which read_token_file turns into a
// sentence through describe. The functions share no state, so each can be called alone.
constexpr std::size_t kMostBytes = 64 * 1024;

// UTF-16 in the given byte order, as UTF-8.
std::expected<std::string, TokenRefusal> from_utf16(std::string_view bytes, bool big_endian) {
    // unit() reads bytes in pairs, so an even length keeps at + 1 inside the view.
    if (bytes.size() % 2 != 0) return std::unexpected(TokenRefusal{TokenProblem::OddUtf16});
    const auto unit = [&](std::size_t at) {
        const auto first = static_cast<unsigned char>(bytes[at]);
        const auto second = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<char32_t>(big_endian ? first << 8 | second : second << 8 | first);
    };
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += 2) {
        char32_t code = unit(at);
        // A high surrogate consumes its low half below, so a low one met here has no partner.
        if (code >= 0xDC00 && code <= 0xDFFF)
            return std::unexpected(TokenRefusal{TokenProblem::UnpairedSurrogate});
        if (code >= 0xD800 && code <= 0xDBFF) {
            // At the end of the text 0 stands for the missing unit; it lies outside the low range,
            // so a cut pair fails the same check.
            const char32_t low = at + 2 < bytes.size() ? unit(at + 2) : 0;
            if (low < 0xDC00 || low > 0xDFFF)
                return std::unexpected(TokenRefusal{TokenProblem::UnpairedSurrogate});
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            at += 2;
        }
        append_utf8(text, code);
    }
    return text;
}

}  // namespace

std::string describe(const TokenRefusal& refusal, std::string_view subject) {
    const std::string who(subject);
    switch (refusal.problem) {
        case TokenProblem::Empty:
            return who + " is empty once white space is trimmed";
        case TokenProblem::ControlCharacter: {
            char code[8];
            // The value is at most 0x7F, so "U+007F" and its terminator fit the eight bytes.
            std::snprintf(code, sizeof code, "U+%04X", refusal.character);
            return who + " holds the control character " + code +
                   ", which no Authorization header can carry";
        }
        case TokenProblem::OddUtf16:
            return "it starts with a UTF-16 byte-order mark, but holds an odd number of bytes";
        case TokenProblem::UnpairedSurrogate:
            return "it starts with a UTF-16 byte-order mark, but holds a surrogate without its "
                   "pair";
    }
    return {};
}

std::expected<std::string, TokenRefusal> token_from_text(std::string_view text) {
    const std::string_view token = trim(text);
    if (token.empty()) return std::unexpected(TokenRefusal{TokenProblem::Empty});
    for (const char c : token) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the < 0x20
        // test without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return std::unexpected(TokenRefusal{TokenProblem::ControlCharacter, byte});
    }
    return std::string(token);
}

std::expected<std::string, TokenRefusal> token_from_file_bytes(std::string_view bytes) {
    std::string decoded;
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        auto text = from_utf16(bytes.substr(2), bytes[0] == '\xFE');
        if (!text) return std::unexpected(text.error());
        decoded = std::move(*text);
        // The view now points into `decoded`, which is declared outside the block so that it
        // outlives the parsing below.
        bytes = decoded;
    } else if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
    }
    // Without a newline find gives npos and substr takes everything. UTF-16 is decoded whole
    // before this cut, so a bad surrogate on a later line still refuses the file.
    return token_from_text(bytes.substr(0, bytes.find('\n')));
}

std::expected<TokenFile, std::string> read_token_file(const std::filesystem::path& path,
                                                      std::string_view shown) {
    const std::string named = "the token file " + std::string(shown);
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    // The extra byte tells a full file from an oversized one: 65,536 bytes pass, 65,537 are
    // refused.
    std::string bytes(kMostBytes + 1, '\0');
    if (file) file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets eof and fail together, so fail counts as an error only
    // without eof.
    if (file.bad() || !file.is_open() || (file.fail() && !file.eof())) {
        const int error = errno;
        return std::unexpected("could not read " + named +
                               (error ? ": " + std::generic_category().message(error) : ""));
    }
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    if (bytes.size() > kMostBytes)
        return std::unexpected(named +
                               " holds no token: it is larger than 64 KiB, and a token "
                               "file holds the token alone");
    auto token = token_from_file_bytes(bytes);
    if (!token)
        return std::unexpected(named +
                               " holds no token: " + describe(token.error(), "its first line"));
    return TokenFile{std::move(*token), platform::readable_by_others(path)};
}

}  // namespace zentho::mcp
