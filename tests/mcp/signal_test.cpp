// Both programs ended by a signal while a query's export is being written (under Wine by
// Ctrl+C): nothing is left in the temporary folder, zentho ends with the signal's status, and
// zentho-mcp takes the signal for the end of its input and drains as it does then. And a query
// cancelled while its export is written, whose export the next query waits out.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "exports_folder.hpp"
#include "simulator.hpp"

namespace zentho::sim::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using zentho::test::RunningProcess;

struct EndSignal {
    int signal;
    int status;  // zentho's
};
#ifdef _WIN32
// No signals: send_signal sends Ctrl+C.
constexpr int kTerminated = 130;
const EndSignal kSignals[] = {{SIGINT, kTerminated}};
#else
constexpr int kTerminated = 143;
const EndSignal kSignals[] = {{SIGINT, 130}, {SIGTERM, kTerminated}, {SIGHUP, 129}};
#endif

// How a query's export is held up: halfway for a while, or throughout, its rows spread over a
// minute (the large capture grows steadily, never still long enough to be taken as finished).
struct SlowExport {
    std::string fault;
    std::string capture;
};
const SlowExport kPaused{"export-pause ms=1500 count=always", "i3c-basic.json"};
const SlowExport kCrawling{"export-slow ms=60000 count=always", "i3c-200k.json"};

// A simulator of its own with the capture open.
struct OpenCapture {
    explicit OpenCapture(const SlowExport& slow) : sim({"--fault", slow.fault}) {
        opened = sim.started().exit_code == 0 &&
                 sim.zentho({"open", example(slow.capture).string()}).exit_code == 0;
    }
    Simulator sim;
    bool opened = false;
};

TEST(EndSignals, ZenthoRemovesTheExportAndEndsWithTheSignalsStatus) {
    for (const auto [number, status] : kSignals) {
        SCOPED_TRACE(number);
        OpenCapture capture(kCrawling);
        Simulator& sim = capture.sim;
        ASSERT_TRUE(capture.opened) << sim.started().err << sim.log();
        const fs::path temporary = scratch_folder("signal-cli");
        RunningProcess cli(
            ZENTHO_CLI,
            {"--library", zentho::test::native_path(ZENTHO_SIM_LIBRARY), "transactions"},
            environment(sim, temporary));
        ASSERT_TRUE(export_started(temporary)) << sim.log();
        cli.send_signal(number);
        const auto run = cli.wait();
        EXPECT_EQ(run.exit_code, status) << run.err;
        EXPECT_EQ(run.out, "");
        expect_no_exports(sim, temporary);
    }
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";
const std::string kQuery =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query_transactions",)"
    R"("arguments":{}}})"
    "\n";

// A client stops its server with SIGTERM while a query runs: the query gets the drain's grace
// period as at the end of the input, and a second signal ends the drain at once, as does a
// first one once the client has closed the input (clients close it, wait, then signal).
// Either way the export is gone.
TEST(EndSignals, ZenthoMcpTakesTheSignalForTheEndOfItsInput) {
    const struct {
        const char* name;
        const SlowExport& slow;
        bool input_closed;  // before the signals, 300 ms ahead of them
        int signals;        // sent 300 ms apart
        int status;
        bool answered;
    } cases[] = {
        {"the query ends within the drain", kPaused, false, 1, 0, true},
        {"the query outlasts the drain", kCrawling, false, 1, 0, false},
        {"a second signal cuts the drain short", kCrawling, false, 2, kTerminated, false},
        {"a signal after the input was closed cuts the drain short", kCrawling, true, 1,
         kTerminated, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenCapture capture(c.slow);
        Simulator& sim = capture.sim;
        ASSERT_TRUE(capture.opened) << sim.started().err << sim.log();
        const fs::path temporary = scratch_folder("signal-mcp");
        RunningProcess mcp(ZENTHO_MCP, {"--library", zentho::test::native_path(ZENTHO_SIM_LIBRARY)},
                           environment(sim, temporary));
        mcp.write_input(kInitialize + kQuery);
        ASSERT_TRUE(export_started(temporary)) << sim.log();
        if (c.input_closed) mcp.close_input();
        for (int i = 0; i < c.signals; ++i) {
            if (i > 0 || c.input_closed)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            mcp.send_signal(SIGTERM);
        }
        // The input stays open: closing it now could come before the signal is taken.
        const auto run = mcp.wait_for_exit();
        EXPECT_EQ(run.exit_code, c.status) << run.err;
        EXPECT_EQ(run.err, "");
        bool answered = false;
        for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const Json message = Json::parse(run.out.substr(start, end - start));
            if (message.value("id", Json()) != 1) continue;
            answered = true;
            EXPECT_EQ(message["result"]["structuredContent"]["rows"].size(), 10u) << message;
        }
        EXPECT_EQ(answered, c.answered) << run.out;
        expect_no_exports(sim, temporary);
    }
}

// A query cancelled while the application writes its export frees the engine at once, and the
// next call that reaches the application waits until that export is done: an application that
// refuses a save while it is still writing (export-busy) answers the next query, and tools/list,
// which needs no application, is answered before it. The cancelled call is never answered.
TEST(CancelledQueries, TheNextQueryWaitsOutTheCancelledExport) {
    Simulator sim({"--fault", "export-busy count=always"});
    ASSERT_EQ(sim.started().exit_code, 0) << sim.started().err;
    ASSERT_EQ(sim.zentho({"open", example("i3c-200k.json").string()}).exit_code, 0) << sim.log();
    ASSERT_EQ(sim.zentho({"raw", "SIM:FAULT export-slow ms=2500"}).exit_code, 0) << sim.log();
    const fs::path temporary = scratch_folder("cancel-mcp");
    RunningProcess mcp(ZENTHO_MCP, {"--library", zentho::test::native_path(ZENTHO_SIM_LIBRARY)},
                       environment(sim, temporary));
    const auto query = [](int id) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":"query_transactions",)"
               R"("arguments":{"limit":1}}})"
               "\n";
    };
    mcp.write_input(kInitialize + query(1));
    ASSERT_TRUE(export_started(temporary)) << sim.log();
    mcp.write_input(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
        "\n" +
        query(2) + R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" + "\n");
    const auto run = mcp.wait();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<int> order;
    for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const Json message = Json::parse(run.out.substr(start, end - start));
        const int id = message.value("id", -1);
        order.push_back(id);
        if (id == 2) {
            if (message.contains("error")) {
                ADD_FAILURE() << message;
                continue;
            }
            EXPECT_EQ(message["result"]["isError"], false) << message;
            EXPECT_EQ(message["result"]["structuredContent"]["rows"].size(), 1u) << message;
        }
    }
    EXPECT_EQ(order, (std::vector<int>{0, 3, 2})) << run.out;
    expect_no_exports(sim, temporary);
}

}  // namespace
}  // namespace zentho::sim::test
