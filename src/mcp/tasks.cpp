// The task store: ids, owners, the time outcomes are kept, the bounds on count and bytes.
#include "mcp/tasks.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/platform.hpp"

namespace zentho::mcp {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

milliseconds since(Steady::time_point from, Steady::time_point to) {
    return std::chrono::duration_cast<milliseconds>(to - from);
}

}  // namespace

std::string_view task_status_name(TaskStatus status) {
    switch (status) {
        case TaskStatus::Working:
            return "working";
        case TaskStatus::Completed:
            return "completed";
        case TaskStatus::Failed:
            return "failed";
        case TaskStatus::Cancelled:
            return "cancelled";
    }
    return "working";
}

// The numbers, and why:
// - ttl 5 minutes by default: an outcome is kept that long after the task ends, so a client
//   that lost its connection (a laptop's sleep, a proxy's idle cut, a restarted assistant) has
//   time to come back for it, while a forgotten one does not hold memory for long. A client's
//   own ttl is honoured from 1 s (less would drop an outcome before one poll could fetch it)
//   to 1 hour (longer belongs to a file the client writes, such as export_report's).
// - 1,024 tasks and 64 MiB of outcomes: far more than one engine can run in a ttl (calls run one
//   at a time) and a few of the largest answers (a 4 MiB picture, a full page of rows), while
//   the store of a server left running stays small beside the application it drives.
// - A poll every second: tasks/get never waits for the engine and costs microseconds, and a
//   second is as fast as the capture's state is polled for progress.
// - Pages of 100 tasks in tasks/list.
TaskLimits TaskLimits::standard() {
    return {.default_ttl = 5min,
            .min_ttl = 1s,
            .max_ttl = 1h,
            .max_tasks = 1024,
            .max_result_bytes = std::size_t{64} << 20,
            .poll_interval = 1s,
            .list_page = 100};
}

TaskStore::TaskStore(TaskLimits limits, Now now)
    : limits_(limits),
      now_(std::move(now)),
      wall_start_(std::chrono::system_clock::now()),
      steady_start_(now_()) {}

TaskStore::~TaskStore() {
    timer_.close();
}

TaskView TaskStore::view(const std::string& id, const Entry& entry, Steady::time_point now) const {
    const auto wall = [&](Steady::time_point at) {
        return wall_start_ +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(at - steady_start_);
    };
    TaskView v{
        .id = id,
        .status = entry.status,
        .status_message = {},
        .created = wall(entry.created),
        .updated = wall(entry.updated),
        .ttl = since(entry.created, entry.status == TaskStatus::Working ? now : entry.updated) +
               entry.ttl,
        .poll_interval = limits_.poll_interval,
        .result = entry.result,
        .error = entry.error};
    if (entry.status == TaskStatus::Failed && entry.error) v.status_message = entry.error->message;
    if (entry.status == TaskStatus::Cancelled) v.status_message = "the task was cancelled";
    return v;
}

std::expected<TaskView, McpError> TaskStore::create(std::string owner,
                                                    std::optional<milliseconds> ttl) {
    const milliseconds kept =
        ttl ? std::clamp(*ttl, limits_.min_ttl, limits_.max_ttl) : limits_.default_ttl;
    std::lock_guard lock(mutex_);
    const auto now = now_();
    expire_locked(now);
    if (tasks_.size() >= limits_.max_tasks && !evict_oldest_ended({}))
        return std::unexpected(tasks_busy(tasks_.size()));
    std::optional<std::string> id;
    // 128 random bits do not repeat among a thousand tasks; the look costs nothing.
    while (!id || tasks_.contains(*id))
        if (!(id = platform::random_id()))
            return std::unexpected(
                internal_error("the system's random generator gave no bytes for a task id"));
    auto& entry = tasks_[*id];
    entry = Entry{.owner = std::move(owner),
                  .order = ++created_,
                  .status = TaskStatus::Working,
                  .created = now,
                  .updated = now,
                  .ttl = kept,
                  .result = nullptr,
                  .error = std::nullopt,
                  .waiting = {}};
    return view(*id, entry, now);
}

void TaskStore::forget(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (const auto it = tasks_.find(id); it != tasks_.end()) erase(it);
}

std::optional<TaskView> TaskStore::get(std::string_view owner, std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    expire_locked(now);
    const auto it = tasks_.find(id);
    if (it == tasks_.end() || it->second.owner != owner) return std::nullopt;
    return view(it->first, it->second, now);
}

std::expected<TaskStore::Page, McpError> TaskStore::list(std::string_view owner,
                                                         std::optional<std::string_view> cursor) {
    std::uint64_t after = 0;
    if (cursor) {
        const auto* end = cursor->data() + cursor->size();
        const auto [stop, failed] = std::from_chars(cursor->data(), end, after);
        if (cursor->empty() || failed != std::errc{} || stop != end)
            return std::unexpected(invalid_params_error("invalid params: an unknown cursor"));
    }
    std::lock_guard lock(mutex_);
    const auto now = now_();
    expire_locked(now);
    std::vector<std::pair<std::uint64_t, const Map::value_type*>> mine;
    for (const auto& entry : tasks_)
        if (entry.second.owner == owner && entry.second.order > after)
            mine.emplace_back(entry.second.order, &entry);
    std::ranges::sort(mine, {}, &std::pair<std::uint64_t, const Map::value_type*>::first);
    Page page;
    const std::size_t shown = std::min(mine.size(), limits_.list_page);
    for (std::size_t i = 0; i < shown; ++i)
        page.tasks.push_back(view(mine[i].second->first, mine[i].second->second, now));
    // The cursor is the creation order of the last task shown: the next page starts after it,
    // whichever tasks have gone meanwhile.
    if (shown < mine.size()) page.next_cursor = std::to_string(mine[shown - 1].first);
    return page;
}

bool TaskStore::end(std::string_view id, TaskStatus status,
                    std::shared_ptr<const std::string> result, std::optional<McpError> error,
                    std::string_view owner, TaskView& ended, std::vector<Waiting>& told) {
    const auto now = now_();
    expire_locked(now);
    const auto it = tasks_.find(id);
    if (it == tasks_.end() || (!owner.empty() && it->second.owner != owner)) return false;
    Entry& entry = it->second;
    if (entry.status != TaskStatus::Working) return false;
    entry.status = status;
    entry.updated = now;
    if (result) result_bytes_ += result->size();
    entry.result = std::move(result);
    entry.error = std::move(error);
    told = std::move(entry.waiting);
    entry.waiting.clear();
    ended = view(it->first, entry, now);
    while (result_bytes_ > limits_.max_result_bytes && evict_oldest_ended(id)) {
    }
    expire_after(entry.ttl);
    return true;
}

bool TaskStore::complete(std::string_view id, std::string result) {
    TaskView ended;
    std::vector<Waiting> told;
    {
        std::lock_guard lock(mutex_);
        if (!end(id, TaskStatus::Completed, std::make_shared<const std::string>(std::move(result)),
                 std::nullopt, {}, ended, told))
            return false;
    }
    for (const auto& waiting : told) waiting.waiter(ended);
    return true;
}

bool TaskStore::fail(std::string_view id, McpError error) {
    TaskView ended;
    std::vector<Waiting> told;
    {
        std::lock_guard lock(mutex_);
        if (!end(id, TaskStatus::Failed, nullptr, std::move(error), {}, ended, told)) return false;
    }
    for (const auto& waiting : told) waiting.waiter(ended);
    return true;
}

std::expected<TaskView, McpError> TaskStore::cancel(std::string_view owner, std::string_view id) {
    TaskView ended;
    std::vector<Waiting> told;
    {
        std::lock_guard lock(mutex_);
        const auto now = now_();
        expire_locked(now);
        const auto it = tasks_.find(id);
        if (it == tasks_.end() || it->second.owner != owner) return std::unexpected(unknown_task());
        if (it->second.status != TaskStatus::Working)
            return std::unexpected(task_already_ended(task_status_name(it->second.status)));
        end(id, TaskStatus::Cancelled, nullptr, std::nullopt, owner, ended, told);
    }
    for (const auto& waiting : told) waiting.waiter(ended);
    return ended;
}

bool TaskStore::wait(std::string_view owner, std::string_view id, std::string key,
                     std::shared_ptr<CallSink> sink, Waiter waiter) {
    std::optional<TaskView> ended;
    {
        std::lock_guard lock(mutex_);
        const auto now = now_();
        expire_locked(now);
        const auto it = tasks_.find(id);
        if (it == tasks_.end() || it->second.owner != owner) return false;
        if (it->second.status == TaskStatus::Working)
            it->second.waiting.push_back({std::move(key), std::move(sink), waiter});
        else
            ended = view(it->first, it->second, now);
    }
    if (ended) waiter(*ended);
    return true;
}

void TaskStore::stop_waiting(std::string_view key) {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : tasks_)
        std::erase_if(entry.waiting, [&](const Waiting& w) { return w.key == key; });
}

std::vector<std::shared_ptr<CallSink>> TaskStore::listeners(std::string_view id) {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<CallSink>> sinks;
    if (const auto it = tasks_.find(id); it != tasks_.end())
        for (const auto& waiting : it->second.waiting)
            if (std::ranges::find(sinks, waiting.sink) == sinks.end())
                sinks.push_back(waiting.sink);
    return sinks;
}

std::vector<std::string> TaskStore::working() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, entry] : tasks_)
        if (entry.status == TaskStatus::Working) ids.push_back(id);
    return ids;
}

void TaskStore::expire() {
    std::lock_guard lock(mutex_);
    expire_locked(now_());
}

std::size_t TaskStore::size() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

std::size_t TaskStore::result_bytes() {
    std::lock_guard lock(mutex_);
    return result_bytes_;
}

// A task that runs never expires: its outcome is kept for the whole ttl after it ends.
void TaskStore::expire_locked(Steady::time_point now) {
    std::erase_if(tasks_, [&](const Map::value_type& task) {
        const Entry& entry = task.second;
        const bool gone = entry.status != TaskStatus::Working && now >= entry.updated + entry.ttl;
        if (gone && entry.result) result_bytes_ -= entry.result->size();
        return gone;
    });
}

bool TaskStore::evict_oldest_ended(std::string_view keep) {
    auto oldest = tasks_.end();
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it)
        if (it->second.status != TaskStatus::Working && it->first != keep &&
            (oldest == tasks_.end() || it->second.order < oldest->second.order))
            oldest = it;
    if (oldest == tasks_.end()) return false;
    erase(oldest);
    return true;
}

void TaskStore::erase(Map::iterator it) {
    if (it->second.result) result_bytes_ -= it->second.result->size();
    tasks_.erase(it);
}

// The timer runs on the real clock; the delay is measured on the store's, so a test's clock that
// stands still never makes the timer fire again and again.
void TaskStore::expire_after(Steady::duration delay) {
    const auto when = Steady::now() + delay;
    if (wake_ && *wake_ <= when) return;
    wake_ = when;
    timer_.at(when, [this] { woken(); });
}

void TaskStore::woken() {
    std::lock_guard lock(mutex_);
    wake_.reset();
    const auto now = now_();
    expire_locked(now);
    std::optional<Steady::duration> next;
    for (const auto& [id, entry] : tasks_)
        if (entry.status != TaskStatus::Working) {
            const Steady::duration left = entry.updated + entry.ttl - now;
            next = std::min(next.value_or(left), left);
        }
    if (next) expire_after(*next);
}

}  // namespace zentho::mcp
