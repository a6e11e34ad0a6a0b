// zentho-mcp run as a process, as a client starts it: the command line, the handshake and its
// failures, input it did not expect, and tool calls over a client library (also under Wine).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/platform.hpp"
#include "mcp/http_server.hpp"
#include "process.hpp"
#include "tool_list.hpp"

namespace zentho {
namespace {

using Json = nlohmann::json;
using test::ProcessResult;

// The client library for calls that should get through: list_devices finds one device in it, and
// capture_status fails with status code 1009.
const std::string kComplete = test::native_path(TEST_LIBRARY_COMPLETE);
// Names a library that cannot be loaded. A call that gets as far as the engine then fails with
// library_unavailable, which lets a test tell it from a call refused earlier.
const std::string kMissing = test::native_path(TEST_MISSING_LIBRARY);

// Uses id 0, which the tests keep for the handshake: they number their calls from 1 and can skip
// the answer with id 0.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";
// A notification has no id and gets no answer, so the expected answer counts below leave it out.
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

ProcessResult mcp(const std::vector<std::string>& args, const std::string& input = {},
                  test::EnvChanges env = {}) {
    // Clears both variables so that the environment of whoever runs the tests cannot decide the
    // outcome. They go in front of the caller's changes, so that a test can still set one of them,
    // as the last test does with TEST_LIBRARY_OPEN_ERROR.
    env.insert(env.begin(),
               {{"ZENTHO_LIBRARY", std::nullopt}, {"TEST_LIBRARY_OPEN_ERROR", std::nullopt}});
    return test::run_process(ZENTHO_MCP, args, env, input);
}

// A fresh folder of this process's own under the temporary directory, removed with all it holds
// when the test ends.
struct ScratchFolder {
    std::filesystem::path path;
    // Only works out the path and clears what may be left there, for instance by an earlier
    // process with the same id. It does not create the folder; the tests do that. Two objects with
    // the same name in one process would share a path.
    explicit ScratchFolder(const std::string& name)
        : path(std::filesystem::temp_directory_path() /
               (name + "-" + std::to_string(platform::process_id()))) {
        std::filesystem::remove_all(path);
    }
    // Not copyable, since each copy's destructor would remove the folder while the other still
    // uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        // The overload with an error code does not throw on a file that cannot be removed. An
        // exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Ends every message, the last one included, with a line feed. A message must not contain one
// itself, or the server would read it as two lines.
std::string lines(const std::vector<std::string>& messages) {
    std::string text;
    for (const auto& m : messages) text += m + "\n";
    return text;
}

// Standard output as messages; every line must be one compact JSON text ended by a line feed.
std::vector<Json> messages(const std::string& out) {
    std::vector<Json> parsed;
    std::size_t start = 0;
    // Takes only text that a line feed ends. Whatever follows the last one stays unparsed and
    // shows up in the size check after the loop.
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = out.substr(start, end - start);
        EXPECT_FALSE(line.ends_with('\r'));
        Json message = Json::parse(line);
        // Dumping the parsed message must give back the same bytes. That proves there is no extra
        // white space, and also that members are in name order, since nlohmann::json keeps them
        // sorted.
        EXPECT_EQ(message.dump(), line);
        parsed.push_back(std::move(message));
    }
    EXPECT_EQ(start, out.size()) << "output ends with a line feed";
    return parsed;
}

TEST(McpCommandLine, VersionHelpAndUsageErrors) {
    const auto version = mcp({"-V"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "zentho-mcp " ZENTHO_VERSION "\n");
    EXPECT_EQ(version.err, "");
    // The version is printed even though the library named beside it cannot be loaded.
    EXPECT_EQ(mcp({"--version", "--library", kMissing}).out, "zentho-mcp " ZENTHO_VERSION "\n");

    const auto help = mcp({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with("Serve a running Orlex application over MCP\n"));
    // Looks for pieces and not the whole text, so the layout of the help may change while option
    // names, choices and defaults may not.
    for (const char* piece :
         {"--library LIBRARY", "--app-type APP_TYPE:{rq,dwn,hve,gyc,zj,nw4k,nw6k}=rq",
          "--timeout TIMEOUT=300", "Usage: zentho-mcp [OPTIONS]",
          "Seconds to wait for one command. Raise it for a large *FILE:LOAD",
          "--max-scan-rows MAX_SCAN_ROWS=200000", "0 means no limit",
          "A larger limit costs time, not memory"})
        EXPECT_NE(help.out.find(piece), std::string::npos) << piece;

    // The first element spells out its type because the type of the list is deduced from it; the
    // bare braces after it could not supply one. RQ is refused because the choices are matched in
    // lower case.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--app-type", "RQ"},
                                                 {"--timeout", "-1"},
                                                 {"--timeout", "x"},
                                                 {"--max-scan-rows", "-1"},
                                                 {"--max-scan-rows", "1e6"},
                                                 {"--max-scan-rows="},
                                                 {"--no-such-option"},
                                                 {"serve"},
                                                 {"--library"},
                                                 {"--allow-dir", "relative/folder"}}) {
        // A valid initialize request is supplied, so a server that started in spite of the bad
        // option would answer it. Empty standard output shows that it stopped before serving.
        const auto run = mcp(args, kInitialize + "\n");
        EXPECT_EQ(run.exit_code, 2) << args[0];
        EXPECT_EQ(run.out, "") << args[0];
        EXPECT_NE(run.err.find("Usage: zentho-mcp [OPTIONS]"), std::string::npos) << run.err;
    }

    // A build without TLS says so, and where to read what to do, for either file.
    if (!mcp::http::kHaveTls)
        for (const char* option : {"--tls-cert", "--tls-key"}) {
            const auto run = mcp({"--http", "0", option, "cert.pem"});
            EXPECT_EQ(run.exit_code, 2);
            EXPECT_TRUE(run.err.starts_with(
                std::string("error: ") + option +
                ": this build has no TLS of its own: serve on 127.0.0.1 behind a reverse proxy "
                "that holds the certificate, or reach the server through an SSH tunnel, as the "
                "README's section \"Serving assistants on other machines: --http\" shows\n"))
                << run.err;
        }
}

// TLS uses the system's OpenSSL, loaded only when asked for: a libssl that cannot serve is
// refused at start as bad TLS files are (exit 2), naming the library and why, without a crash.
TEST(McpTls, AnOpenSslThatCannotBeLoadedIsRefusedAtStart) {
    // Without TLS the options are refused earlier, with the message checked in the test above, and
    // no libssl is looked for.
    if (!mcp::http::kHaveTls) GTEST_SKIP() << "this build has no TLS";
    namespace fs = std::filesystem;
    const ScratchFolder folder("zentho-openssl");
    const fs::path& scratch = folder.path;
    // Each case puts its own libssl.so.3 first in the library path.
    const struct {
        std::string folder;
        // A plain function pointer, so the lambdas below cannot capture anything. They can still
        // use kComplete because it is a namespace-scope variable.
        void (*make)(const fs::path& library);
        std::string reason;
    } cases[] = {
        {"empty", [](const fs::path& library) { std::ofstream{library}; },
         (scratch / "empty/libssl.so.3").string() + ": file too short"},
        {"other", [](const fs::path& library) { fs::create_symlink(kComplete, library); },
         "it has no function BIO_ctrl"},
    };
    for (const auto& c : cases) {
        fs::create_directories(scratch / c.folder);
        c.make(scratch / c.folder / "libssl.so.3");
        // The loader reads LD_LIBRARY_PATH when a process starts, so it has to be set in the
        // child's environment. The certificate files need not exist, because OpenSSL fails to load
        // before they matter.
        const auto run = mcp({"--http", "127.0.0.1:0", "--tls-cert", "cert.pem", "--tls-key",
                              "key.pem", "--library", kMissing},
                             "", {{"LD_LIBRARY_PATH", (scratch / c.folder).string()}});
        EXPECT_EQ(run.exit_code, 2) << c.folder;
        EXPECT_EQ(run.err, "zentho-mcp: could not load OpenSSL (libssl.so.3): " + c.reason + "\n");
    }
}

// Nothing but errors before the input ends is a handshake that never happened; the errors are
// answered all the same.
TEST(McpHandshake, InputEndingBeforeAnyResultEndsWithStatusOne) {
    const struct {
        std::string input;
        // Doubles as the answer count: zero expects empty output, any other value exactly one
        // error with that code.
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
        // The added line feed turns the empty input into one blank line, which is ignored like the
        // two blank lines of the next case.
        const auto run = mcp({}, c.input + "\n");
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "Error: the input ended before the initialize request\n");
        const auto answers = messages(run.out);
        // An ASSERT, so that answers[0] below is read only when it exists.
        ASSERT_EQ(answers.size(), c.answered_code ? 1u : 0u);
        if (c.answered_code) {
            EXPECT_EQ(answers[0]["error"]["code"], c.answered_code);
        }
    }
}

// Listing the tools succeeds with a library that cannot be loaded, which shows that the library is
// not opened at start or for the list.
TEST(McpHandshake, PingIsAnsweredBeforeInitializeAndTheLibraryIsNotNeeded) {
    const auto run =
        mcp({"--library", kMissing},
            lines({R"({"jsonrpc":"2.0","id":"p","method":"ping"})", kInitialize, kInitialized,
                   R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"}));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    const auto answers = messages(run.out);
    // Four lines go in and three answers come out, as the initialized notification gets none.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].dump(), R"({"id":"p","jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(answers[1]["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(test::tool_names(answers[2]["result"]["tools"]), test::expected_tool_names());
}

TEST(McpInput, UnexpectedLinesAreAnsweredAndServingGoesOn) {
    // One byte over 16 MiB, and all spaces. A shorter line of white space is ignored without an
    // answer, so the parse error expected for this one can only come from its length.
    const std::string too_long(16 * 1024 * 1024 + 1, ' ');
    const struct {
        std::string line;
        // Both nullptr and Json() give a null id, so the id alone does not tell the cases apart.
        // Null with a code means an error answered with a null id; null with code 0 means no
        // answer.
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
    // All lines go to a single process, so each answer also shows that the lines before it did not
    // stop the server.
    for (const auto& c : cases) input.push_back(c.line);
    const auto run = mcp({}, lines(input));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");

    const auto answers = messages(run.out);
    std::size_t next = 1;  // answers come in the order of the lines, after the initialize reply
    for (const auto& c : cases) {
        // Lines that expect no answer are skipped without advancing next. Should the server answer
        // one after all, the following comparisons shift and fail.
        if (c.id.is_discarded() || (c.id.is_null() && c.code == 0)) continue;
        // Cut to 80 characters because one of the lines is over 16 MiB long.
        SCOPED_TRACE(c.line.substr(0, 80));
        ASSERT_LT(next, answers.size());
        const Json& answer = answers[next++];
        EXPECT_EQ(answer["jsonrpc"], "2.0");
        EXPECT_EQ(answer["id"], c.id);
        // Code 0 with an id is the final ping. It ends in a carriage return, which must be dropped
        // as part of the line ending, and its success shows that the server is still serving.
        if (c.code == 0) {
            EXPECT_EQ(answer["result"], Json::object());
        } else {
            EXPECT_EQ(answer["error"]["code"], c.code);
            EXPECT_FALSE(answer["error"].contains("data"));
        }
    }
    // Fails on answers left over at the end, which the loop would not notice.
    EXPECT_EQ(next, answers.size());
}

// The stateless revision: every request carries its version and capabilities in _meta.
Json modern(const Json& id, std::string_view method, Json params = Json::object(),
            std::string_view version = "2026-07-28") {
    // params is a copy, so the caller's object keeps its content. Indexing creates _meta when it
    // is absent, which works for the default empty object as well as for one holding arguments.
    params["_meta"]["io.modelcontextprotocol/protocolVersion"] = version;
    params["_meta"]["io.modelcontextprotocol/clientCapabilities"] = Json::object();
    params["_meta"]["io.modelcontextprotocol/clientInfo"] = {{"name", "test"}, {"version", "1"}};
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Finds an answer by id, since calls may finish in a different order than they were sent. contains
// comes first because reading a missing member of a const Json is not allowed. Without a match the
// test is marked as failed, and the null returned lets the caller's indexing go on.
Json by_id(const std::vector<Json>& answers, const Json& id) {
    for (const auto& a : answers)
        if (a.contains("id") && a["id"] == id) return a;
    ADD_FAILURE() << "no answer to " << id;
    return Json();
}

// The raw string is split around ZENTHO_VERSION, which joins its neighbours as adjacent literals
// do. That works only while the macro is a string literal.
const Json kServerInfoMeta = Json::parse(
    R"({"io.modelcontextprotocol/serverInfo":{"name":"zentho-mcp","version":")" ZENTHO_VERSION
    R"("}})");

TEST(McpEras, AStatelessClientIsServedWithoutAHandshake) {
    // Each of these two requests lacks one of the _meta members that this revision requires, and
    // each must be refused with -32602.
    Json no_capabilities = modern(5, "tools/list");
    no_capabilities["params"]["_meta"].erase("io.modelcontextprotocol/clientCapabilities");
    Json no_version = modern(6, "tools/list");
    no_version["params"]["_meta"].erase("io.modelcontextprotocol/protocolVersion");
    const auto run = mcp(
        {"--library", kComplete},
        lines(
            {modern("d", "server/discover").dump(), modern(2, "tools/list").dump(),
             modern(3, "tools/call", {{"name", "list_devices"}}).dump(),
             modern(4, "tools/list", Json::object(), "2027-03-01").dump(), no_capabilities.dump(),
             no_version.dump(), modern(7, "ping").dump(),
             modern(8, "logging/setLevel", {{"level", "info"}}).dump(),
             modern(9, "initialize", {{"protocolVersion", "2025-06-18"}}).dump(),
             modern(10, "tools/call", {{"name", "close_capture"}}).dump(),
             R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})"}));
    EXPECT_EQ(run.exit_code, 0) << "a stateless session's input ending is a normal end";
    EXPECT_EQ(run.err, "");
    const auto answers = messages(run.out);
    // Eleven lines give ten answers. The last line is a notification, and it gets no answer even
    // though it cancels a request, 99, that was never made.
    ASSERT_EQ(answers.size(), 10u);

    const Json discovered = by_id(answers, "d")["result"];
    EXPECT_EQ(discovered["supportedVersions"], Json::array({"2026-07-28"}));
    EXPECT_EQ(discovered["capabilities"],
              Json::parse(R"({"tools":{},"extensions":{"io.modelcontextprotocol/tasks":{}}})"));
    EXPECT_EQ(discovered["resultType"], "complete");
    EXPECT_EQ(discovered["_meta"], kServerInfoMeta);
    // Fixes the length of the instructions in bytes, so editing their text means updating this
    // number.
    EXPECT_EQ(discovered["instructions"].get<std::string>().size(), 548u);
    EXPECT_GT(discovered["ttlMs"].get<std::int64_t>(), 0);
    EXPECT_EQ(discovered["cacheScope"], "public");

    const Json listed = by_id(answers, 2)["result"];
    EXPECT_EQ(listed["resultType"], "complete");
    EXPECT_EQ(listed["cacheScope"], "public");
    EXPECT_TRUE(listed["ttlMs"].is_number_integer());
    EXPECT_EQ(test::tool_names(listed["tools"]), test::expected_tool_names());
    const Json called = by_id(answers, 3)["result"];
    EXPECT_EQ(called["resultType"], "complete");
    EXPECT_EQ(called["structuredContent"],
              Json::parse(R"({"devices":["Orlex,Test Library,SN0001,2.0"]})"));

    // The error names both the supported versions and the one asked for, which lets a client
    // choose another and try again.
    EXPECT_EQ(by_id(answers, 4)["error"],
              Json::parse(R"({"code":-32022,"message":"Unsupported protocol version","data":)"
                          R"({"supported":["2026-07-28"],"requested":"2027-03-01"}})"));
    for (const int id : {5, 6}) EXPECT_EQ(by_id(answers, id)["error"]["code"], -32602) << id;
    // ping, logging/setLevel and initialize are unknown methods once a request carries the
    // stateless _meta, even though ping and initialize are served without it.
    for (const int id : {7, 8, 9}) EXPECT_EQ(by_id(answers, id)["error"]["code"], -32601) << id;
    // The same argument errors as in the legacy era.
    EXPECT_EQ(by_id(answers, 10)["error"]["message"],
              "failed to deserialize parameters: missing field `scope`");
}

// A dual-era client probes with server/discover and falls back to initialize on the same pipe;
// both eras are then served side by side, with the same tools.
TEST(McpEras, DiscoveryThenTheHandshakeAndBothErasSideBySide) {
    // Sent without _meta, so discovery has to work for a client that does not yet know which
    // versions are supported.
    const std::string discover = R"({"jsonrpc":"2.0","id":"probe","method":"server/discover"})";
    const auto run = mcp(
        {}, lines({discover, kInitialize, kInitialized, discover,
                   R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                   modern(2, "tools/list").dump(), R"({"jsonrpc":"2.0","id":3,"method":"ping"})"}));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    const auto answers = messages(run.out);
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_EQ(answers[0]["result"]["supportedVersions"], Json::array({"2026-07-28"}));
    EXPECT_EQ(answers[1]["result"]["protocolVersion"], "2025-06-18");
    EXPECT_FALSE(answers[1]["result"].contains("resultType"));
    // Discovery gives the same result after the handshake as before it, so the handshake does not
    // switch the process to one era.
    EXPECT_EQ(answers[2]["result"], answers[0]["result"]);
    const Json legacy = by_id(answers, 1)["result"];
    Json stateless = by_id(answers, 2)["result"];
    EXPECT_EQ(legacy.size(), 1u) << "the legacy list is only the tools";
    EXPECT_EQ(stateless["tools"], legacy["tools"]);
    EXPECT_EQ(by_id(answers, 3)["result"], Json::object());

    // The probe process alone: answered, and it ends cleanly.
    const auto probe = mcp({}, discover + "\n");
    // Discovery counts as a result, so the process ends with 0 here, whereas input that gets only
    // errors before its end gives status 1.
    EXPECT_EQ(probe.exit_code, 0);
    EXPECT_EQ(messages(probe.out).size(), 1u);
}

// Lines that once ended or corrupted the server: each is answered (or ignored, for a
// notification), and serving goes on, before initialization as after it.
TEST(McpInput, HostileLinesAreAnsweredAndTheServerLivesOn) {
    // 400 digits is far beyond the largest double, about 1.8e308, so this number overflows even as
    // floating point.
    const std::string huge_id(400, '7');
    const std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"a":)" +
                             std::string(150000, '[') + std::string(150000, ']') + "}}";
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::vector<std::string> hostile{
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":1e400}})",
        R"({"jsonrpc":"2.0","id":)" + huge_id + R"(,"method":"ping"})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":-1e999}})",
        deep,
        ping + std::string(1, '\0') + "garbage",
        "\xEF\xBB\xBF" + ping,
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait_for_capture",)"
        R"("arguments":{"timeout_seconds":1e400}}})",
    };
    // The seven hostile lines are sent twice, with initialize between them and three pings after,
    // so the answers at index 7 and at 15 to 17 are the ones that should succeed.
    std::vector<std::string> input = hostile;
    input.push_back(kInitialize);
    input.insert(input.end(), hostile.begin(), hostile.end());
    // This is 2^64 + 1, which no 64-bit integer holds. Like -12.50e1 below, it must be echoed
    // digit for digit and not as a converted number.
    input.push_back(R"({"jsonrpc":"2.0","id":18446744073709551617,"method":"ping"})");
    input.push_back(R"({"jsonrpc":"2.0","id":-12.50e1,"method":"ping"})");
    input.push_back(R"({"jsonrpc":"2.0","id":"end","method":"ping"})");
    const auto run = mcp({}, lines(input));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");

    std::vector<std::string> out;
    // Splits the output by hand instead of calling messages(), whose parse and dump would rewrite
    // ids such as -12.50e1 and fail its own comparison.
    for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos;
         start = end + 1)
        out.push_back(run.out.substr(start, end - start));
    // 2 * 7 + 4 = 18 answers. Even the line that looks like a notification gets one: it cannot be
    // parsed, so the server answers with a parse error and a null id.
    ASSERT_EQ(out.size(), 2 * hostile.size() + 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i == hostile.size() || i >= out.size() - 3) continue;  // initialize and the pings
        SCOPED_TRACE(input[i].substr(0, 80));
        const Json answer = Json::parse(out[i]);
        EXPECT_EQ(answer["id"], nullptr);
        EXPECT_EQ(answer["error"]["code"], -32700);
    }
    EXPECT_NE(out[0].find("number overflow"), std::string::npos) << out[0];
    EXPECT_NE(out[3].find("deeper than"), std::string::npos) << out[3];
    EXPECT_NE(out[4].find("NUL"), std::string::npos) << out[4];
    // Ids come back exactly as sent.
    EXPECT_EQ(out[out.size() - 3], R"({"id":18446744073709551617,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(out[out.size() - 2], R"({"id":-12.50e1,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(out.back(), R"({"id":"end","jsonrpc":"2.0","result":{}})");
}

// The least-privilege options: a read-only server lists only the tools that change nothing and
// refuses the rest by name; a path outside the allowed folders is refused before the engine
// (which would fail for want of a library), and one inside them goes on to it.
TEST(McpTools, ReadOnlyAndAllowedFoldersLimitTheCalls) {
    const bool windows = kNativePathStyle == PathStyle::Windows;
    const std::string lab = windows ? "C:\\lab" : "/lab";
    // The Windows form begins inside the folder but leads to C:\etc\x.tlc. Its lower-case drive
    // and forward slashes also check that spelling does not matter in the comparison.
    const std::string outside = windows ? "c:/lab/../etc/x.tlc" : "/etc/x.tlc";
    const auto open = [](int id, const std::string& path) {
        return Json{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "tools/call"},
                    {"params", {{"name", "open_capture"}, {"arguments", {{"path", path}}}}}}
            .dump();
    };
    const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    const std::string start =
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"start_capture"}})";

    // The third request names both a tool that is not offered and a path outside the folder. Its
    // error is about the tool, which shows that this check comes first.
    const auto read_only = mcp({"--library", kMissing, "--read-only", "--allow-dir", lab},
                               lines({kInitialize, kInitialized, list, start, open(3, outside)}));
    EXPECT_EQ(read_only.exit_code, 0);
    EXPECT_EQ(read_only.err, "");
    auto answers = messages(read_only.out);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(test::tool_names(by_id(answers, 1)["result"]["tools"]),
              (std::vector<std::string>{"capture_status", "list_devices", "query_transactions",
                                        "summarize_transactions", "wait_for_capture"}));
    for (const auto& [id, tool] : {std::pair{2, "start_capture"}, {3, "open_capture"}})
        EXPECT_EQ(by_id(answers, id)["error"],
                  (Json{{"code", -32602},
                        {"message", std::string("the tool \"") + tool +
                                        "\" is not offered: zentho-mcp runs with --read-only"}}));

    const auto limited =
        mcp({"--library", kMissing, "--allow-dir", lab},
            lines({kInitialize, kInitialized, open(2, outside), open(3, lab + "/x.tlc")}));
    EXPECT_EQ(limited.exit_code, 0);
    answers = messages(limited.out);
    ASSERT_EQ(answers.size(), 3u);
    const Json refused = by_id(answers, 2)["error"];
    EXPECT_EQ(refused["code"], -32602);
    EXPECT_EQ(refused["data"]["kind"], "invalid_parameter");
    EXPECT_EQ(refused["data"]["allowed_dirs"], Json::array({lab}));
    EXPECT_EQ(refused["message"], "the path \"" + outside +
                                      "\" is refused: it lies outside the allowed folders; the "
                                      "allowed folders are " +
                                      lab);
    // With a library that cannot be loaded, this error is the sign that the path was accepted and
    // the call went on to the engine.
    EXPECT_EQ(by_id(answers, 3)["error"]["data"]["kind"], "library_unavailable");
}

// Paths judged as the host resolves them. Linux follows a link before `..`: with
// `lab/a/b/top -> lab`, `lab/a/b/top/../../x.csv` is beside `lab`, so a `..` is refused there,
// while the link alone stays inside. Windows resolves `..` on the text, but opens a device for
// names such as NUL or COM1 in any folder.
TEST(McpTools, AllowedFoldersHoldAsTheHostResolvesPaths) {
    namespace fs = std::filesystem;
    const bool windows = kNativePathStyle == PathStyle::Windows;
    const ScratchFolder folder("zentho-allow-dir");
    const fs::path& scratch = folder.path;
    // Two levels below scratch on purpose: the escaping path climbs two folders from lab and lands
    // in scratch itself, so the file it creates is still removed with the folder.
    const fs::path lab = scratch / "home" / "lab";
    fs::create_directories(lab / "a" / "b");
    struct Case {
        std::string path;
        std::string refusal;  // empty: allowed, so the call goes on to the (missing) library
    };
    std::vector<Case> cases;
    std::string allowed;
    if (windows) {
        allowed = "C:\\lab";
        const std::string device =
            "Windows takes a name such as NUL, CON, COM1 or LPT1, with any "
            "extension, for a device, not a file";
        // A device name counts in any case, before an extension, and with spaces or dots after it.
        // NULL.csv is an ordinary file, and the path with .. is allowed because its text resolves
        // to C:\lab\x.csv.
        cases = {{"C:\\lab\\NUL.csv", device},    {"c:/lab/runs/com1", device},
                 {"C:\\lab\\CONIN$", device},     {"C:\\lab\\Lpt1.txt", device},
                 {"C:\\lab\\nul .csv", device},   {"C:\\lab\\AUX. ", device},
                 {"C:\\lab\\..\\lab\\x.csv", ""}, {"C:\\lab\\NULL.csv", ""}};
    } else {
        // The link points back to lab. Read as text, the escaping path would be lab/a/x.csv,
        // inside the folder; followed by the system it is x.csv in scratch.
        fs::create_directory_symlink(lab, lab / "a" / "b" / "top");
        // The kernel's reading of the path the rule refuses: it leads out of the folder.
        const std::string escape = (lab / "a/b/top/../../x.csv").string();
        std::ofstream(escape) << "x";
        EXPECT_TRUE(fs::exists(scratch / "x.csv"));
        EXPECT_FALSE(fs::exists(lab / "x.csv"));
        allowed = lab.string();
        const std::string parent =
            "it holds a .. name, which the system takes after following "
            "any link before it, so where it leads cannot be told from "
            "its text";
        // The second path does stay inside lab, yet it is refused too, since the rule looks for a
        // .. name and does not work out where it leads. A single dot is harmless, and NUL.csv is
        // an ordinary name here.
        cases = {{escape, parent},
                 {(lab / "a/b/../x.csv").string(), parent},
                 {(lab / "a/b/top/x.csv").string(), ""},
                 {(lab / "a/./b/x.csv").string(), ""},
                 {(lab / "NUL.csv").string(), ""}};
    }
    std::vector<std::string> input{kInitialize, kInitialized};
    // Ids are the index plus one, since 0 belongs to the initialize request; the loop over the
    // answers uses the same offset.
    for (std::size_t i = 0; i < cases.size(); ++i)
        input.push_back(
            Json{{"jsonrpc", "2.0"},
                 {"id", i + 1},
                 {"method", "tools/call"},
                 {"params", {{"name", "export_report"}, {"arguments", {{"path", cases[i].path}}}}}}
                .dump());
    const auto run = mcp({"--library", kMissing, "--allow-dir", allowed}, lines(input));
    EXPECT_EQ(run.exit_code, 0);
    const auto answers = messages(run.out);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        const Json error = by_id(answers, i + 1)["error"];
        // An allowed path still gives an error, but a later one: the missing library shows that
        // the call passed the folder check.
        if (cases[i].refusal.empty()) {
            EXPECT_EQ(error["data"]["kind"], "library_unavailable");
            continue;
        }
        EXPECT_EQ(error["code"], -32602);
        EXPECT_EQ(error["data"]["kind"], "invalid_parameter");
        EXPECT_EQ(error["data"]["reason"], cases[i].refusal);
        EXPECT_EQ(error["message"], "the path \"" + cases[i].path + "\" is refused: " +
                                        cases[i].refusal + "; the allowed folders are " + allowed);
    }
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
    // The two calls may be answered in either order, so they are sorted by id. The first answer is
    // left in place, as it belongs to initialize.
    std::sort(answers.begin() + 1, answers.end(),
              [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
    EXPECT_EQ(answers[1]["result"]["structuredContent"],
              Json::parse(R"({"devices":["Orlex,Test Library,SN0001,2.0"]})"));
    // The same result is also given as text, for clients that do not read structuredContent; the
    // two must agree.
    EXPECT_EQ(answers[1]["result"]["content"][0]["text"],
              R"({"devices":["Orlex,Test Library,SN0001,2.0"]})");
    EXPECT_EQ(answers[2]["error"]["data"],
              Json::parse(R"({"kind":"command_failed","retryable":false,"status_code":1009})"));

    // The variable makes the test library fail to open a session. Each call then reports that the
    // application is not running, but the process itself goes on and ends with 0.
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

    // Neither --library nor ZENTHO_LIBRARY is set here. The server still starts and ends normally,
    // and the lack of a library appears only in the answers to the calls.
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
