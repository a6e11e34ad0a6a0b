// zentho-mcp --http run as a process against a simulator of the test's own, driven by a small
// synchronous HTTP/1.1 client (also under Wine, where the Node clients do not run): a session of
// each era behind a bearer token, and a call in flight at the end signal answered in the drain.

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports_folder.hpp"
#include "simulator.hpp"
#include "tool_list.hpp"

namespace zentho::sim::test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Json = nlohmann::json;
using Response = bhttp::response<bhttp::string_body>;
using Headers = std::vector<std::pair<std::string, std::string>>;
using zentho::test::RunningProcess;

constexpr std::string_view kToken = "zentho-test-token";
constexpr std::string_view kLegacy = "2025-11-25";
constexpr std::string_view kStateless = "2026-07-28";

// One keep-alive connection to the server; every exchange is one request and its whole answer.
class HttpClient {
  public:
    explicit HttpClient(std::uint16_t port)
        : stream_(io_), host_("127.0.0.1:" + std::to_string(port)) {
        asio::ip::tcp::resolver resolver(io_);
        stream_.connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    }

    // A failed exchange comes back with status 0 and what went wrong as its body.
    Response post(const Json& body, const Headers& headers = {}, bool token = true,
                  const std::string& target = "/mcp") {
        beast::error_code error;
        send(body, headers, token, target, error);
        return error ? failed(error) : receive();
    }

    // Sends every request, then ends the sending side (as `nc -N` does), and reads answers
    // until the server closes: as many as it sent, in order, when all is well.
    std::vector<Response> post_all_then_end_sending(
        const std::vector<std::pair<Json, Headers>>& requests) {
        beast::error_code error;
        for (const auto& [body, headers] : requests) send(body, headers, true, "/mcp", error);
        stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, error);
        std::vector<Response> answers;
        for (;;) {
            Response answer = receive();
            if (answer.result() == bhttp::status::unknown) break;
            answers.push_back(std::move(answer));
        }
        return answers;
    }

    // Sends the request and closes the connection before any answer.
    void post_and_leave(const Json& body, const Headers& headers) {
        beast::error_code error;
        send(body, headers, true, "/mcp", error);
        stream_.close();
    }

  private:
    void send(const Json& body, const Headers& headers, bool token, const std::string& target,
              beast::error_code& error) {
        bhttp::request<bhttp::string_body> request{bhttp::verb::post, target, 11};
        request.set(bhttp::field::host, host_);
        request.set(bhttp::field::content_type, "application/json");
        request.set(bhttp::field::accept, "application/json, text/event-stream");
        if (token) request.set(bhttp::field::authorization, "Bearer " + std::string(kToken));
        for (const auto& [name, value] : headers) request.set(name, value);
        request.keep_alive(true);
        request.body() = body.dump();
        request.prepare_payload();
        bhttp::write(stream_, request, error);
    }

    Response receive() {
        // Room for the largest answers the tests ask for, past Beast's default of 8 MB.
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(64u << 20);
        beast::error_code error;
        bhttp::read(stream_, buffer_, parser, error);
        return error ? failed(error) : parser.release();
    }

    static Response failed(const beast::error_code& error) {
        Response response;
        response.result(bhttp::status::unknown);
        response.body() = "the exchange failed: " + error.message();
        return response;
    }

    asio::io_context io_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::string host_;
};

std::string header(const Response& response, std::string_view name) {
    const auto it = response.find(beast::string_view(name.data(), name.size()));
    return it == response.end() ? std::string() : std::string(it->value());
}

// The messages of an answer: its JSON body, or the data of each event of its stream.
std::vector<Json> messages(const Response& response) {
    const std::string type = header(response, "Content-Type");
    if (type.starts_with("application/json")) return {Json::parse(response.body())};
    EXPECT_TRUE(type.starts_with("text/event-stream")) << type;
    std::vector<Json> found;
    const std::string& body = response.body();
    for (std::size_t start = 0, end; (end = body.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::string_view line(body.data() + start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("data:")) found.push_back(Json::parse(line.substr(5)));
    }
    return found;
}

// The one response among an answer's messages, after checking that whatever else came first is
// progress on the call's token.
Json response_of(const Response& response, const Json& token = nullptr) {
    const std::vector<Json> all = messages(response);
    if (all.empty()) return nullptr;
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        EXPECT_EQ(all[i].value("method", ""), "notifications/progress") << all[i];
        EXPECT_EQ(all[i]["params"]["progressToken"], token) << all[i];
    }
    return all.back();
}

Json request(int id, std::string_view method, const Json& params = Json::object()) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

Json call(int id, std::string_view tool, const Json& arguments = Json::object(),
          const Json& meta = nullptr) {
    Json params{{"name", tool}, {"arguments", arguments}};
    if (!meta.is_null()) params["_meta"] = meta;
    return request(id, "tools/call", params);
}

// zentho-mcp serving HTTP on a free port with a token, against the simulator; ended by the
// end signal when a test stops early, so that no failure leaves it running.
class Served {
  public:
    explicit Served(const Simulator& sim, const std::vector<std::string>& options = {})
        : folder_(scratch_folder("http-mcp")),
          temporary_(folder_ / "tmp"),
          process_(start(sim, folder_, temporary_, options)) {
        const std::string_view prefix = "zentho-mcp: serving MCP at http://127.0.0.1:";
        for (int i = 0; i < 600; ++i) {
            const std::string err = process_.error_so_far();
            if (const auto end = err.find('\n'); end != std::string::npos) {
                first_line_ = err.substr(0, end);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (first_line_.starts_with(prefix) && first_line_.ends_with("/mcp")) {
            const std::string digits =
                first_line_.substr(prefix.size(), first_line_.size() - prefix.size() - 4);
            port_ = static_cast<std::uint16_t>(std::stoi(digits));
        }
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    ~Served() {
        if (!ended_) process_.send_signal(SIGTERM);
        process_.wait();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // The line it printed once listening, and the port that line names (0 when it did not).
    const std::string& first_line() const { return first_line_; }
    std::uint16_t port() const { return port_; }
    const fs::path& temporary() const { return temporary_; }

    // The end signal (Ctrl+C under Wine), then its end.
    zentho::test::ProcessResult end() {
        process_.send_signal(SIGTERM);
        ended_ = true;
        return process_.wait_for_exit();
    }

  private:
    static RunningProcess start(const Simulator& sim, const fs::path& folder,
                                const fs::path& temporary,
                                const std::vector<std::string>& options) {
        fs::create_directories(temporary);
        const fs::path token_file = folder / "token";
        std::ofstream(token_file, std::ios::binary) << kToken << '\n';
        fs::permissions(token_file, fs::perms::owner_read | fs::perms::owner_write);
        std::vector<std::string> args{
            "--http",       "127.0.0.1:0",
            "--token-file", zentho::test::native_path(token_file.string()),
            "--library",    zentho::test::native_path(ZENTHO_SIM_LIBRARY)};
        args.insert(args.end(), options.begin(), options.end());
        return RunningProcess(ZENTHO_MCP, args, environment(sim, temporary));
    }

    fs::path folder_;
    fs::path temporary_;
    RunningProcess process_;
    std::string first_line_;
    std::uint16_t port_ = 0;
    bool ended_ = false;
};

// The headers the stateless revision requires of a call to this tool.
Headers stateless_call_headers(std::string_view tool) {
    return {{"MCP-Protocol-Version", std::string(kStateless)},
            {"Mcp-Method", "tools/call"},
            {"Mcp-Name", std::string(tool)}};
}

const Json kStatelessMeta = {{"io.modelcontextprotocol/protocolVersion", kStateless},
                             {"io.modelcontextprotocol/clientCapabilities", Json::object()}};

// A client of the handshake era on one connection, a stateless call on another and a request
// without the token, then the end signal: exit 0, one access-log line per request, and the
// query's export gone.
TEST(McpOverHttp, ASessionOfEachEraBehindAToken) {
    Simulator sim;
    ASSERT_EQ(sim.started().exit_code, 0) << sim.started().err;
    Served served(sim);
    ASSERT_NE(served.port(), 0) << served.first_line();

    const Json initialize = request(0, "initialize",
                                    {{"protocolVersion", kLegacy},
                                     {"capabilities", Json::object()},
                                     {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    const Response refused = HttpClient(served.port()).post(initialize, {}, false);
    EXPECT_EQ(refused.result_int(), 401u) << refused.body();
    EXPECT_EQ(header(refused, "WWW-Authenticate"), "Bearer");

    HttpClient client(served.port());
    const Response opened = client.post(initialize);
    ASSERT_EQ(opened.result_int(), 200u) << opened.body();
    EXPECT_EQ(response_of(opened)["result"]["protocolVersion"], kLegacy) << opened.body();
    const std::string session = header(opened, "Mcp-Session-Id");
    ASSERT_FALSE(session.empty());
    const Headers in_session = {{"Mcp-Session-Id", session},
                                {"MCP-Protocol-Version", std::string(kLegacy)}};

    const Response initialized =
        client.post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, in_session);
    EXPECT_EQ(initialized.result_int(), 202u) << initialized.body();
    EXPECT_EQ(initialized.body(), "");

    const Response listed = client.post(request(1, "tools/list"), in_session);
    ASSERT_EQ(listed.result_int(), 200u) << listed.body();
    EXPECT_EQ(header(listed, "Mcp-Session-Id"), session);
    const Json tools = response_of(listed)["result"]["tools"];
    auto names = zentho::test::tool_names(tools);
    std::ranges::sort(names);
    EXPECT_EQ(names, zentho::test::expected_tool_names());

    const struct {
        Json call;
        const char* member;  // of the structured result
        std::size_t size;
    } calls[] = {
        {call(2, "list_devices"), "devices", 1},
        {call(3, "open_capture", {{"path", example("i3c-basic.json").string()}}), nullptr, 0},
        {call(4, "query_transactions", Json::object(), {{"progressToken", "q"}}), "rows", 10},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.call.dump());
        const Response answer = client.post(c.call, in_session);
        ASSERT_EQ(answer.result_int(), 200u) << answer.body();
        const Json message = response_of(answer, "q");
        EXPECT_EQ(message["id"], c.call["id"]) << answer.body();
        EXPECT_EQ(message["result"]["isError"], false) << answer.body();
        if (c.member) {
            EXPECT_EQ(message["result"]["structuredContent"][c.member].size(), c.size)
                << answer.body();
        }
    }

    const Response status = HttpClient(served.port())
                                .post(call(5, "capture_status", Json::object(), kStatelessMeta),
                                      {{"MCP-Protocol-Version", std::string(kStateless)},
                                       {"Mcp-Method", "tools/call"},
                                       {"Mcp-Name", "capture_status"}});
    ASSERT_EQ(status.result_int(), 200u) << status.body();
    EXPECT_EQ(header(status, "Mcp-Session-Id"), "");
    const Json ready = response_of(status);
    EXPECT_EQ(ready["result"]["isError"], false) << status.body();
    EXPECT_EQ(ready["result"]["structuredContent"]["ready"], true) << status.body();

    const auto run = served.end();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = run.err.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(run.err.substr(start, end - start));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), served.first_line());
    EXPECT_EQ(lines.size(), 1u + 8u) << run.err;  // the listening line, then every request
    expect_no_exports(sim, served.temporary());
}

// A wait running when the end signal comes is answered within the drain, on the stream its
// progress opened, and the server then ends with 0.
TEST(McpOverHttp, ACallInFlightAtTheEndSignalIsAnswered) {
    Simulator sim({"--capture-time", "60000"});
    ASSERT_EQ(sim.started().exit_code, 0) << sim.started().err;
    Served served(sim);
    ASSERT_NE(served.port(), 0) << served.first_line();
    HttpClient client(served.port());
    for (const std::string_view tool : {"open_capture", "start_capture"}) {
        const Json arguments = tool == "open_capture"
                                   ? Json{{"path", example("i3c-basic.json").string()}}
                                   : Json::object();
        const Response answer =
            client.post(call(1, tool, arguments, kStatelessMeta), stateless_call_headers(tool));
        ASSERT_EQ(answer.result_int(), 200u) << answer.body();
        ASSERT_EQ(response_of(answer)["result"]["isError"], false) << answer.body();
    }

    Json meta = kStatelessMeta;
    meta["progressToken"] = "w";
    // The wait has begun once the application is asked how the capture goes.
    const auto asked = [&] {
        const std::string log = sim.log();
        std::size_t count = 0;
        for (auto at = log.find("*LA:CAPTURE:STATUS?"); at != std::string::npos;
             at = log.find("*LA:CAPTURE:STATUS?", at + 1))
            ++count;
        return count;
    };
    const std::size_t before = asked();
    Response waited;
    std::thread waiting([&] {
        waited = client.post(call(2, "wait_for_capture", {{"timeout_seconds", 3}}, meta),
                             stateless_call_headers("wait_for_capture"));
    });
    for (int i = 0; i < 600 && asked() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(asked(), before) << sim.log();
    const auto run = served.end();
    waiting.join();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(waited.result_int(), 200u) << waited.body();
    const Json answer = response_of(waited, "w");
    EXPECT_EQ(answer["id"], 2) << waited.body();
    EXPECT_EQ(answer["result"]["structuredContent"]["settled"], false) << waited.body();
}

// A script that sends its calls and then ends its sending side (`nc -N`, shutdown(SHUT_WR))
// gets every answer, in order, and then the end. A stateless call still open then is answered
// as a stream, with or without a progress token: its writes find a client that has gone instead,
// and cancel its call, which is how a client of that revision cancels.
TEST(McpOverHttp, AClientThatEndsItsSendingGetsEveryAnswerAndOneGoneCancels) {
    Simulator sim({"--capture-time", "60000"});
    ASSERT_EQ(sim.started().exit_code, 0) << sim.started().err;
    Served served(sim);
    ASSERT_NE(served.port(), 0) << served.first_line();
    Json meta = kStatelessMeta;
    meta["progressToken"] = "w";
    const std::vector<std::pair<Json, Headers>> calls{
        {call(1, "open_capture", {{"path", example("i3c-basic.json").string()}}, kStatelessMeta),
         stateless_call_headers("open_capture")},
        {call(2, "start_capture", Json::object(), kStatelessMeta),
         stateless_call_headers("start_capture")},
        {call(3, "wait_for_capture", {{"timeout_seconds", 1}}, meta),
         stateless_call_headers("wait_for_capture")},
        {call(4, "wait_for_capture", {{"timeout_seconds", 1}}, kStatelessMeta),
         stateless_call_headers("wait_for_capture")},
    };
    const auto answers = HttpClient(served.port()).post_all_then_end_sending(calls);
    ASSERT_EQ(answers.size(), calls.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i + 1);
        ASSERT_EQ(answers[i].result_int(), 200u) << answers[i].body();
        const Json answer = response_of(answers[i], i == 2 ? Json("w") : Json());
        EXPECT_EQ(answer["id"], i + 1) << answers[i].body();
        EXPECT_EQ(answer["result"]["isError"], false) << answers[i].body();
        if (i < 2) continue;
        EXPECT_TRUE(header(answers[i], "Content-Type").starts_with("text/event-stream"));
        EXPECT_EQ(answer["result"]["structuredContent"]["settled"], false);
    }

    // Gone entirely before its wait could end: the call is cancelled, and the engine is free.
    const auto waited = std::chrono::steady_clock::now();
    HttpClient(served.port())
        .post_and_leave(call(5, "wait_for_capture", {{"timeout_seconds", 60}}, kStatelessMeta),
                        stateless_call_headers("wait_for_capture"));
    const Response status = HttpClient(served.port())
                                .post(call(6, "capture_status", Json::object(), kStatelessMeta),
                                      stateless_call_headers("capture_status"));
    ASSERT_EQ(status.result_int(), 200u) << status.body();
    EXPECT_EQ(response_of(status)["result"]["structuredContent"]["ready"], false);
    EXPECT_LT(std::chrono::steady_clock::now() - waited, std::chrono::seconds(30))
        << "the wait of the client that went away ran on";
    EXPECT_EQ(served.end().exit_code, 0);
}

// An answer streamed for its progress token arrives whole however large it is: a page of 500
// rows with 7 KiB fields is more than 4 MiB, a bound only on bytes waiting unread.
TEST(McpOverHttp, AStreamedAnswerLargerThanFourMebibytesArrivesWhole) {
    Simulator sim;
    ASSERT_EQ(sim.started().exit_code, 0) << sim.started().err;
    Served served(sim);
    ASSERT_NE(served.port(), 0) << served.first_line();
    Json rows = Json::array();
    for (int i = 0; i < 500; ++i)
        rows.push_back({{"time_ps", i},
                        {"type", "Private"},
                        {"address", "0x08"},
                        {"rw", "Wr"},
                        {"data", std::string(7 * 1024, static_cast<char>('a' + i % 26))},
                        {"ack", "ACK"}});
    const fs::path capture = served.temporary().parent_path() / "wide-fields.json";
    std::ofstream(capture, std::ios::binary) << Json{
        {"format", "zentho-sim-capture"},
        {"version", 1},
        {"page", "LA"},
        {"transactions", rows}}.dump();
    HttpClient client(served.port());
    const Response opened =
        client.post(call(1, "open_capture", {{"path", zentho::test::native_path(capture.string())}},
                         kStatelessMeta),
                    stateless_call_headers("open_capture"));
    ASSERT_EQ(opened.result_int(), 200u) << opened.body();
    ASSERT_EQ(response_of(opened)["result"]["isError"], false) << opened.body();

    Json meta = kStatelessMeta;
    meta["progressToken"] = "wide";
    const Response page = client.post(call(2, "query_transactions", {{"limit", 500}}, meta),
                                      stateless_call_headers("query_transactions"));
    ASSERT_EQ(page.result_int(), 200u) << page.body().substr(0, 200);
    EXPECT_TRUE(header(page, "Content-Type").starts_with("text/event-stream"));
    EXPECT_GT(page.body().size(), std::size_t{4} << 20);
    const Json message = response_of(page, "wide");
    ASSERT_EQ(message["result"]["isError"], false);
    EXPECT_EQ(message["result"]["structuredContent"]["rows"].size(), 500u);
}

// Whom the gate lets in on a loopback server: the Host names it exactly (a name that merely
// starts like a loopback address is one a page can make resolve anywhere), the token is sent as
// RFC 6750 allows, and clients looking for OAuth learn there is none. Each refusal closes its
// connection.
TEST(McpOverHttp, TheGateTakesOnlyHostsAndTokensThatNameThisServer) {
    Simulator sim;
    ASSERT_EQ(sim.started().exit_code, 0) << sim.started().err;
    Served served(sim, {"--allow-host", "Lab-Host"});
    ASSERT_NE(served.port(), 0) << served.first_line();
    const std::string port = std::to_string(served.port());
    const Json list = request(1, "tools/list", {{"_meta", kStatelessMeta}});
    const Headers modern = {{"MCP-Protocol-Version", std::string(kStateless)},
                            {"Mcp-Method", "tools/list"}};

    const struct {
        std::string host;
        bool allowed;
    } hosts[] = {
        {"127.0.0.1:" + port, true},
        {"127.0.0.1", true},
        {"127.1.2.3:" + port, true},
        {"LOCALHOST:" + port, true},
        {"[::1]:" + port, true},
        {"lab-host", true},  // given with --allow-host, caselessly
        {"LAB-HOST:443", true},
        {"127.0.0.1.attacker.example:" + port, false},
        {"127.attacker.example", false},
        {"localhost.attacker.example", false},
        {"127.0.0.1.", false},
        {"localhost.", false},
        {"lab-host.", false},
        {"127.1", false},  // short forms and leading zeros read differently by resolvers
        {"127.000.000.001", false},
        {"0x7f.0.0.1", false},
        {"127.0.0.256", false},
        {"128.0.0.1", false},
        {"[::ffff:127.0.0.1]", false},
        {"[0:0:0:0:0:0:0:1]", false},
        {"::1", false},
        {"127.0.0.1:port", false},
        {"127.0.0.1:" + port + "@evil", false},
        {"", false},
    };
    for (const auto& h : hosts) {
        SCOPED_TRACE("Host: " + h.host);
        HttpClient client(served.port());
        Headers headers = modern;
        headers.emplace_back("Host", h.host);
        const Response answer = client.post(list, headers);
        EXPECT_EQ(answer.result_int(), h.allowed ? 200u : 403u) << answer.body();
        if (!h.allowed) {
            EXPECT_EQ(header(answer, "Connection"), "close");
        }
    }

    const struct {
        std::string authorization;
        bool allowed;
    } tokens[] = {
        {"Bearer " + std::string(kToken), true},
        {"bearer   " + std::string(kToken), true},  // one or more spaces
        {"Bearer\t" + std::string(kToken), true},
        {"Bearer" + std::string(kToken), false},
        {"Bearer " + std::string(kToken) + "x", false},
        {"Bearer  ", false},
        {"Basic " + std::string(kToken), false},
    };
    for (const auto& t : tokens) {
        SCOPED_TRACE("Authorization: " + t.authorization);
        HttpClient client(served.port());
        Headers headers = modern;
        headers.emplace_back("Authorization", t.authorization);
        const Response answer = client.post(list, headers);
        EXPECT_EQ(answer.result_int(), t.allowed ? 200u : 401u) << answer.body();
        if (t.allowed) continue;
        EXPECT_EQ(header(answer, "WWW-Authenticate"), "Bearer");
        EXPECT_NE(answer.body().find("--token-file"), std::string::npos) << answer.body();
        EXPECT_EQ(header(answer, "Connection"), "close");
    }

    for (const std::string path :
         {"/.well-known/oauth-protected-resource", "/.well-known/oauth-authorization-server",
          "/.well-known/oauth-protected-resource/mcp"}) {
        SCOPED_TRACE(path);
        const Response answer = HttpClient(served.port()).post(list, modern, false, path);
        EXPECT_EQ(answer.result_int(), 404u) << answer.body();
    }

    // The header names the stateless revision: a body without its envelope is refused, not
    // served as a handshake-era request.
    const Response bare = HttpClient(served.port()).post(request(2, "server/discover"), modern);
    EXPECT_EQ(bare.result_int(), 400u) << bare.body();
    EXPECT_EQ(response_of(bare)["error"]["code"], -32602) << bare.body();
    const Json no_capabilities = request(
        3, "tools/list",
        {{"_meta", {{"io.modelcontextprotocol/protocolVersion", std::string(kStateless)}}}});
    const Response partial = HttpClient(served.port()).post(no_capabilities, modern);
    EXPECT_EQ(partial.result_int(), 400u) << partial.body();
    EXPECT_EQ(response_of(partial)["error"]["code"], -32602) << partial.body();
    const Response unknown_tool = HttpClient(served.port())
                                      .post(call(4, "no_such_tool", Json::object(), kStatelessMeta),
                                            {{"MCP-Protocol-Version", std::string(kStateless)},
                                             {"Mcp-Method", "tools/call"},
                                             {"Mcp-Name", "no_such_tool"}});
    EXPECT_EQ(unknown_tool.result_int(), 200u) << "bad arguments are the method's answer";
    EXPECT_EQ(served.end().exit_code, 0);
}

// Whose a task is over HTTP: a handshake session's tasks are that session's alone, while a
// stateless request's belong to the token's holder and are reached from any connection, named
// in Mcp-Name for routing.
TEST(McpOverHttp, TasksBelongToTheirSessionOrToTheTokensHolder) {
    Simulator sim;
    ASSERT_EQ(sim.started().exit_code, 0) << sim.started().err;
    Served served(sim);
    ASSERT_NE(served.port(), 0) << served.first_line();
    const auto open_session = [&](HttpClient& client) {
        const Response opened =
            client.post(request(0, "initialize",
                                {{"protocolVersion", kLegacy},
                                 {"capabilities", Json::object()},
                                 {"clientInfo", {{"name", "test"}, {"version", "1"}}}}));
        EXPECT_FALSE(response_of(opened)["result"]["capabilities"]["tasks"].is_null());
        return Headers{{"Mcp-Session-Id", header(opened, "Mcp-Session-Id")},
                       {"MCP-Protocol-Version", std::string(kLegacy)}};
    };
    HttpClient mine(served.port()), theirs(served.port());
    const Headers in_mine = open_session(mine), in_theirs = open_session(theirs);
    const Response opened =
        mine.post(call(1, "open_capture", {{"path", example("i3c-basic.json").string()}}), in_mine);
    ASSERT_EQ(response_of(opened)["result"]["isError"], false) << opened.body();

    Json waited = call(2, "wait_for_capture", {{"timeout_seconds", 5}});
    waited["params"]["task"] = {{"ttl", 60000}};
    const Json created = response_of(mine.post(waited, in_mine));
    const std::string id = created["result"]["task"]["taskId"];
    ASSERT_EQ(id.size(), 32u) << created;
    const Json get = request(3, "tasks/get", {{"taskId", id}});
    EXPECT_EQ(response_of(theirs.post(get, in_theirs))["error"]["code"], -32602);
    const Json result =
        response_of(mine.post(request(4, "tasks/result", {{"taskId", id}}), in_mine));
    EXPECT_EQ(result["result"]["structuredContent"]["settled"], true) << result;
    EXPECT_EQ(result["result"]["_meta"]["io.modelcontextprotocol/related-task"]["taskId"], id);

    Json meta = kStatelessMeta;
    meta["io.modelcontextprotocol/clientCapabilities"] = {
        {"extensions", {{"io.modelcontextprotocol/tasks", Json::object()}}}};
    const Json task = response_of(HttpClient(served.port())
                                      .post(call(5, "wait_for_capture", Json::object(), meta),
                                            stateless_call_headers("wait_for_capture")));
    ASSERT_EQ(task["result"]["resultType"], "task") << task;
    const std::string stateless_id = task["result"]["taskId"];
    const auto get_stateless = [&](const std::string& name) {
        return HttpClient(served.port())
            .post(request(6, "tasks/get", {{"taskId", stateless_id}, {"_meta", meta}}),
                  {{"MCP-Protocol-Version", std::string(kStateless)},
                   {"Mcp-Method", "tasks/get"},
                   {"Mcp-Name", name}});
    };
    Json status;
    for (int i = 0; i < 200; ++i) {
        status = response_of(get_stateless(stateless_id));
        if (status["result"]["status"] != "working") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status["result"]["status"], "completed") << status;
    EXPECT_EQ(status["result"]["result"]["structuredContent"]["settled"], true) << status;
    const Response misnamed = get_stateless("another");
    EXPECT_EQ(misnamed.result_int(), 400u);
    EXPECT_EQ(response_of(misnamed)["error"]["code"], -32020) << misnamed.body();
    EXPECT_EQ(served.end().exit_code, 0);
}

}  // namespace
}  // namespace zentho::sim::test
