// The task store on a hand-driven clock: ids, the ttl kept and when a task goes, the bounds on
// count and bytes and which task they drop, a store full of running tasks, owners kept apart,
// cancellation, the waiters of tasks/result, and listing by pages.
#include "mcp/tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace std::chrono_literals;

namespace zentho::mcp {
namespace {

using Steady = std::chrono::steady_clock;

// Runs a TaskStore on a clock that moves only when a test adds to `now`, so expiry can be checked
// to the millisecond without sleeping. A test first adjusts `limits` where it needs small bounds,
// then passes them to store(), and drives the store it gets back directly. Limits are handed over
// by value, so a change made after store() has no effect on that store.
class TaskStoreTest : public ::testing::Test {
  protected:
    Steady::time_point now = Steady::now();
    TaskLimits limits = TaskLimits::standard();

    // The clock lambda reads `now` through `this`, so later changes to it reach the store; the
    // store must therefore not outlive the fixture.
    std::unique_ptr<TaskStore> store(TaskLimits with) {
        return std::make_unique<TaskStore>(with, [this] { return now; });
    }
    // A refused creation is recorded as a failure here and gives an empty id, so the test goes on;
    // ASSERT_ macros cannot be used in a function that returns a value.
    static std::string id_of(const std::expected<TaskView, McpError>& made) {
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
        return made ? made->id : std::string();
    }
};

TEST_F(TaskStoreTest, IdsAre128RandomBitsInLowercaseHex) {
    auto tasks = store(limits);
    std::set<std::string> seen;
    // None of these tasks ends, so the standard limits must have room for 200 running ones.
    for (int i = 0; i < 200; ++i) {
        const std::string id = id_of(tasks->create("a", std::nullopt));
        // 32 hex digits of 4 bits each make the 128 bits.
        ASSERT_EQ(id.size(), 32u);
        EXPECT_TRUE(std::ranges::all_of(id, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST_F(TaskStoreTest, TheTtlAskedForIsClampedAndCountsFromTheEnd) {
    auto tasks = store(limits);
    const struct {
        std::optional<std::chrono::milliseconds> asked;
        // These values follow TaskLimits::standard(): 5 minutes when nothing is asked, otherwise
        // the request held between 1 second and 1 hour, so 90s passes unchanged.
        std::chrono::milliseconds kept;
    } cases[] = {{std::nullopt, 5min}, {0ms, 1s}, {999ms, 1s}, {90s, 90s}, {2h, 1h}};
    for (const auto& [asked, kept] : cases) {
        const auto made = tasks->create("a", asked);
        ASSERT_TRUE(made);
        EXPECT_EQ(made->ttl, kept) << (asked ? asked->count() : -1);
        EXPECT_EQ(made->poll_interval, 1s);
        EXPECT_EQ(made->status, TaskStatus::Working);
    }

    // A task that runs past its ttl is kept, and so is its outcome for a whole ttl after it.
    const std::string id = id_of(tasks->create("a", 10s));
    now += 25s;
    ASSERT_TRUE(tasks->get("a", id));
    // The ttl reported counts from creation: 25s of running plus the 10s asked for.
    EXPECT_EQ(tasks->get("a", id)->ttl, 35s) << "the time so far and the whole ttl after it";
    ASSERT_TRUE(tasks->complete(id, R"({"content":[]})"));
    // The task ended at 25s and is due to go at 35s; this stops at 34.999s.
    now += 9999ms;
    const auto kept = tasks->get("a", id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, TaskStatus::Completed);
    EXPECT_EQ(*kept->result, R"({"content":[]})");
    // Ending the task fixes the figure at 25s + 10s, so it no longer grows with the clock.
    EXPECT_EQ(kept->ttl, 35s);
    EXPECT_EQ(kept->updated - kept->created, 25s);
    // At exactly 35s the task is already gone: the last instant is not included.
    now += 1ms;
    EXPECT_FALSE(tasks->get("a", id));
    EXPECT_EQ(tasks->result_bytes(), 0u);
}

TEST_F(TaskStoreTest, PastTheCountTheOldestEndedTaskGoesAndRunningOnesAreNeverDropped) {
    limits.max_tasks = 3;
    auto tasks = store(limits);
    const std::string first = id_of(tasks->create("a", std::nullopt));
    const std::string second = id_of(tasks->create("a", std::nullopt));
    const std::string third = id_of(tasks->create("a", std::nullopt));
    // All three places are held by running tasks, so there is nothing to drop and the creation is
    // refused as retryable.
    const auto busy = tasks->create("a", std::nullopt);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().data->at("kind"), "busy");
    EXPECT_EQ(busy.error().data->at("retryable"), true);

    // The third task ends before the second, yet the second is dropped below: age goes by
    // creation, not by the order of ending. A failed task counts as ended just as a completed one
    // does.
    ASSERT_TRUE(tasks->complete(third, "{}"));
    ASSERT_TRUE(tasks->fail(second, invalid_params_error("no")));
    const std::string fourth = id_of(tasks->create("a", std::nullopt));
    EXPECT_FALSE(tasks->get("a", second)) << "the oldest of the ended tasks went";
    EXPECT_TRUE(tasks->get("a", third));
    EXPECT_TRUE(tasks->get("a", first)) << "a running task is never dropped";
    EXPECT_EQ(tasks->size(), 3u);
}

TEST_F(TaskStoreTest, PastTheByteLimitOlderOutcomesGoButNeverTheOneJustKept) {
    limits.max_result_bytes = 100;
    auto tasks = store(limits);
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(id_of(tasks->create("a", std::nullopt)));
    ASSERT_TRUE(tasks->complete(ids[0], std::string(40, 'x')));
    ASSERT_TRUE(tasks->complete(ids[1], std::string(40, 'y')));
    // The third outcome brings the total to 120 bytes, over 100; dropping the oldest task, outcome
    // and all, leaves 80.
    ASSERT_TRUE(tasks->complete(ids[2], std::string(40, 'z')));
    EXPECT_FALSE(tasks->get("a", ids[0]));
    EXPECT_TRUE(tasks->get("a", ids[1]));
    EXPECT_EQ(tasks->result_bytes(), 80u);
    // One outcome larger than the whole limit is still kept, alone.
    ASSERT_TRUE(tasks->complete(ids[3], std::string(150, 'w')));
    // 80 + 150 is 230 bytes; both older tasks go, and the 150 left stay although still over the
    // limit.
    EXPECT_EQ(tasks->size(), 1u);
    EXPECT_EQ(tasks->get("a", ids[3])->result->size(), 150u);
}

TEST_F(TaskStoreTest, AnotherOwnersTaskIsNotFound) {
    auto tasks = store(limits);
    const std::string id = id_of(tasks->create("a", std::nullopt));
    EXPECT_FALSE(tasks->get("b", id));
    // A refused wait must not call its callback either, which would fail the test.
    EXPECT_FALSE(tasks->wait("b", id, "k", nullptr, [](const TaskView&) { FAIL(); }));
    EXPECT_TRUE(tasks->list("b", std::nullopt)->tasks.empty());
    const auto foreign = tasks->cancel("b", id);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), unknown_task()) << "the same answer as for an id never made";
    EXPECT_EQ(tasks->cancel("a", "0123456789abcdef0123456789abcdef").error(), unknown_task());
    // The other owner's refused cancel has left the task running.
    EXPECT_EQ(tasks->get("a", id)->status, TaskStatus::Working);
}

TEST_F(TaskStoreTest, ACancelledTaskStaysCancelledAndAnEndedOneCannotBeCancelled) {
    auto tasks = store(limits);
    const std::string running = id_of(tasks->create("a", std::nullopt));
    const std::string done = id_of(tasks->create("a", std::nullopt));
    ASSERT_TRUE(tasks->complete(done, "{}"));

    const auto cancelled = tasks->cancel("a", running);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, TaskStatus::Cancelled);
    EXPECT_FALSE(tasks->complete(running, "{}")) << "the call ending later changes nothing";
    EXPECT_EQ(tasks->get("a", running)->status, TaskStatus::Cancelled);
    // Both kinds of ended task, cancelled and completed, refuse a cancel.
    for (const auto& id : {running, done}) {
        const auto again = tasks->cancel("a", id);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, kInvalidParams);
    }
    EXPECT_EQ(tasks->working(), std::vector<std::string>{});
}

TEST_F(TaskStoreTest, WaitersAreToldOnceWhenTheTaskEnds) {
    auto tasks = store(limits);
    const std::string id = id_of(tasks->create("a", std::nullopt));
    std::vector<std::string> told;
    // The name is copied into the callback, since the parameter is gone by the time the store
    // calls it; `told` outlives the calls and is held by reference.
    const auto waiter = [&](std::string name) {
        return [&told, name](const TaskView& task) {
            told.push_back(name + ":" + std::string(task_status_name(task.status)));
        };
    };
    ASSERT_TRUE(tasks->wait("a", id, "k1", nullptr, waiter("one")));
    ASSERT_TRUE(tasks->wait("a", id, "k2", nullptr, waiter("two")));
    // Waiters are removed by their key, so only "one" hears of the end.
    tasks->stop_waiting("k2");
    EXPECT_TRUE(told.empty());
    ASSERT_TRUE(tasks->fail(id, internal_error("broke")));
    // Read straight after fail() with no lock or wait: the waiters are called before it returns.
    EXPECT_EQ(told, std::vector<std::string>{"one:failed"});
    EXPECT_EQ(tasks->get("a", id)->status_message, "broke");
    ASSERT_TRUE(tasks->wait("a", id, "k3", nullptr, waiter("late")));
    EXPECT_EQ(told.back(), "late:failed") << "a task that has ended is told at once";
}

TEST_F(TaskStoreTest, ListingGoesByPagesOldestFirst) {
    limits.list_page = 2;
    auto tasks = store(limits);
    std::vector<std::string> mine;
    for (int i = 0; i < 5; ++i) {
        mine.push_back(id_of(tasks->create("a", std::nullopt)));
        // Another owner's tasks lie between these. If they counted towards a page, the ten tasks
        // would fill five pages instead of three.
        tasks->create("b", std::nullopt);
    }
    // An ended task keeps its place in the listing. The clock stands still here, so creation times
    // alone cannot give the order.
    ASSERT_TRUE(tasks->complete(mine[2], "{}"));
    std::vector<std::string> listed;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
        const auto page = tasks->list("a", cursor);
        ASSERT_TRUE(page);
        for (const auto& task : page->tasks) listed.push_back(task.id);
        cursor = page->next_cursor;
        // The bound on pages ends the loop even if the cursors never run out.
        ++pages;
    } while (cursor && pages < 10);
    EXPECT_EQ(listed, mine);
    // Five tasks at two a page: 2, 2 and 1, the last without a cursor.
    EXPECT_EQ(pages, 3);
    // A cursor must be valid as a whole: "1x" is refused although it starts with a digit.
    for (const std::string bad : {"", "x", "-1", "1x"})
        EXPECT_EQ(tasks->list("a", bad).error().code, kInvalidParams) << bad;
}

}  // namespace
}  // namespace zentho::mcp
