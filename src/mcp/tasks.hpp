// TaskStore: the MCP tasks of every caller of the server, from their creation to the end of
// the time their outcome is kept. A task is its owner's alone: every look-up names the owner,
// and another owner's task is not found. The store knows no era and no wire format; it keeps
// each outcome as the text to send (a result's compact JSON) or as the error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/calls.hpp"
#include "mcp/mcp_error.hpp"
#include "mcp/timer.hpp"

namespace zentho::mcp {

enum class TaskStatus : std::uint8_t { Working, Completed, Failed, Cancelled };

// The status as MCP names it: "working", "completed", "failed", "cancelled".
std::string_view task_status_name(TaskStatus status);

// How long outcomes are kept and how many; the defaults and why they were chosen are in
// tasks.cpp.
struct TaskLimits {
    std::chrono::milliseconds default_ttl;
    std::chrono::milliseconds min_ttl;
    std::chrono::milliseconds max_ttl;
    std::size_t max_tasks;
    std::size_t max_result_bytes;
    std::chrono::milliseconds poll_interval;
    std::size_t list_page;

    static TaskLimits standard();
};

// One task as the methods that show it need it.
struct TaskView {
    std::string id;  // 32 lowercase hex digits: 128 bits from the system's generator
    TaskStatus status = TaskStatus::Working;
    std::string status_message;  // empty for none
    std::chrono::system_clock::time_point created;
    std::chrono::system_clock::time_point updated;
    // From creation until the task may be dropped. While it runs that moment is not known yet,
    // so it is the time so far and the whole ttl after it; once ended, the ttl after the end.
    std::chrono::milliseconds ttl{0};
    std::chrono::milliseconds poll_interval{0};
    std::shared_ptr<const std::string> result;  // Completed: the result as compact JSON
    std::optional<McpError> error;              // Failed: the error the call ended with

    bool ended() const { return status != TaskStatus::Working; }
};

// The tasks of all callers. Its mutex is taken after every other but the timer's: waiters and
// progress sinks run outside it, so any thread may call any method.
class TaskStore {
  public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    // Told once the task ends (at once when it has ended), with how it ended.
    using Waiter = std::function<void(const TaskView&)>;

    explicit TaskStore(TaskLimits limits = TaskLimits::standard(),
                       Now now = std::chrono::steady_clock::now);
    TaskStore(const TaskStore&) = delete;
    TaskStore& operator=(const TaskStore&) = delete;
    ~TaskStore();  // stops expiring tasks

    const TaskLimits& limits() const { return limits_; }

    // A new working task of `owner`, kept for `ttl` (the default when none, else clamped to the
    // limits). When as many tasks are kept as may be, the oldest ended one goes; when none has
    // ended, the new one is refused as busy. An id the system's generator cannot give is an
    // internal error, never a weaker id.
    std::expected<TaskView, McpError> create(std::string owner,
                                             std::optional<std::chrono::milliseconds> ttl);
    // Drops a task the caller never handed out (a call that ended before it became one).
    void forget(std::string_view id);

    // The owner's task, while it is kept.
    std::optional<TaskView> get(std::string_view owner, std::string_view id);

    struct Page {
        std::vector<TaskView> tasks;
        std::optional<std::string> next_cursor;
    };
    // The owner's tasks, oldest first, from after the cursor on (an opaque text from an earlier
    // page); a cursor this store never gave is an invalid parameter.
    std::expected<Page, McpError> list(std::string_view owner,
                                       std::optional<std::string_view> cursor);

    // Ends a working task with the call's result (compact JSON) or its error, and tells its
    // waiters. False when it had ended already (cancelled) or is gone. Past the byte limit, the
    // oldest other ended tasks go.
    bool complete(std::string_view id, std::string result);
    bool fail(std::string_view id, McpError error);
    // Ends the owner's working task as cancelled and tells its waiters: the task as it is now,
    // unknown_task, or task_already_ended for one that ended before.
    std::expected<TaskView, McpError> cancel(std::string_view owner, std::string_view id);

    // Registers `waiter` under `key` (unique among the requests in flight) until the owner's
    // task ends; `sink` hears the task's progress meanwhile. Told at once when the task has
    // ended. False when the owner has no such task.
    bool wait(std::string_view owner, std::string_view id, std::string key,
              std::shared_ptr<CallSink> sink, Waiter waiter);
    // The request under `key` stopped waiting (cancelled, or its client went away).
    void stop_waiting(std::string_view key);
    // The sinks of the requests waiting for the task: where its progress can go now.
    std::vector<std::shared_ptr<CallSink>> listeners(std::string_view id);

    // The ids of the tasks still working.
    std::vector<std::string> working();
    // Drops the tasks whose time is up; also done on every look and by a timer.
    void expire();
    std::size_t size();
    std::size_t result_bytes();

  private:
    struct Waiting {
        std::string key;
        std::shared_ptr<CallSink> sink;
        Waiter waiter;
    };
    struct Entry {
        std::string owner;
        std::uint64_t order = 0;  // creation order, also the list cursor
        TaskStatus status = TaskStatus::Working;
        std::chrono::steady_clock::time_point created;
        std::chrono::steady_clock::time_point updated;
        std::chrono::milliseconds ttl{0};
        std::shared_ptr<const std::string> result;
        std::optional<McpError> error;
        std::vector<Waiting> waiting;
    };
    using Map = std::map<std::string, Entry, std::less<>>;

    // With the mutex held.
    TaskView view(const std::string& id, const Entry& entry,
                  std::chrono::steady_clock::time_point now) const;
    void expire_locked(std::chrono::steady_clock::time_point now);
    // Drops the oldest ended task other than `keep`; false when there is none.
    bool evict_oldest_ended(std::string_view keep);
    void erase(Map::iterator it);
    // Ends the task as `status`; its waiters are moved to `told`.
    bool end(std::string_view id, TaskStatus status, std::shared_ptr<const std::string> result,
             std::optional<McpError> error, std::string_view owner, TaskView& ended,
             std::vector<Waiting>& told);
    // Asks the timer to expire tasks after the delay, unless an earlier wake-up comes by then.
    void expire_after(std::chrono::steady_clock::duration delay);
    // The timer's call: expires what is due and waits for the next end of life.
    void woken();

    const TaskLimits limits_;
    const Now now_;
    // Wall time for the timestamps, taken as an offset from `now_`, so tests that drive the
    // steady clock see both move together.
    const std::chrono::system_clock::time_point wall_start_;
    const std::chrono::steady_clock::time_point steady_start_;
    std::mutex mutex_;
    Map tasks_;
    std::uint64_t created_ = 0;
    std::size_t result_bytes_ = 0;
    std::optional<std::chrono::steady_clock::time_point> wake_;  // on the real clock
    Timer timer_;
};

}  // namespace zentho::mcp
