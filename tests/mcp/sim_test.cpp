// zentho-mcp run as a process against a simulator of the test's own: cancelled calls that
// never reach the application or stop their wait early, and a lost connection reopened by the
// next call (also under Wine); and its tools run in this process across restarts of the
// simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/platform.hpp"
#include "mcp/server.hpp"
#include "simulator.hpp"

namespace zentho::sim::test {
namespace {

using Json = nlohmann::json;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";

std::string call(int id, std::string_view tool, const Json& arguments = Json::object(),
                 const Json& meta = nullptr) {
    Json params{{"name", tool}, {"arguments", arguments}};
    if (!meta.is_null()) params["_meta"] = meta;
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}
        .dump();
}

std::string cancel(int id) {
    return Json{{"jsonrpc", "2.0"},
                {"method", "notifications/cancelled"},
                {"params", {{"requestId", id}, {"reason", "timeout"}}}}
        .dump();
}

// zentho-mcp over the simulator's library and endpoint, with the lines as its whole input.
ProcessResult mcp(const Simulator& sim, const std::vector<std::string>& lines,
                  std::vector<std::string> options = {}) {
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    options.insert(options.begin(), {"--library", zentho::test::native_path(ZENTHO_SIM_LIBRARY)});
    return zentho::test::run_process(
        ZENTHO_MCP, options,
        {{"ZENTHO_SIM_ENDPOINT", sim.endpoint()}, {"ZENTHO_LIBRARY", std::nullopt}}, input);
}

std::map<int, Json> answers(const std::string& out) {
    std::map<int, Json> by_id;
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        Json message = Json::parse(out.substr(start, end - start));
        if (!message.contains("id")) continue;  // a notification
        EXPECT_TRUE(message["id"].is_number_integer()) << message;
        const int id = message["id"].is_number_integer() ? message["id"].get<int>() : -1;
        by_id[id] = std::move(message);
    }
    return by_id;
}

std::string from_base64(std::string_view text) {
    static constexpr std::string_view kDigits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        if (c == '=') break;
        bits = bits << 6 | static_cast<std::uint32_t>(kDigits.find(c));
        if ((held += 6) >= 8) out += static_cast<char>(bits >> (held -= 8) & 0xFF);
    }
    return out;
}

// With --inline-images the screenshot comes back in the result, the bytes of its file; a
// summary counts the capture's rows by type.
TEST(McpOverSimulator, TheScreenshotIsAttachedAndTheCaptureSummarized) {
    Simulator sim;
    ASSERT_TRUE(sim.started().exit_code == 0) << sim.started().err;
    const auto folder = std::filesystem::temp_directory_path() /
                        ("zentho-mcp-shot-" + std::to_string(platform::process_id()));
    std::filesystem::create_directories(folder);
    const auto shot = folder / "wave.png";
    const auto run =
        mcp(sim,
            {kInitialize, call(1, "open_capture", {{"path", example("i3c-basic.json").string()}}),
             call(2, "export_waveform_image", {{"path", shot.string()}}),
             call(3, "summarize_transactions", {{"group_by", {"Type"}}, {"top", 1}})},
            {"--inline-images"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto by_id = answers(run.out);
    const Json& image = by_id[2]["result"];
    ASSERT_EQ(image["content"].size(), 2u) << image;
    EXPECT_EQ(image["content"][1]["type"], "image");
    EXPECT_EQ(image["content"][1]["mimeType"], "image/png");
    std::ifstream file(shot, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(from_base64(image["content"][1]["data"].get<std::string>()), bytes);
    EXPECT_EQ(image["structuredContent"]["image"],
              (Json{{"attached", true}, {"mime_type", "image/png"}, {"size_bytes", bytes.size()}}));
    const Json& summary = by_id[3]["result"]["structuredContent"];
    // Timestamps as the export's whole numbers, integers on the wire.
    EXPECT_EQ(summary["groups"].dump(), R"([{"count":6,"first_row":1,"first_timestamp":-3100000,)"
                                        R"("last_timestamp":5200000,"values":["Private"]}])");
    EXPECT_EQ(summary["other_groups"], 2);
    EXPECT_EQ(summary["other_rows"], 4);
    file.close();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// A picture is attached up to 4 MiB: a waveform of ten signals as a BMP (3.9 MB) is, one of
// eleven (4.26 MB) is not, the reason naming both sizes.
TEST(McpOverSimulator, PicturesPast4MiBAreNotAttached) {
    Simulator sim;
    ASSERT_TRUE(sim.started().exit_code == 0) << sim.started().err;
    const auto folder = std::filesystem::temp_directory_path() /
                        ("zentho-mcp-large-shot-" + std::to_string(platform::process_id()));
    std::filesystem::create_directories(folder);
    std::vector<std::string> lines{kInitialize};
    for (const int signals : {10, 11}) {
        Json capture{{"format", "zentho-sim-capture"},
                     {"version", 1},
                     {"page", "LA"},
                     {"bus", {{"protocol", "I3C"}, {"signals", Json::array()}}},
                     {"transactions", Json::array()}};
        for (int i = 0; i < signals; ++i)
            capture["bus"]["signals"].push_back(std::string("S").append(std::to_string(i)));
        capture["transactions"].push_back({{"time_ps", 0},
                                           {"type", "Private"},
                                           {"address", "0x08"},
                                           {"rw", "Wr"},
                                           {"data", "0x01"},
                                           {"ack", "ACK"}});
        const auto file = folder / (std::to_string(signals) + "-signals.json");
        std::ofstream(file) << capture.dump();
        lines.push_back(call(signals * 10, "open_capture", {{"path", file.string()}}));
        lines.push_back(call(signals * 10 + 1, "export_waveform_image",
                             {{"path", (folder / (std::to_string(signals) + ".bmp")).string()}}));
        lines.push_back(call(signals * 10 + 2, "close_capture"));
    }
    const auto run = mcp(sim, lines, {"--inline-images"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto by_id = answers(run.out);
    const auto size_of = [&](int signals) {
        return std::filesystem::file_size(folder / (std::to_string(signals) + ".bmp"));
    };
    const Json& small = by_id[101]["result"];
    EXPECT_EQ(small["structuredContent"]["image"]["attached"], true) << small["structuredContent"];
    EXPECT_EQ(small["structuredContent"]["image"]["size_bytes"], size_of(10));
    EXPECT_LT(size_of(10), std::uintmax_t{4} << 20);
    ASSERT_EQ(small["content"].size(), 2u);
    const Json& large = by_id[111]["result"];
    const Json& image = large["structuredContent"]["image"];
    EXPECT_EQ(image["attached"], false) << image;
    EXPECT_EQ(large["content"].size(), 1u);
    EXPECT_GT(size_of(11), std::uintmax_t{4} << 20);
    EXPECT_NE(image.value("reason", "")
                  .find(std::to_string(size_of(11)) + " bytes, more than the 4194304"),
              std::string::npos)
        << image;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// A long wait and a stop_capture behind it are both cancelled: the stop never reaches the
// application, the wait lets the engine go at once, and neither is answered.
TEST(McpOverSimulator, CancelledCallsFreeTheEngineAndNeverRunLater) {
    Simulator sim({"--capture-time", "60000"});
    ASSERT_TRUE(sim.started().exit_code == 0) << sim.started().err;
    const auto started = std::chrono::steady_clock::now();
    const auto run = mcp(
        sim, {kInitialize, call(1, "open_capture", {{"path", example("i3c-basic.json").string()}}),
              call(2, "start_capture"),
              call(3, "wait_for_capture", {{"timeout_seconds", 600}}, {{"progressToken", 3}}),
              call(4, "stop_capture"), cancel(4), cancel(3), call(5, "capture_status")});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    auto by_id = answers(run.out);
    EXPECT_EQ(by_id.count(3), 0u);
    EXPECT_EQ(by_id.count(4), 0u);
    EXPECT_EQ(by_id[2]["result"]["structuredContent"]["detail"], "started a capture") << run.out;
    EXPECT_EQ(by_id[5]["result"]["structuredContent"]["ready"], false) << run.out;
    EXPECT_EQ(sim.log().find("*LA:CAPTURE:STOP"), std::string::npos) << sim.log();
}

// A wait for a running capture reports its phase and percentage to a client that asked, all
// before the answer.
TEST(McpOverSimulator, AWatchedWaitReportsTheCapture) {
    Simulator sim({"--capture-time", "60000"});
    ASSERT_TRUE(sim.started().exit_code == 0) << sim.started().err;
    const auto run = mcp(
        sim, {kInitialize, call(1, "open_capture", {{"path", example("i3c-basic.json").string()}}),
              call(2, "start_capture"),
              call(3, "wait_for_capture", {{"timeout_seconds", 3}}, {{"progressToken", "t"}})});
    EXPECT_EQ(run.exit_code, 0);
    std::vector<Json> progress;
    bool answered = false;
    for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        Json message = Json::parse(run.out.substr(start, end - start));
        if (message.value("id", Json()) == 3) answered = true;
        if (message.value("method", "") != "notifications/progress") continue;
        EXPECT_FALSE(answered) << "progress after the answer";
        progress.push_back(std::move(message["params"]));
    }
    EXPECT_TRUE(answered);
    ASSERT_GE(progress.size(), 2u) << run.out;
    double last = 0;
    for (const auto& p : progress) {
        EXPECT_EQ(p["progressToken"], "t");
        EXPECT_GT(p["progress"].get<double>(), last);
        last = p["progress"];
        EXPECT_FALSE(p["message"].get<std::string>().empty());
    }
}

// The library calling the connection lost fails that call; the next one opens a new
// connection rather than failing on the dead one.
TEST(McpOverSimulator, ALostConnectionIsReopenedByTheNextCall) {
    Simulator sim({"--fault", "fail *LA:CAPTURE:STATUS? code=5 count=1"});
    ASSERT_TRUE(sim.started().exit_code == 0) << sim.started().err;
    const auto run = mcp(sim, {kInitialize, call(1, "capture_status"), call(2, "list_devices")});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto by_id = answers(run.out);
    EXPECT_EQ(by_id[1]["error"]["data"],
              Json::parse(R"({"kind":"command_failed","retryable":false,"status_code":5})"));
    EXPECT_EQ(by_id[2]["result"]["structuredContent"]["devices"].size(), 1u) << run.out;
    const std::string log = sim.log();
    EXPECT_NE(log.find("client 1: *LA:CAPTURE:STATUS?"), std::string::npos) << log;
    EXPECT_NE(log.find("client 2: *IDN?"), std::string::npos) << log;
}

// The application restarted between two calls leaves the server's kept connection dead; the
// next call finds that out at its first write, before the application saw anything, and is
// served on a new connection at once. Each call's command reaches a running simulator once.
TEST(McpOverSimulator, RestartingTheApplicationCostsNoFailedCall) {
    Simulator sim;
    ASSERT_TRUE(sim.started().exit_code == 0) << sim.started().err;
    const zentho::test::ScopedEnv endpoint("ZENTHO_SIM_ENDPOINT", sim.endpoint());
    const mcp::ZenthoMcpServer server(
        mcp::Engine(zentho::test::native_path(ZENTHO_SIM_LIBRARY), 0,
                    SessionConfig::standard(std::chrono::seconds(30))));
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            sim.stop();
            ASSERT_TRUE(sim.start()) << sim.started().err;
        }
        auto job = server.prepare_call("list_devices", Json::object());
        ASSERT_TRUE(job);
        const auto answer = *server.engine()->call([&](mcp::EngineQueue::Turn& turn) {
            return (*job)(mcp::CallContext{{}, {}, &turn});
        });
        ASSERT_TRUE(answer) << answer.error().message;
        const Json result = mcp::ZenthoMcpServer::call_result(*answer);
        EXPECT_EQ(result["structuredContent"]["devices"].size(), 1u) << result;
    }
    const std::string log = sim.log();
    std::size_t sent = 0;
    for (auto at = log.find(": *IDN?"); at != std::string::npos; at = log.find(": *IDN?", at + 1))
        ++sent;
    EXPECT_EQ(sent, static_cast<std::size_t>(kRounds)) << log;
}

}  // namespace
}  // namespace zentho::sim::test
