// Running out of memory while a result is written fails that call alone. Allocations above a
// threshold fail in this test program, which replaces the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>

#include "fake_visa.hpp"
#include "mcp/protocol.hpp"
#include "mcp/stdio_transport.hpp"

namespace {

std::atomic<std::size_t> largest_allowed{SIZE_MAX};

}  // namespace

// malloc and free on both sides, so that memory checkers see matching pairs; the compiler
// cannot tell that this delete belongs to this new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (size > largest_allowed.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace zentho::mcp {
namespace {

using namespace std::chrono_literals;

TEST(OutOfMemory, WhileWritingAResultFailsThatCallAlone) {
    auto visa = std::make_shared<test::FakeVisa>();
    // 20 MB is read and held comfortably; the answer line, twice that, is not.
    visa->answers = {{"*IDN?", std::string(20'000'000, 'x')},
                     {"*LA:CAPTURE:STATUS?", "Analysis Finished"},
                     {"*STB?", "1"},
                     {"*LA:CAPTURE:TRIGGERED?", "1"},
                     {"*LA:CAPTURE:PROGRESS?", "5%"}};
    test::ManualClock clock;
    ZenthoMcpServer server{Engine(
        std::nullopt, 0, SessionConfig::standard(300s),
        [&](const auto&) -> Result<std::shared_ptr<VisaApi>> { return visa; },
        [&] { return std::make_unique<test::ClockRef>(clock); })};
    std::istringstream in(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_devices"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"capture_status"}})"
        "\n");
    std::ostringstream out;
    largest_allowed = 48u << 20;
    ServeOptions options;
    options.drain_limit = 120s;  // writing 40 MB is slow under memory checkers
    const auto outcome = serve(server, in, out, options);
    largest_allowed = SIZE_MAX;
    EXPECT_FALSE(outcome.failure);
    EXPECT_FALSE(outcome.abandoned);

    std::istringstream lines(out.str());
    std::map<int, Json> answers;
    for (std::string line; std::getline(lines, line);) {
        Json message = Json::parse(line);
        const int id = message["id"];
        answers[id] = std::move(message);
    }
    EXPECT_EQ(
        answers[1]["error"],
        Json::parse(R"({"code":-32603,"message":"the command task failed: std::bad_alloc"})"));
    EXPECT_EQ(answers[2]["result"]["structuredContent"]["progress_percent"], 5.0)
        << "the engine is not poisoned";
}

}  // namespace
}  // namespace zentho::mcp
