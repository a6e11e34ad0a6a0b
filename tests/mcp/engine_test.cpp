// Engine: lazy binding, lazy connection, which failures drop the connection, and the poisoned
// mark, over the fake library; EngineQueue: order, cap, taking a waiting call out, closing, and
// a worker that fails to start.
#include "mcp/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <system_error>
#include <thread>

#include "fake_visa.hpp"

using namespace std::chrono_literals;

namespace zentho::mcp {
namespace {

using test::FakeVisa;
using Clock = std::chrono::steady_clock;

// An engine nothing will open, for the queue's own cases.
Engine idle_engine() {
    return Engine(std::nullopt, 0, SessionConfig::standard(300s));
}

class EngineTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeVisa> visa = std::make_shared<FakeVisa>();
    test::ManualClock clock;
    std::vector<std::optional<std::filesystem::path>> discovered;  // what discovery was given
    bool library_present = true;

    Engine make_engine(std::optional<std::filesystem::path> library = std::nullopt) {
        return Engine(
            std::move(library), 3, SessionConfig::standard(300s),
            [this](const std::optional<std::filesystem::path>& path)
                -> Result<std::shared_ptr<VisaApi>> {
                discovered.push_back(path);
                if (!library_present) return fail(Error::LibraryNotFound{});
                return std::shared_ptr<VisaApi>(visa);
            },
            [this] { return std::make_unique<test::ClockRef>(clock); });
    }

    // The operation run on the queue's worker, as a call runs it.
    static std::expected<void, McpError> run(
        EngineQueue& queue, bool changes_state,
        const std::function<Result<void>(ZenthoAdapter&)>& operation, std::stop_token stop = {}) {
        return *queue.call(
            [&](EngineQueue::Turn& turn) { return turn.run(changes_state, operation, stop); });
    }
    static bool connected(EngineQueue& queue) {
        return *queue.call([](EngineQueue::Turn& turn) { return turn.engine().connected(); });
    }

    // An operation that fails with the error, or sends "*IDN?" when there is none.
    static std::function<Result<void>(ZenthoAdapter&)> op(std::optional<Error> error = {}) {
        return [error](ZenthoAdapter& adapter) -> Result<void> {
            if (error) return fail(*error);
            auto reply = adapter.session().command("*IDN?");
            return reply ? Result<void>{} : fail(reply.error());
        };
    }
};

TEST_F(EngineTest, BindsAndConnectsOnFirstUseOnly) {
    Engine engine = make_engine("/opt/lib.so");
    EXPECT_FALSE(engine.bound());
    EXPECT_FALSE(engine.connected());
    EXPECT_TRUE(visa->calls.empty());

    ASSERT_TRUE(engine.adapter());
    ASSERT_TRUE(engine.adapter());
    EXPECT_TRUE(engine.bound());
    EXPECT_TRUE(engine.connected());
    EXPECT_EQ(discovered, (std::vector<std::optional<std::filesystem::path>>{"/opt/lib.so"}));
    EXPECT_EQ(visa->calls, (std::vector<std::string>{"select_app_type 3", "open_rm"}));
}

TEST_F(EngineTest, DiscoveryIsTriedAgainUntilALibraryAppears) {
    Engine engine = make_engine();
    library_present = false;
    for (int i = 0; i < 2; ++i) {
        const auto adapter = engine.adapter();
        ASSERT_FALSE(adapter);
        EXPECT_TRUE(adapter.error().is<Error::LibraryNotFound>());
        EXPECT_FALSE(engine.bound());
    }
    library_present = true;
    EXPECT_TRUE(engine.adapter());
    EXPECT_EQ(discovered.size(), 3u);
}

TEST_F(EngineTest, AFailedOpenKeepsTheLibraryAndIsTriedAgain) {
    Engine engine = make_engine();
    visa->open_steps = {{0, 2}};
    const auto adapter = engine.adapter();
    ASSERT_FALSE(adapter);
    ASSERT_TRUE(adapter.error().is<Error::ApplicationNotStarted>());
    EXPECT_EQ(adapter.error().as<Error::ApplicationNotStarted>()->server_name, "Orlex_GYC");
    EXPECT_TRUE(engine.bound());
    EXPECT_FALSE(engine.connected());

    EXPECT_TRUE(engine.adapter());
    EXPECT_EQ(discovered.size(), 1u);
    EXPECT_EQ(visa->count("open_rm"), 2u);
}

TEST_F(EngineTest, OnlyFailuresThatShowTheConnectionDeadDropIt) {
    const struct {
        Error error;
        bool drops;
    } cases[] = {
        {Error::ApplicationNotStarted{"Orlex_GYC"}, true},
        {Error::FailedToConnect{Status(StatusName::FailedToConnect)}, true},
        {Error::FailedToConnect{Status::other(77)}, true},
        {Error::Command{Status(StatusName::ConnectionNotValid)}, true},
        {Error::Command{Status(StatusName::ConnectionLost)}, true},
        {Error::Command{Status::other(4000)}, false},
        {Error::Timeout{300s}, false},
        {Error::Busy{Status(StatusName::SwBusy)}, false},
        {Error::PreconditionFailed{"LA"}, false},
        {Error::UnspecifiedFailure{}, false},
        {Error::InteriorNul{}, false},
        {Error::Cancelled{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        visa->calls.clear();
        Engine engine = make_engine();
        ASSERT_TRUE(engine.adapter());
        engine.note_failure(c.error);
        EXPECT_EQ(engine.connected(), !c.drops);
        EXPECT_EQ(visa->count("close_rm"), c.drops ? 1u : 0u);
        EXPECT_TRUE(engine.bound());

        // The next use opens a new session (select and open again) only after a drop.
        ASSERT_TRUE(engine.adapter());
        EXPECT_EQ(visa->count("select_app_type"), c.drops ? 2u : 1u);
    }
}

// The application restarted between two calls leaves the kept connection dead. An operation
// whose command was refused at the write on it is run again on a new connection; one that may
// have reached the application, or that failed on a connection opened for it, is reported.
TEST_F(EngineTest, OnlyAnOperationThatReachedNothingIsRunAgainOnANewConnection) {
    const struct {
        const char* name;
        bool kept;  // an earlier call left the connection open
        std::vector<std::string> commands;
        std::deque<test::Step> write_steps, result_steps;
        std::optional<std::int32_t> failed_status;  // absent: the call succeeds
        std::vector<std::string> sent;              // commands the library accepted
        int runs;
        std::size_t opens;  // open_rm calls during the call
    } cases[] = {
        {"lost at the first write", true, {"*IDN?"}, {{0, 5}}, {}, {}, {"*IDN?"}, 2, 1},
        {"not valid at the first write", true, {"*IDN?"}, {{0, 4}}, {}, {}, {"*IDN?"}, 2, 1},
        {"a connection opened for this call", false, {"*IDN?"}, {{0, 5}}, {}, 5, {}, 1, 1},
        {"lost at the second write", true, {"A", "B"}, {{1}, {0, 5}}, {}, 5, {"A"}, 1, 0},
        {"lost after the write", true, {"*IDN?"}, {}, {{2, 5}}, 5, {"*IDN?"}, 1, 0},
        {"refused for another reason", true, {"*IDN?"}, {{0, 77}}, {}, 77, {}, 1, 0},
        {"lost again on the new connection", true, {"*IDN?"}, {{0, 5}, {0, 5}}, {}, 5, {}, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        visa = std::make_shared<FakeVisa>();
        EngineQueue queue(make_engine());
        if (c.kept) {
            ASSERT_TRUE(run(queue, false, op()));
        }
        visa->calls.clear();
        visa->commands.clear();
        visa->write_steps = c.write_steps;
        visa->result_steps = c.result_steps;
        visa->result_default = {0};
        int runs = 0;
        const auto answer = run(queue, true, [&](ZenthoAdapter& adapter) -> Result<void> {
            ++runs;
            for (const auto& command : c.commands)
                if (auto reply = adapter.session().command(command); !reply)
                    return fail(reply.error());
            return {};
        });
        EXPECT_EQ(!answer.has_value(), c.failed_status.has_value());
        if (!answer && c.failed_status) {
            EXPECT_EQ(answer.error().data->at("kind"), "command_failed");
            EXPECT_EQ(answer.error().data->at("status_code"), *c.failed_status);
            EXPECT_EQ(answer.error().data->at("retryable"), false);
        }
        EXPECT_EQ(visa->commands, c.sent);
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(visa->count("open_rm"), c.opens);
        // A connection found dead is not kept for the next call.
        const bool dead = c.failed_status == 4 || c.failed_status == 5;
        EXPECT_EQ(connected(queue), !dead);
    }
}

TEST_F(EngineTest, AKeptConnectionFoundDeadIsClosedAndReopenedBeforeTheCommandIsSentAgain) {
    EngineQueue queue(make_engine());
    ASSERT_TRUE(run(queue, false, op()));
    visa->calls.clear();
    visa->write_steps = {{0, 5}};
    ASSERT_TRUE(run(queue, false, op()));
    EXPECT_EQ(std::vector<std::string>(visa->calls.begin(), visa->calls.begin() + 6),
              (std::vector<std::string>{"write *IDN?", "err_code", "close_rm", "select_app_type 3",
                                        "open_rm", "write *IDN?"}));
}

TEST_F(EngineTest, ACallStoppedWhileItsCommandFoundTheConnectionDeadIsNotRunAgain) {
    EngineQueue queue(make_engine());
    ASSERT_TRUE(run(queue, false, op()));
    visa->write_steps = {{0, 5}};
    std::stop_source stop;
    int runs = 0;
    const auto answer = run(
        queue, true,
        [&](ZenthoAdapter& adapter) -> Result<void> {
            ++runs;
            stop.request_stop();
            auto reply = adapter.session().command("*IDN?");
            return reply ? Result<void>{} : fail(reply.error());
        },
        stop.get_token());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().data->at("status_code"), 5);
    EXPECT_EQ(runs, 1);
}

// Apart from the table above: here the operation reports the loss itself, with no write behind
// it, and it changes nothing, the case most tempting to run again.
TEST_F(EngineTest, ALostConnectionNotReportedByAWriteIsNotRunAgain) {
    EngineQueue queue(make_engine());
    ASSERT_TRUE(run(queue, false, op()));
    const auto answer = run(queue, false, op(Error::Command{Status(StatusName::ConnectionLost)}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().data->at("status_code"), 5);
    EXPECT_EQ(visa->count("open_rm"), 1u);
}

TEST_F(EngineTest, AnApplicationStillGoneAtTheReconnectIsReportedAsNotRunning) {
    EngineQueue queue(make_engine());
    ASSERT_TRUE(run(queue, true, op()));
    visa->write_steps = {{0, 5}};
    visa->open_steps = {{0, 2}};
    const auto answer = run(queue, true, op());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), to_mcp_error(Error::ApplicationNotStarted{"Orlex_GYC"}, false));
    EXPECT_FALSE(connected(queue));

    visa->calls.clear();
    ASSERT_TRUE(run(queue, true, op()));
    EXPECT_EQ(visa->count("open_rm"), 1u);
}

TEST_F(EngineTest, AStoppedCallNeverReachesTheEngine) {
    EngineQueue queue(make_engine());
    std::stop_source stop;
    stop.request_stop();
    bool ran = false;
    const auto answer = run(
        queue, true,
        [&](ZenthoAdapter&) -> Result<void> {
            ran = true;
            return {};
        },
        stop.get_token());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().data->at("kind"), "cancelled");
    EXPECT_FALSE(ran);
    EXPECT_TRUE(visa->calls.empty()) << "not even a connection was opened";
}

TEST_F(EngineTest, ATimeoutKeepsTheSessionAndIsReportedByChangesState) {
    EngineQueue queue(make_engine());
    visa->result_default = {3};  // never finishes
    for (const bool changes_state : {false, true}) {
        const auto answer = run(queue, changes_state, op());
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, -32603);
        EXPECT_EQ(answer.error().message, "command did not finish within 300s");
        EXPECT_EQ(answer.error().data->at("waited_ms"), 300000);
        EXPECT_EQ(answer.error().data->at("retryable"), !changes_state);
        EXPECT_EQ(answer.error().data->contains("reason"), changes_state);
    }
    EXPECT_EQ(visa->count("select_app_type"), 1u);
    EXPECT_TRUE(connected(queue));
}

TEST_F(EngineTest, ConnectionFailuresAreReportedAsHarmlessToRepeat) {
    EngineQueue queue(make_engine());
    visa->open_steps = {{0, 2}};
    bool ran = false;
    const auto answer = run(queue, true, [&](ZenthoAdapter&) -> Result<void> {
        ran = true;
        return {};
    });
    ASSERT_FALSE(answer);
    EXPECT_FALSE(ran);
    EXPECT_EQ(answer.error(), to_mcp_error(Error::ApplicationNotStarted{"Orlex_GYC"}, false));
}

TEST_F(EngineTest, AnExceptionPoisonsTheEngineForGood) {
    EngineQueue queue(make_engine());
    const auto thrown = *queue.call([](EngineQueue::Turn& turn) {
        return turn.run_for(
            false, [](ZenthoAdapter&) -> Result<int> { throw std::runtime_error("boom"); });
    });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), task_failed("the operation threw boom"));

    const auto sent = visa->commands.size();
    for (const bool changes_state : {false, true}) {
        const auto later = *queue.call([&](EngineQueue::Turn& turn) {
            return turn.run_for(changes_state, [](ZenthoAdapter& a) { return a.identify(); });
        });
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error(), engine_poisoned());
    }
    EXPECT_EQ(visa->commands.size(), sent);
}

TEST_F(EngineTest, RunForHandsBackTheValue) {
    EngineQueue queue(make_engine());
    visa->replies = {"Orlex,RQ5000,SN1,1.0"};
    const auto idn = *queue.call([](EngineQueue::Turn& turn) {
        return turn.run_for(false, [](ZenthoAdapter& a) { return a.identify(); });
    });
    ASSERT_TRUE(idn);
    EXPECT_EQ(*idn, "Orlex,RQ5000,SN1,1.0");
    EXPECT_TRUE(*queue.call([](EngineQueue::Turn& turn) {
        return turn.run_for(true, [](ZenthoAdapter& a) { return a.start_capture(); }).has_value();
    }));
}

// A task that holds its worker until released.
struct Blocker {
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    EngineQueue::Job task() {
        return [this](EngineQueue::Turn&) {
            started.set_value();
            released.wait();
        };
    }
};

TEST(EngineQueue, RunsCallsOneAtATimeInTheOrderTheyCame) {
    EngineQueue queue(idle_engine());
    // Promises, not std::latch: the MinGW build's atomic waits can miss a wake-up.
    std::promise<void> all_ran;
    std::atomic<int> left{50};
    std::vector<int> ran;  // touched by the one worker only
    std::atomic<int> running{0}, most{0};
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(queue.submit(i,
                               [&, i](EngineQueue::Turn&) {
                                   most = std::max(most.load(), ++running);
                                   ran.push_back(i);
                                   --running;
                                   if (--left == 0) all_ran.set_value();
                               }),
                  EngineQueue::Submitted::Queued);
    all_ran.get_future().wait();
    EXPECT_TRUE(queue.close(Clock::now() + 10s));
    std::vector<int> expected(50);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(most, 1);
}

TEST(EngineQueue, HoldsAtMostItsCapAndTakesWaitingCallsOut) {
    EngineQueue queue(idle_engine());
    Blocker running;
    std::atomic<int> ran{0};
    ASSERT_EQ(queue.submit(1, running.task(), 2), EngineQueue::Submitted::Queued);
    running.started.get_future().wait();  // the running call does not count as waiting
    EXPECT_EQ(queue.submit(
                  2, [&](EngineQueue::Turn&) { ran += 2; }, 2),
              EngineQueue::Submitted::Queued);
    EXPECT_EQ(queue.submit(
                  3, [&](EngineQueue::Turn&) { ran += 3; }, 2),
              EngineQueue::Submitted::Queued);
    EXPECT_EQ(queue.submit(
                  4, [&](EngineQueue::Turn&) { ran += 4; }, 2),
              EngineQueue::Submitted::Full);

    EXPECT_TRUE(queue.cancel(2));
    EXPECT_FALSE(queue.cancel(2)) << "already out";
    EXPECT_FALSE(queue.cancel(1)) << "running: it cannot be taken out";
    EXPECT_EQ(queue.submit(
                  5, [&](EngineQueue::Turn&) { ran += 5; }, 2),
              EngineQueue::Submitted::Queued)
        << "room again once a waiting call was taken out";
    running.release.set_value();
    while (ran < 8) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(queue.close(Clock::now() + 10s));
    EXPECT_EQ(ran, 8) << "the cancelled and the refused calls never ran";
    EXPECT_EQ(queue.submit(6, [](EngineQueue::Turn&) {}), EngineQueue::Submitted::Failed)
        << "closed";
}

TEST(EngineQueue, CloseDropsWaitingCallsAndLetsARunningOneGoAtTheDeadline) {
    auto queue = std::make_unique<EngineQueue>(idle_engine());
    Blocker running;
    std::atomic<bool> dropped_ran{false};
    ASSERT_EQ(queue->submit(1, running.task()), EngineQueue::Submitted::Queued);
    running.started.get_future().wait();
    ASSERT_EQ(queue->submit(2, [&](EngineQueue::Turn&) { dropped_ran = true; }),
              EngineQueue::Submitted::Queued);
    EXPECT_FALSE(queue->close(Clock::now() + 50ms)) << "still running at the deadline";
    queue.reset();  // the worker runs on by itself, with the engine
    running.release.set_value();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(dropped_ran);
}

// What a call held is let go once it has run, by the next call's submit or, with none, by the
// idle worker: nothing is kept for good.
TEST(EngineQueue, ACallThatHasRunLetsGoOfWhatItHeld) {
    EngineQueue queue(idle_engine());
    auto held = std::make_shared<int>(0);
    std::promise<void> ran;
    ASSERT_EQ(queue.submit(1, [held, &ran](EngineQueue::Turn&) { ran.set_value(); }),
              EngineQueue::Submitted::Queued);
    ran.get_future().wait();
    for (auto start = Clock::now(); held.use_count() > 1 && Clock::now() - start < 10s;)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_TRUE(queue.close(Clock::now() + 10s));
}

// Another thread queues its call while the first call's start of the worker fails: that call is
// not lost with the failed one. It starts the worker itself and runs.
TEST(EngineQueue, AWorkerThatFailsToStartLosesNoOtherCall) {
    EngineQueue* queue = nullptr;
    std::thread other;
    std::promise<EngineQueue::Submitted> other_submitted;
    std::atomic<int> ran{0};
    int starts = 0;  // under the queue's lock
    EngineQueue failing_once(idle_engine(), [&](std::function<void()> work) {
        if (++starts == 1) {
            other = std::thread([&] {
                other_submitted.set_value(queue->submit(2, [&](EngineQueue::Turn&) { ran += 1; }));
            });
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(work));
    });
    queue = &failing_once;
    EXPECT_EQ(queue->submit(1, [&](EngineQueue::Turn&) { ran += 10; }),
              EngineQueue::Submitted::Failed);
    EXPECT_EQ(other_submitted.get_future().get(), EngineQueue::Submitted::Queued);
    other.join();
    for (auto start = Clock::now(); ran == 0 && Clock::now() - start < 10s;)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(queue->close(Clock::now() + 10s));
    EXPECT_EQ(ran, 1) << "the refused call never ran, the other once";
    EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace zentho::mcp
