// The bearer token as people write it: the reading of a file's bytes and a variable's text, and
// zentho-mcp --http started with token files from the usual editors and shells (also under
// Wine), each answering requests that carry the token meant, and refusing at start those that
// hold none.

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/path_rules.hpp"
#include "core/platform.hpp"
#include "mcp/token_file.hpp"
#include "process.hpp"

namespace zentho::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using enum TokenProblem;

// Text as UTF-16 with its byte-order mark, as PowerShell 5 and Notepad's "Unicode" write it.
std::string utf16(std::u16string_view text, bool big_endian = false) {
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        bytes += big_endian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}

TEST(TokenFile, BytesAsTheyAreWritten) {
    const struct {
        std::string bytes;
        std::variant<std::string, TokenRefusal> expected;
    } cases[] = {
        {"tok\n", "tok"},
        {"tok", "tok"},
        {"tok\r\n", "tok"},
        {"tok \r\n", "tok"},               // cmd: echo tok > file
        {"\xEF\xBB\xBFtok\r\n", "tok"},    // Notepad's UTF-8
        {utf16(u"tok\r\n"), "tok"},        // PowerShell 5: echo tok > file
        {utf16(u"tok\r\n", true), "tok"},  // UTF-16 big-endian
        {utf16(u"t\u00E9k\U0001F600"), "t\xC3\xA9k\xF0\x9F\x98\x80"},  // a surrogate pair
        {"  \t tok\t \n", "tok"},
        {"\xC2\xA0tok\xE2\x80\x83\n", "tok"},  // Unicode white space too
        {"my secret token\n", "my secret token"},
        {"tok\nsecond line\n", "tok"},  // the first line alone
        {"t\xE9k\n", "t\xE9k"},         // other bytes as they are
        {"", TokenRefusal{Empty}},
        {"\n", TokenRefusal{Empty}},
        {" \t\r\n", TokenRefusal{Empty}},
        {"\xEF\xBB\xBF\r\n", TokenRefusal{Empty}},
        {utf16(u" \r\n"), TokenRefusal{Empty}},
        {"\ntok\n", TokenRefusal{Empty}},  // the token not on the first line
        {"to\tk\n", TokenRefusal{ControlCharacter, '\t'}},
        {"to\x7Fk\n", TokenRefusal{ControlCharacter, 0x7F}},
        {"to\rk\n", TokenRefusal{ControlCharacter, '\r'}},
        {"t\0k\n"s, TokenRefusal{ControlCharacter, 0}},
        {"\xFF\xFEt\0o\0k"s, TokenRefusal{OddUtf16}},
        {utf16(u"t\xD800k"), TokenRefusal{UnpairedSurrogate}},
        {utf16(u"t\xDC00k"), TokenRefusal{UnpairedSurrogate}},
        {utf16(u"tok\xD83D"), TokenRefusal{UnpairedSurrogate}},
        {"\xFF\xFE\0\0t\0\0\0"s, TokenRefusal{ControlCharacter, 0}},  // UTF-32: not served
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        const auto token = token_from_file_bytes(c.bytes);
        if (const auto* text = std::get_if<std::string>(&c.expected)) {
            ASSERT_TRUE(token) << describe(token.error(), "it");
            EXPECT_EQ(*token, *text);
        } else {
            ASSERT_FALSE(token) << *token;
            EXPECT_EQ(token.error().problem, std::get<TokenRefusal>(c.expected).problem);
            EXPECT_EQ(token.error().character, std::get<TokenRefusal>(c.expected).character);
        }
    }
    // A variable's text is trimmed alike, with no byte-order mark or lines of its own.
    EXPECT_EQ(token_from_text(" tok "), "tok");
    EXPECT_EQ(token_from_text("tok\nx").error().problem, ControlCharacter);
    EXPECT_EQ(token_from_text("\xEF\xBB\xBFtok"), "\xEF\xBB\xBFtok");
}

// POSTs an initialize request carrying `token` (none when empty) and gives the status code of
// the answer, 0 when the exchange failed.
int initialize_status(std::uint16_t port, const std::string& token) {
    namespace asio = boost::asio;
    const std::string body =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
        R"("2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";
    std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nAccept: application/json, "
                          "text/event-stream\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    request += "\r\n" + body;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    asio::connect(socket, asio::ip::tcp::resolver(io).resolve("127.0.0.1", std::to_string(port)),
                  error);
    if (!error) asio::write(socket, asio::buffer(request), error);
    std::string answer;
    if (!error) asio::read(socket, asio::dynamic_buffer(answer), error);
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

// A folder of the test's own, removed at the end.
struct Scratch {
    fs::path folder =
        fs::temp_directory_path() / ("zentho-token-" + std::to_string(platform::process_id()));
    Scratch() {
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // A file holding `bytes`, readable by its owner alone unless `private_file` is false.
    std::string file(const std::string& name, const std::string& bytes, bool private_file = true) {
        const fs::path path = folder / name;
        std::ofstream(path, std::ios::binary) << bytes;
        fs::permissions(path, private_file ? fs::perms::owner_read | fs::perms::owner_write
                                           : fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
        return test::native_path(path.string());
    }
};

const test::EnvChanges kEnvironment = {{"ZENTHO_LIBRARY", std::nullopt},
                                       {"ZENTHO_MCP_TOKEN", std::nullopt}};

std::vector<std::string> serve_args(const std::string& token_file) {
    return {"--http",
            "127.0.0.1:0",
            "--token-file",
            token_file,
            "--quiet",
            "--library",
            test::native_path(TEST_MISSING_LIBRARY)};
}

// Token files as editors and shells write them serve the token they hold, and only it; the
// file wins over the variable.
TEST(TokenFile, ServesTheTokenMeant) {
    const bool posix = kNativePathStyle == PathStyle::Posix;
    Scratch scratch;
    const struct {
        const char* name;
        std::string bytes;
        bool private_file;
    } cases[] = {
        {"notepad-utf8", "\xEF\xBB\xBFtok-a1\r\n", true},
        {"powershell5", utf16(u"tok-a1\r\n"), true},
        {"utf16-big-endian", utf16(u"tok-a1\r\n", true), true},
        {"cmd-echo", "tok-a1 \r\n", false},  // open to others: a warning where modes tell
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::EnvChanges env = kEnvironment;
        env.push_back({"ZENTHO_MCP_TOKEN", "tok-from-variable"});
        const std::string file = scratch.file(c.name, c.bytes, c.private_file);
        test::RunningProcess server(ZENTHO_MCP, serve_args(file), env);
        const std::string prefix = "zentho-mcp: serving MCP at http://127.0.0.1:";
        std::string err;
        for (int i = 0; i < 300 && err.find(prefix) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            err = server.error_so_far();
        }
        const auto at = err.find(prefix);
        ASSERT_NE(at, std::string::npos) << err;
        const std::string warning = c.private_file || !posix
                                        ? ""
                                        : "warning: the token file " + file +
                                              " can be read by other users (mode 0644): anyone "
                                              "who reads it can drive the application; make it "
                                              "private with chmod 600\n";
        EXPECT_EQ(err.substr(0, at), warning);
        const auto port = static_cast<std::uint16_t>(std::stoi(err.substr(at + prefix.size())));
        EXPECT_EQ(initialize_status(port, "tok-a1"), 200);
        for (const std::string wrong : {"", "tok-a", "\xEF\xBB\xBFtok-a1", "tok-from-variable"})
            EXPECT_EQ(initialize_status(port, wrong), 401) << wrong;
        server.send_signal(SIGTERM);
        EXPECT_EQ(server.wait_for_exit().exit_code, 0);
    }
}

// What holds no token ends the run at start, with status 2 and the reason.
TEST(TokenFile, RefusedAtStart) {
    Scratch scratch;
    const struct {
        std::string file;  // empty: the variable alone
        std::string variable;
        std::string message;
    } cases[] = {
        {scratch.file("empty", ""), "",
         "holds no token: its first line is empty once white "
         "space is trimmed"},
        {scratch.file("blank", "\xEF\xBB\xBF \t\r\n"), "",
         "holds no token: its first line is empty once white space is trimmed"},
        {scratch.file("control", "tok\x1B[0m\n"), "",
         "holds no token: its first line holds the control character U+001B, which no "
         "Authorization header can carry"},
        {scratch.file("odd", "\xFF\xFEt\0o\0k"s), "",
         "holds no token: it starts with a UTF-16 byte-order mark, but holds an odd number of "
         "bytes"},
        {scratch.file("large", std::string(64 * 1024, 'x') + "\n"), "",
         "holds no token: it is larger than 64 KiB, and a token file holds the token alone"},
        {"", "  ", "ZENTHO_MCP_TOKEN holds no token: it is empty once white space is trimmed"},
        {"", "a\tb",
         "ZENTHO_MCP_TOKEN holds no token: it holds the control character U+0009, "
         "which no Authorization header can carry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + c.variable);
        test::EnvChanges env = kEnvironment;
        std::vector<std::string> args = serve_args(c.file);
        if (c.file.empty()) {
            env.push_back({"ZENTHO_MCP_TOKEN", c.variable});
            args.erase(args.begin() + 2, args.begin() + 4);
        }
        const auto run = test::run_process(ZENTHO_MCP, args, env);
        EXPECT_EQ(run.exit_code, 2);
        const std::string named = c.file.empty() ? "" : "the token file " + c.file + " ";
        EXPECT_EQ(run.err, "error: " + named + c.message + "\n");
    }
    const std::string missing = test::native_path((scratch.folder / "missing").string());
    const auto run = test::run_process(ZENTHO_MCP, serve_args(missing), kEnvironment);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(run.err.starts_with("error: could not read the token file " + missing + ": "))
        << run.err;
}

}  // namespace
}  // namespace zentho::mcp
