// The bearer token as people write it, into a file (with any editor or shell) or a variable:
// read, decoded and checked once, when the server starts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zentho::mcp {

// Why a text holds no token a client could send.
enum class TokenProblem : std::uint8_t {
    Empty,             // nothing once white space is trimmed
    ControlCharacter,  // a C0 control character or DEL, which no header value may hold
    OddUtf16,          // a UTF-16 byte-order mark, then an odd number of bytes
    UnpairedSurrogate  // a UTF-16 byte-order mark, then a surrogate without its pair
};

struct TokenRefusal {
    TokenProblem problem;
    unsigned char character = 0;  // for ControlCharacter
};

// The refusal in words, following "the token file F holds no token: " (`subject` "its first
// line") or "ZENTHO_MCP_TOKEN holds no token: " (`subject` "it").
std::string describe(const TokenRefusal& refusal, std::string_view subject);

// The token in a variable's text: white space (Unicode's) trimmed at both ends.
std::expected<std::string, TokenRefusal> token_from_text(std::string_view text);

// The token in a file's bytes: a UTF-8 byte-order mark dropped, UTF-16 with a byte-order mark
// (little- or big-endian) decoded to UTF-8, then the first line, trimmed as a variable's text.
// Other bytes are taken as they are.
std::expected<std::string, TokenRefusal> token_from_file_bytes(std::string_view bytes);

// A token file read: its token, and its permission bits when other users may read it (see
// platform::readable_by_others).
struct TokenFile {
    std::string token;
    std::optional<std::uint32_t> readable_by_others;
};

// Reads at most 64 KiB of `path`, plenty for a line of secret. The error is a whole sentence
// naming the file (`shown`, as the user typed it): why it could not be read, or why it holds
// no token.
std::expected<TokenFile, std::string> read_token_file(const std::filesystem::path& path,
                                                      std::string_view shown);

}  // namespace zentho::mcp
