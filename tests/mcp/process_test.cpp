// zentho-mcp run as a process, as a client starts it: the command line, the handshake and its
// failures, input it did not expect, and tool calls over a client library (also under Wine).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process.hpp"

namespace zentho {
namespace {

using Json = nlohmann::json;
using test::ProcessResult;

const std::string kComplete = test::native_path(TEST_LIBRARY_COMPLETE);
const std::string kMissing = test::native_path(TEST_MISSING_LIBRARY);

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

ProcessResult mcp(const std::vector<std::string>& args, const std::string& input = {},
                  test::EnvChanges env = {}) {
    env.insert(env.begin(),
               {{"ZENTHO_LIBRARY", std::nullopt}, {"TEST_LIBRARY_OPEN_ERROR", std::nullopt}});
    return test::run_process(ZENTHO_MCP, args, env, input);
}

std::string lines(const std::vector<std::string>& messages) {
    std::string text;
    for (const auto& m : messages) text += m + "\n";
    return text;
}

// Standard output as messages; every line must be one compact JSON text ended by a line feed.
std::vector<Json> messages(const std::string& out) {
    std::vector<Json> parsed;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = out.substr(start, end - start);
        EXPECT_FALSE(line.ends_with('\r'));
        Json message = Json::parse(line);
        EXPECT_EQ(message.dump(), line);
        parsed.push_back(std::move(message));
    }
    EXPECT_EQ(start, out.size()) << "output ends with a line feed";
    return parsed;
}

TEST(McpCommandLine, VersionHelpAndUsageErrors) {
    const auto version = mcp({"-V"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "zentho-mcp 2.0.2\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(mcp({"--version", "--library", kMissing}).out, "zentho-mcp 2.0.2\n");

    const auto help = mcp({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with("Serve a running Orlex application over MCP\n"));
    for (const char* piece :
         {"--library LIBRARY", "--app-type APP_TYPE:{rq,dwn,hve,gyc,zj,nw4k,nw6k}=rq",
          "--timeout TIMEOUT=300", "Usage: zentho-mcp [OPTIONS]",
          "Seconds to wait for one command. Raise it for a large *FILE:LOAD"})
        EXPECT_NE(help.out.find(piece), std::string::npos) << piece;

    for (const std::vector<std::string>& args : {std::vector<std::string>{"--app-type", "RQ"},
                                                 {"--timeout", "-1"},
                                                 {"--timeout", "x"},
                                                 {"--no-such-option"},
                                                 {"serve"},
                                                 {"--library"}}) {
        const auto run = mcp(args, kInitialize + "\n");
        EXPECT_EQ(run.exit_code, 2) << args[0];
        EXPECT_EQ(run.out, "") << args[0];
        EXPECT_NE(run.err.find("Usage: zentho-mcp [OPTIONS]"), std::string::npos) << run.err;
    }
}

// Nothing but errors before the input ends is a handshake that never happened; the errors are
// answered all the same.
TEST(McpHandshake, InputEndingBeforeAnyResultEndsWithStatusOne) {
    const struct {
        std::string input;
        int answered_code;  // 0: no answer
    } cases[] = {
        {"", 0},
        {"\n\n", 0},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", -32600},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"start_capture"}})",
         -32600},
        {"hello", -32700},
        {R"({"jsonrpc":"2.0","id":1,"method":"no/such/method"})", -32601},
        {kInitialized, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto run = mcp({}, c.input + "\n");
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "Error: the input ended before the initialize request\n");
        const auto answers = messages(run.out);
        ASSERT_EQ(answers.size(), c.answered_code ? 1u : 0u);
        if (c.answered_code) {
            EXPECT_EQ(answers[0]["error"]["code"], c.answered_code);
        }
    }
}

TEST(McpHandshake, PingIsAnsweredBeforeInitializeAndTheLibraryIsNotNeeded) {
    const auto run =
        mcp({"--library", kMissing},
            lines({R"({"jsonrpc":"2.0","id":"p","method":"ping"})", kInitialize, kInitialized,
                   R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"}));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    const auto answers = messages(run.out);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].dump(), R"({"id":"p","jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(answers[1]["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(answers[2]["result"]["tools"].size(), 10u);
}

TEST(McpInput, UnexpectedLinesAreAnsweredAndServingGoesOn) {
    const std::string too_long(16 * 1024 * 1024 + 1, ' ');
    const struct {
        std::string line;
        Json id;  // of the answer; absent: no answer at all
        int code = 0;
    } cases[] = {
        {"not json", nullptr, -32700},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}", nullptr, -32700},
        {"", Json(), 0},
        {"   \t", Json(), 0},
        {too_long, nullptr, -32700},
        {R"(42)", nullptr, -32600},
        {R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":3})", 3, -32600},
        {R"({"jsonrpc":"1.0","id":4,"method":"ping"})", 4, -32600},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":5,"method":7})", 5, -32600},
        {R"({"jsonrpc":"2.0","id":6,"result":{}})", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", 7, -32601},
        {R"({"jsonrpc":"2.0","id":8,"method":"initialize","params":{}})", 8, -32600},
        {R"({"jsonrpc":"2.0","method":"notifications/whatever"})", Json(), 0},
        {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"nope"}})", 9, -32602},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{}})", 10, -32602},
        {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"close_capture"}})", 11,
         -32602},
        {std::string(100000, '[') + std::string(100000, ']'), nullptr, -32700},
        {"\r", Json(), 0},
        {R"({"jsonrpc":"2.0","id":"last","method":"ping"})"
         "\r",
         "last", 0},
    };
    std::vector<std::string> input{kInitialize, kInitialized};
    for (const auto& c : cases) input.push_back(c.line);
    const auto run = mcp({}, lines(input));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");

    const auto answers = messages(run.out);
    std::size_t next = 1;  // answers come in the order of the lines, after the initialize reply
    for (const auto& c : cases) {
        if (c.id.is_discarded() || (c.id.is_null() && c.code == 0)) continue;
        SCOPED_TRACE(c.line.substr(0, 80));
        ASSERT_LT(next, answers.size());
        const Json& answer = answers[next++];
        EXPECT_EQ(answer["jsonrpc"], "2.0");
        EXPECT_EQ(answer["id"], c.id);
        if (c.code == 0) {
            EXPECT_EQ(answer["result"], Json::object());
        } else {
            EXPECT_EQ(answer["error"]["code"], c.code);
            EXPECT_FALSE(answer["error"].contains("data"));
        }
    }
    EXPECT_EQ(next, answers.size());
}

TEST(McpTools, CallsReachTheLibraryOnlyWhenToolsRun) {
    const auto call = [](int id, const char* tool) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":{}}})";
    };
    const std::string input =
        lines({kInitialize, kInitialized, call(1, "list_devices"), call(2, "capture_status")});

    const auto run = mcp({"--library", kComplete}, input);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    auto answers = messages(run.out);
    ASSERT_EQ(answers.size(), 3u);
    std::sort(answers.begin() + 1, answers.end(),
              [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
    EXPECT_EQ(answers[1]["result"]["structuredContent"],
              Json::parse(R"({"devices":["Orlex,Test Library,SN0001,2.0"]})"));
    EXPECT_EQ(answers[1]["result"]["content"][0]["text"],
              R"({"devices":["Orlex,Test Library,SN0001,2.0"]})");
    EXPECT_EQ(answers[2]["error"]["data"],
              Json::parse(R"({"kind":"command_failed","retryable":false,"status_code":1009})"));

    const auto closed = mcp({"--library", kComplete}, input, {{"TEST_LIBRARY_OPEN_ERROR", "2"}});
    EXPECT_EQ(closed.exit_code, 0);
    for (const auto& answer : messages(closed.out)) {
        if (answer["id"] == 0) continue;
        EXPECT_EQ(answer["error"]["code"], -32603);
        EXPECT_EQ(answer["error"]["message"],
                  "the application is not running (no Orlex_RQ5K server)");
        EXPECT_EQ(
            answer["error"]["data"],
            Json::parse(
                R"({"kind":"application_not_started","retryable":false,"server_name":"Orlex_RQ5K"})"));
    }

    const auto missing = mcp({}, input);
    EXPECT_EQ(missing.exit_code, 0);
    for (const auto& answer : messages(missing.out)) {
        if (answer["id"] == 0) continue;
        EXPECT_EQ(answer["error"]["data"],
                  Json::parse(R"({"kind":"library_unavailable","retryable":false})"));
    }
}

}  // namespace
}  // namespace zentho
