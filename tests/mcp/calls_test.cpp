// The calls in flight, which every connection shares: one end each, scopes kept apart, a
// refusal past the cap through the protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <sstream>
#include <thread>

#include "fake_visa.hpp"
#include "mcp/calls.hpp"
#include "mcp/engine.hpp"
#include "mcp/protocol.hpp"

using namespace std::chrono_literals;

namespace zentho::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps what a call sends through its sink: lines offered while it runs, and its end. One mutex
// guards both lists, because heartbeats and ends can arrive from other threads while a test is
// reading. A nullopt among the ends stands for a call that ended without an answer.
class RecordingSink final : public CallSink {
  public:
    bool offer(std::string line) override {
        std::lock_guard lock(mutex);
        offered.push_back(std::move(line));
        return true;
    }
    void finish(std::optional<std::string> answer) override {
        std::lock_guard lock(mutex);
        ends.push_back(std::move(answer));
    }
    std::mutex mutex;
    std::vector<std::string> offered;
    std::vector<std::optional<std::string>> ends;
};

TEST(Calls, EachCallEndsOnceWhetherAnsweredOrCancelledFirst) {
    Calls calls(1000ms);
    auto sink = std::make_shared<RecordingSink>();
    auto a = std::make_shared<Call>(Call::Info{.seq = 1, .key = "a"}, sink);
    auto b = std::make_shared<Call>(Call::Info{.seq = 2, .key = "b"}, sink);
    ASSERT_TRUE(calls.add(a));
    ASSERT_TRUE(calls.add(b));
    // The seq is new and only the key repeats, so the refusal rests on the key alone.
    EXPECT_FALSE(calls.add(std::make_shared<Call>(Call::Info{.seq = 3, .key = "a"}, sink)))
        << "the key is in flight";

    EXPECT_EQ(calls.cancel("a"), a);
    EXPECT_TRUE(a->stop.stop_requested());
    EXPECT_FALSE(a->begin()) << "a cancelled call never takes the engine";
    // Cancelling already put a's nullopt into the sink. Were this answer let through, the list
    // checked at the end would hold three entries instead of two.
    calls.deliver(*a, "late answer");  // a call that ran on: its answer is dropped
    EXPECT_EQ(calls.cancel("a"), nullptr);

    EXPECT_TRUE(b->begin());
    calls.deliver(*b, "answer");
    EXPECT_EQ(calls.cancel("b"), nullptr) << "answered: a cancel comes too late";
    // A deadline of now leaves no time to wait, so both calls must already have left when cancel
    // and deliver returned.
    EXPECT_TRUE(calls.wait_empty(Clock::now()));
    EXPECT_EQ(sink->ends,
              (std::vector<std::optional<std::string>>{std::nullopt, std::string("answer")}));
}

TEST(Calls, TheHeartbeatReachesOnlyCallsWithATokenUntilTheyEnd) {
    Calls calls(20ms);
    auto watched = std::make_shared<RecordingSink>();
    auto quiet = std::make_shared<RecordingSink>();
    auto a = std::make_shared<Call>(Call::Info{.seq = 1, .key = "a", .token = Json(7)}, watched);
    auto b = std::make_shared<Call>(Call::Info{.seq = 2, .key = "b"}, quiet);
    calls.add(a);
    calls.add(b);
    // The lock is held only for the size check and not over the sleep, since the heartbeat needs
    // the same mutex to offer its next line. If no beats come, the loop gives up after 5s and the
    // ASSERT_GE below fails.
    for (auto start = Clock::now(); Clock::now() - start < 5s;) {
        {
            std::lock_guard lock(watched->mutex);
            if (watched->offered.size() >= 2) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // The call is ended before the beats are counted, so one that slips in between the loop and
    // this line is still part of heard.
    calls.deliver(*a, "done");
    std::size_t heard = 0;
    {
        std::lock_guard lock(watched->mutex);
        heard = watched->offered.size();
        ASSERT_GE(heard, 2u);
        const Json first = Json::parse(watched->offered[0]);
        EXPECT_EQ(first["params"]["progressToken"], 7);
        // Nothing has called a->begin(), so the beat describes a call that is still waiting.
        EXPECT_EQ(first["params"]["message"], "waiting for the engine: busy with another call");
    }
    // Four heartbeat intervals of 20ms, long enough for a beat after the end to show.
    std::this_thread::sleep_for(80ms);
    std::lock_guard lock(watched->mutex);
    EXPECT_EQ(watched->offered.size(), heard) << "nothing after the end";
    // b is still in flight here, so its silence comes from the missing token and not from having
    // ended.
    EXPECT_TRUE(quiet->offered.empty());
}

// A peer of the protocol that keeps what it is told.
class RecordingPeer final : public Peer {
  public:
    // The scope is the name that Protocol::cancel takes together with an id, which is how two
    // peers can both use id 1.
    explicit RecordingPeer(std::string name) { scope = std::move(name); }
    // Replies made straight to the peer are kept apart from the ends of its calls, but under the
    // sink's mutex, so one lock covers all that the peer records.
    void reply(std::string line, const McpError*) override {
        std::lock_guard lock(sink->mutex);
        replies.push_back(Json::parse(line));
    }
    // Every call of this peer gets the same sink, so answers() lists their ends in the order they
    // ended, not the order they were sent.
    std::shared_ptr<CallSink> call_sink() override { return sink; }
    // The ends of its calls so far.
    std::vector<Json> answers() {
        std::lock_guard lock(sink->mutex);
        std::vector<Json> found;
        // An unanswered end becomes a null Json and keeps its place: a cancelled call followed by
        // an answered one gives {null, answer}, with the answer at index 1.
        for (const auto& end : sink->ends) found.push_back(end ? Json::parse(*end) : Json());
        return found;
    }
    // Counts unanswered ends too, so a cancelled call is one of the n.
    bool wait_for_answers(std::size_t n) {
        for (auto start = Clock::now(); Clock::now() - start < 10s;
             std::this_thread::sleep_for(2ms))
            if (answers().size() >= n) return true;
        return false;
    }
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::vector<Json> replies;
};

// Goes through text, so the tests' requests are parsed by read_message like a line received from a
// peer.
Message message(const Json& json) {
    return read_message(json.dump());
}

Json modern_call(const Json& id, std::string_view tool) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"method", "tools/call"},
            {"params",
             {{"name", tool},
              {"_meta",
               {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                {"io.modelcontextprotocol/clientCapabilities", Json::object()}}}}}};
}

// The fake library, holding the first command written until the test releases it.
class HoldingVisa final : public VisaApi {
  public:
    test::FakeVisa fake;
    std::promise<void> arrived;
    // Built from arrived, so it must be declared after it; the same holds for released_ and
    // release. A promise hands out its future once, and the shared form can be waited on
    // repeatedly.
    std::shared_future<void> entered = arrived.get_future().share();
    std::promise<void> release;

    std::int32_t select_app_type(std::int32_t app_type) override {
        return fake.select_app_type(app_type);
    }
    std::int32_t open_rm() override { return fake.open_rm(); }
    std::int32_t close_rm() override { return fake.close_rm(); }
    std::int32_t write(const char* command) override {
        // exchange lets just the first write in here. A second set_value on the promise would
        // throw.
        if (first_.exchange(false)) {
            arrived.set_value();
            released_.wait();
        }
        return fake.write(command);
    }
    std::int32_t read(char* buffer, std::int32_t size) override { return fake.read(buffer, size); }
    std::int32_t err_code() override { return fake.err_code(); }
    std::int32_t get_command_result() override { return fake.get_command_result(); }

  private:
    std::atomic<bool> first_{true};
    std::shared_future<void> released_ = release.get_future().share();
};

class SharedProtocolTest : public ::testing::Test {
  protected:
    std::shared_ptr<HoldingVisa> visa = std::make_shared<HoldingVisa>();
    ZenthoMcpServer server{Engine(std::nullopt, 0, SessionConfig::standard(300s),
                                  [this](const auto&) -> Result<std::shared_ptr<VisaApi>> {
                                      return std::shared_ptr<VisaApi>(visa);
                                  })};

    void SetUp() override {
        visa->fake.answers = {{"*LA:CAPTURE:STATUS?", "Analysis Finished"},
                              {"*STB?", "1"},
                              {"*LA:CAPTURE:TRIGGERED?", "1"},
                              {"*LA:CAPTURE:PROGRESS?", ""}};
    }
};

TEST_F(SharedProtocolTest, PeersKeepTheirIdsApartAndCancelsReachOnlyTheirOwn) {
    Protocol protocol(server);
    RecordingPeer one("one"), two("two");
    protocol.handle(message(modern_call(1, "capture_status")), one);
    // From here call 1 occupies the engine, so the two calls sent next stay waiting and can be
    // cancelled before they run.
    visa->entered.wait();
    protocol.handle(message(modern_call(1, "capture_status")), two);  // the same id, elsewhere
    protocol.handle(message(modern_call(2, "capture_status")), two);
    protocol.cancel("one", 2);  // unknown in that scope: nothing happens
    protocol.cancel("two", 2);
    EXPECT_EQ(two.answers(), std::vector<Json>{Json()}) << "cancelled: ended unanswered at once";
    visa->release.set_value();
    ASSERT_TRUE(one.wait_for_answers(1));
    // The cancelled call is the first of the two ends, so call 1's answer is at index 1 below.
    ASSERT_TRUE(two.wait_for_answers(2));
    EXPECT_EQ(one.answers()[0]["id"], 1);
    EXPECT_EQ(two.answers()[1]["id"], 1);
    EXPECT_TRUE(one.replies.empty());
    EXPECT_TRUE(two.replies.empty()) << "no duplicate-id refusal across peers";
    EXPECT_TRUE(protocol.close(Clock::now() + 10s));
}

TEST_F(SharedProtocolTest, CallsPastTheCapAreRefusedAsBusyAndRetryable) {
    Protocol protocol(server, {.max_waiting_calls = 2});
    RecordingPeer peer("p");
    protocol.handle(message(modern_call(1, "capture_status")), peer);
    visa->entered.wait();  // running: the queue is empty again
    // With a cap of 2, ids 2 and 3 fill the queue and id 4 is refused.
    for (int id = 2; id <= 4; ++id)
        protocol.handle(message(modern_call(id, "capture_status")), peer);
    // Call 1 is held and 2 and 3 wait behind it, so the first end to arrive can only be the
    // refusal.
    ASSERT_TRUE(peer.wait_for_answers(1));
    const Json busy = peer.answers()[0];
    EXPECT_EQ(busy["id"], 4);
    EXPECT_EQ(busy["error"]["data"]["kind"], "busy");
    EXPECT_EQ(busy["error"]["data"]["retryable"], true);
    visa->release.set_value();
    ASSERT_TRUE(peer.wait_for_answers(4));
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_TRUE(peer.answers()[i].contains("result")) << peer.answers()[i];
    protocol.handle(message(modern_call(5, "capture_status")), peer);
    ASSERT_TRUE(peer.wait_for_answers(5));
    EXPECT_TRUE(peer.answers()[4].contains("result")) << "room again once the queue drained";
    EXPECT_TRUE(protocol.close(Clock::now() + 10s));
}

}  // namespace
}  // namespace zentho::mcp
