// Session: opening, sending with retries, polling to a deadline, reading replies.
#include "core/session.hpp"

#include <gtest/gtest.h>

#include "fake_visa.hpp"

using namespace std::chrono_literals;

namespace zentho {
namespace {

using test::FakeVisa;
using test::ManualClock;
using test::Step;

// Each test scripts what the library answers through the shared fake and then reads back the calls
// it recorded, while the session owns only thin wrappers around the fake and the clock. Waiting
// goes through the manual clock, so a timeout of seconds costs no real time. Changes to config
// belong before the session is opened.
class SessionTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeVisa> visa = std::make_shared<FakeVisa>();
    ManualClock manual_clock;
    ManualClock* clock = &manual_clock;
    SessionConfig config = SessionConfig::standard(30s);

    Result<Session> open(std::int32_t app_type = 0) {
        return Session::open_with(std::make_unique<SharedVisaApi>(visa),
                                  std::make_unique<test::ClockRef>(manual_clock), app_type, config);
    }

    // Forgets the calls made while opening, so the counts a test checks afterwards cover only its
    // own commands.
    Session opened() {
        auto session = open();
        EXPECT_TRUE(session.has_value());
        visa->calls.clear();
        return std::move(*session);
    }
};

TEST_F(SessionTest, OpensAndClosesOnce) {
    {
        // The inner scope ends both the moved-from session and the one that took over from it.
        // Only the latter may close the connection, hence a count of one rather than two.
        auto session = open(3);
        ASSERT_TRUE(session);
        EXPECT_EQ(visa->calls, (std::vector<std::string>{"select_app_type 3", "open_rm"}));
        Session moved = std::move(*session);
        EXPECT_EQ(moved.app_type(), 3);
    }
    EXPECT_EQ(visa->count("close_rm"), 1u);
}

TEST_F(SessionTest, OpeningWaitsForTheLibraryToBecomeReady) {
    // Two answers of not ready cost two waits of 10 ms, and the third attempt goes through.
    visa->select_steps = {{0, 9999}, {0, 9999}};
    EXPECT_TRUE(open());
    EXPECT_EQ(clock->sleeps, (std::vector<std::chrono::nanoseconds>{10ms, 10ms}));

    visa = std::make_shared<FakeVisa>();
    // Assigning over the clock sets its time and its recorded sleeps back to the start while the
    // pointer to it stays valid.
    manual_clock = ManualClock{};
    // A default answer never runs out, so this library stays not ready and opening gives up after
    // five seconds of manual time. Nothing was opened by then, so nothing may be closed.
    visa->select_default = {0, 9999};
    auto session = open();
    ASSERT_FALSE(session);
    ASSERT_TRUE(session.error().is<Error::Busy>());
    EXPECT_EQ(session.error().as<Error::Busy>()->status, StatusName::DllNotReady);
    EXPECT_EQ(session.error().message(), "the application is busy; retry the command");
    EXPECT_EQ(clock->now, 5s);
    EXPECT_EQ(visa->count("close_rm"), 0u);
}

TEST_F(SessionTest, OpeningFailuresFollowTheConnectRules) {
    // The same code reads differently by the call that gave it. Code 2 from opening means no
    // server is running, and the application type picks the server named in the message; code 2
    // from selecting the type is a refusal without a reason.
    const struct {
        bool in_select;
        std::int32_t code;
        std::int32_t app_type;
        const char* message;
    } cases[] = {
        {false, 2, 3, "the application is not running (no Orlex_GYC server)"},
        {false, 2, 101, "the application is not running (no Orlex_FU8K server)"},
        {false, 2, 0, "the application is not running (no Orlex_RQ5K server)"},
        {false, 3, 0, "could not connect to the running application: FailedToConnect"},
        {false, 1004, 0, "the application is busy; retry the command"},
        {true, 2, 0, "the application refused the command without giving a reason"},
        {true, 11, 0, "command failed: SelAppTypeInvalid"},
    };
    for (const auto& c : cases) {
        // A fresh fake for each case keeps the failing default of the last one from reaching the
        // next.
        visa = std::make_shared<FakeVisa>();
        (c.in_select ? visa->select_default : visa->open_default) = {0, c.code};
        auto session = open(c.app_type);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().message(), c.message);
        EXPECT_EQ(visa->count("close_rm"), 0u);
    }
}

TEST_F(SessionTest, InteriorNulSendsNothing) {
    Session session = opened();
    // The explicit length of 7 carries the five characters of the query, the NUL and the x. Built
    // from the literal alone, the view would stop at the NUL and the command would look valid.
    auto reply = session.command(std::string_view("*IDN?\0x", 7));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().is<Error::InteriorNul>());
    EXPECT_EQ(visa->count("write"), 0u);
}

TEST_F(SessionTest, WriteRetriesOnlyWhileTheLibraryCannotCommunicate) {
    Session session = opened();
    // Code 1004 is reported as busy just as code 6 is, yet it is not tried again: one write, no
    // sleep.
    visa->write_steps = {{0, 1004}};
    auto busy = session.command("X");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().as<Error::Busy>()->status, StatusName::SwBusy);
    EXPECT_EQ(visa->count("write"), 1u);
    EXPECT_TRUE(clock->sleeps.empty());

    visa->calls.clear();
    // Code 6 on every attempt uses up the standard four writes, with three waits between them that
    // grow fourfold. No write was accepted, so the count of sent commands stays at zero.
    visa->write_default = {0, 6};
    auto lost = session.command("X");
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().as<Error::Busy>()->status, StatusName::FailedToCommunicate);
    EXPECT_EQ(visa->count("write"), 4u);
    EXPECT_EQ(clock->sleeps, (std::vector<std::chrono::nanoseconds>{250us, 1ms, 4ms}));
    EXPECT_EQ(session.commands_sent(), 0u);
}

// Only a write the library refused leaves the application untouched; the error says so, and
// the count of sent commands moves only with an accepted write.
TEST_F(SessionTest, AFailureTellsWhetherTheCommandWasSent) {
    // Failures at the write leave the command unsent and the count at 0. Once the write is
    // accepted the count is 1, whether the command then fails while running or while its reply is
    // read.
    const struct {
        const char* name;
        std::deque<Step> write_steps, result_steps, read_steps;
        const char* message;
        bool unsent;
        std::uint64_t sent;
    } cases[] = {
        {"lost at the write", {{0, 5}}, {}, {}, "command failed: ConnectionLost", true, 0},
        {"closed at the write", {{0, 4}}, {}, {}, "command failed: ConnectionNotValid", true, 0},
        {"unnamed code at the write", {{0, -3}}, {}, {}, "command failed: Other(-3)", true, 0},
        {"lost while running", {}, {{2, 5}}, {}, "command failed: ConnectionLost", false, 1},
        {"lost while reading", {}, {{1}}, {{0, 5}}, "command failed: ConnectionLost", false, 1},
        {"no state while running", {}, {{4}}, {}, "command failed: Other(4)", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session = opened();
        // The fake outlives each case, so all three queues are assigned every time; an empty one
        // replaces whatever the last case left.
        visa->write_steps = c.write_steps;
        visa->result_steps = c.result_steps;
        visa->read_steps = c.read_steps;
        auto reply = session.command("X");
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), c.message);
        ASSERT_TRUE(reply.error().is<Error::Command>());
        EXPECT_EQ(reply.error().as<Error::Command>()->unsent, c.unsent);
        EXPECT_EQ(session.commands_sent(), c.sent);
    }
}

TEST_F(SessionTest, ZeroWriteAttemptsSendsOnce) {
    // Zero attempts still means one write. Code 6 would be retried if any attempts remained, so
    // the single write shows that none did.
    config.write_attempts = 0;
    Session session = opened();
    visa->write_default = {0, 6};
    EXPECT_FALSE(session.command("X"));
    EXPECT_EQ(visa->count("write"), 1u);
}

TEST_F(SessionTest, WriteSucceedsAfterARetry) {
    Session session = opened();
    // Two refusals and then an accepted write make three calls but one sent command, since only
    // acceptance counts.
    visa->write_steps = {{0, 6}, {0, 6}};
    visa->result_default = {0};
    ASSERT_TRUE(session.command("X"));
    EXPECT_EQ(visa->count("write"), 3u);
    EXPECT_EQ(clock->sleeps, (std::vector<std::chrono::nanoseconds>{250us, 1ms}));
    EXPECT_EQ(session.commands_sent(), 1u);
}

TEST_F(SessionTest, CommandResults) {
    Session session = opened();
    // State 0 is done without a reply: the command succeeds and holds no text, which differs from
    // an empty reply.
    visa->result_steps = {{0}};
    auto none = session.command("A");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    visa->result_steps = {{7}};
    auto odd = session.command("A");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(), "command failed: Other(7)");

    // Here 4 is a command state, not a status code, so it prints as Other(4) and not as
    // ConnectionNotValid.
    visa->result_steps = {{4}};
    EXPECT_EQ(session.command("A").error().message(), "command failed: Other(4)");

    // State 2 is a failed command, and the second number is the status that says why. That status
    // chooses the kind of error.
    visa->result_steps = {{2, 1005}};
    EXPECT_EQ(session.command("A").error().message(), "command needs the LA page to be open first");
    visa->result_steps = {{2, 2}};
    EXPECT_TRUE(session.command("A").error().is<Error::UnspecifiedFailure>());
    visa->result_steps = {{2, 1003}};
    EXPECT_TRUE(session.command("A").error().is<Error::PageLimitReached>());
}

TEST_F(SessionTest, CommandErrorTable) {
    // Several codes share the busy message, and the page codes name the page that must be open.
    // The rest fall through to the printed status, even 0, which still makes an error here.
    const struct {
        std::int32_t code;
        const char* message;
    } cases[] = {
        {6, "the application is busy; retry the command"},
        {12, "the application is busy; retry the command"},
        {1004, "the application is busy; retry the command"},
        {1037, "the application is busy; retry the command"},
        {1024, "the application is busy; retry the command"},
        {9999, "the application is busy; retry the command"},
        {1003, "the application is holding its maximum number of pages; close one first"},
        {1002, "command needs the any page to be open first"},
        {1005, "command needs the LA page to be open first"},
        {1006, "command needs the PA page to be open first"},
        {1034, "command needs the PX page to be open first"},
        {2, "the application refused the command without giving a reason"},
        {0, "command failed: NoError"},
        {3, "command failed: FailedToConnect"},
        {4, "command failed: ConnectionNotValid"},
        {-3, "command failed: Other(-3)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(command_error(Status::from_code(c.code)).message(), c.message) << c.code;
}

TEST_F(SessionTest, PollsByYieldingThenSleepingWithGrowingIntervals) {
    Session session = opened();
    // The first 64 polls that find the command running only spin. The next eight sleep, doubling
    // from 250us up to 8ms, where the following step would be 16ms but is held at 10ms.
    visa->result_steps.assign(64 + 8, Step{3});
    visa->result_steps.push_back({0});
    ASSERT_TRUE(session.command("A"));
    EXPECT_EQ(clock->spins, 64u);
    EXPECT_EQ(clock->sleeps, (std::vector<std::chrono::nanoseconds>{250us, 500us, 1ms, 2ms, 4ms,
                                                                    8ms, 10ms, 10ms}));
}

TEST_F(SessionTest, TimeoutResetsTheConnectionAndKeepsTheSession) {
    config.command_timeout = 1s;
    // Without spinning, each further poll follows a sleep, and the sleeps are what carry the
    // manual clock to the deadline.
    config.spin_polls = 0;
    Session session = opened();
    visa->result_default = {3};
    auto timed_out = session.command("SLOW");
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "command did not finish within 1s");
    // The size is checked first because the next line indexes two from the end. The order matters
    // too: the old connection is closed before the new one is opened.
    ASSERT_GE(visa->calls.size(), 2u);
    EXPECT_EQ(visa->calls[visa->calls.size() - 2], "close_rm");
    EXPECT_EQ(visa->calls.back(), "open_rm");
    EXPECT_GE(clock->now, 1s);

    // The same session object must work again after the reset, without being reopened by its
    // caller.
    visa->result_default = {1};
    visa->replies = {"ok"};
    auto next = session.command("A");
    ASSERT_TRUE(next);
    EXPECT_EQ(**next, "ok");
}

TEST_F(SessionTest, ZeroTimeoutFailsAtTheFirstStillRunningPoll) {
    config.command_timeout = 0s;
    Session session = opened();
    // Even with no time allowed the state is polled once, so a command already finished at that
    // poll could still succeed.
    visa->result_steps = {{3}};
    EXPECT_EQ(session.command("A").error().message(), "command did not finish within 0ns");
    EXPECT_EQ(visa->count("get_command_result"), 1u);
}

TEST_F(SessionTest, FinishingAfterTheDeadlineIsNotATimeout) {
    config.command_timeout = 10ms;
    config.spin_polls = 0;
    Session session = opened();
    // Sleeps of 250us, 500us, 1ms, 2ms, 4ms, 8ms pass the deadline; the next poll says done.
    visa->result_steps.assign(6, Step{3});
    // The first five sleeps add up to 7.75ms, inside the deadline, and the sixth brings the clock
    // to 15.75ms. The poll after it must still count before the time is judged.
    visa->result_steps.push_back({0});
    EXPECT_TRUE(session.command("A"));
    EXPECT_GT(clock->now, 10ms);
}

TEST_F(SessionTest, UnrepresentableDeadlineMeansNoDeadline) {
    config.command_timeout = std::chrono::nanoseconds::max();
    Session session = opened();
    // With the clock at zero the largest timeout would still fit. An hour in, adding it would
    // overflow, and a wrapped deadline would lie in the past and fail the command at once.
    clock->now = 1h;
    visa->result_steps.assign(200, Step{3});
    visa->result_steps.push_back({0});
    EXPECT_TRUE(session.command("A"));
}

TEST_F(SessionTest, ReplyBufferGrowsUntilTheReplyFits) {
    Session session = opened();
    // 5000 bytes do not fit the first buffer of 4096, so the reply is read again with 8192. The
    // command itself is written once, because sending it again would run it twice.
    visa->replies = {std::string(5000, 'r')};
    auto reply = session.command("BIG");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)->size(), 5000u);
    EXPECT_EQ(visa->count("write"), 1u);
    EXPECT_EQ(visa->count("read 4096"), 1u);
    EXPECT_EQ(visa->count("read 8192"), 1u);
}

TEST_F(SessionTest, ReplyTooLargeForTheLargestBuffer) {
    // Buffers of 4096, 8192 and 16384 are each tried against 20000 bytes, which makes three reads
    // before the error is handed on.
    config.read_buffer_max = 16384;
    Session session = opened();
    visa->replies = {std::string(20000, 'r')};
    auto reply = session.command("BIG");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "command failed: DataBufferTooSmall");
    EXPECT_EQ(visa->count("read"), 3u);
}

TEST_F(SessionTest, ReadOutcomes) {
    Session session = opened();
    // A read of no bytes gives a reply that is present and empty, unlike a command that finishes
    // without one.
    visa->read_steps = {{0, 0}};
    auto empty = session.command("A");
    ASSERT_TRUE(empty && empty->has_value());
    EXPECT_EQ(**empty, "");

    visa->replies = {std::string(4096, 'a')};
    // The library claims 10000 bytes for a buffer of 4096. The length is held to the buffer, as
    // trusting the claim would read past its end.
    visa->read_steps = {{10000}};
    auto whole = session.command("A");
    ASSERT_TRUE(whole);
    EXPECT_EQ((*whole)->size(), 4096u);

    // A negative count is a failed read, and the status beside it gives the reason.
    visa->read_steps = {{-1, 5}};
    EXPECT_EQ(session.command("A").error().message(), "command failed: ConnectionLost");

    // Line endings belong to the reply and are not trimmed.
    visa->replies = {"line\r\n"};
    EXPECT_EQ(**session.command("A"), "line\r\n");

    // The first three bytes are valid, so the message points at index 3. The error keeps the raw
    // bytes for the caller.
    visa->replies = {"ok \xff"};
    auto bad = session.command("A");
    ASSERT_FALSE(bad);
    ASSERT_TRUE(bad.error().is<Error::NotUtf8>());
    EXPECT_EQ(bad.error().as<Error::NotUtf8>()->bytes, "ok \xff");
    EXPECT_EQ(bad.error().message(),
              "the response is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3");
}

}  // namespace
}  // namespace zentho
