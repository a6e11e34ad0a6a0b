// Tool calls in flight: their end, their progress and the heartbeat.
#include "mcp/calls.hpp"

#include <algorithm>
#include <system_error>

#include "mcp/jsonrpc.hpp"

namespace zentho::mcp {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Tracks calls in flight, lets each end at most once and sends its progress. A call enters through
// Calls::add and leaves through deliver or cancel; whichever sets ended_ first under the call's
// mutex wins, and the sink hears of the end after that mutex is released. Progress comes from
// Call::report and from the thread running beat, and both paths meet in Call::send. That thread
// holds the registry's mutex while it takes a call's, so code holding a call's mutex must not
// enter Calls.
constexpr auto kMinProgressGap = 100ms;  // at most ten notifications a second per call
// Once a percentage has been reported, later updates that bring none move this little.
constexpr double kProgressNudge = 1.0 / 64;

constexpr std::string_view kWaitingForEngine = "waiting for the engine: busy with another call";
constexpr std::string_view kRunning = "waiting for the application to finish the command";

}  // namespace

// ---- CallProgress

bool CallProgress::report(const WaitProgress& progress, TimePoint now) noexcept {
    try {
        message_ = progress.message;
    } catch (...) {
        // Copying the message can throw, and this must not; send puts its own text in place of an
        // empty message.
        message_.clear();
    }
    if (progress.percent) percent_ = progress.percent;
    unsent_ = true;
    // False inside the gap: the update stays marked unsent, and a newer one overwrites it instead
    // of queueing.
    return !last_sent_ || now - *last_sent_ >= kMinProgressGap;
}

bool CallProgress::due(TimePoint now, Clock::duration quiet) const {
    return now >= next_due(quiet);
}

CallProgress::TimePoint CallProgress::next_due(Clock::duration quiet) const {
    if (unsent_ && !last_sent_) return registered_;
    const auto base = last_sent_.value_or(registered_);
    // With quiet at 5 s and the last notice at 10.0 s, a waiting update is due at 10.1 s and a
    // plain heartbeat at 15 s.
    return base + (unsent_ ? std::min<Clock::duration>(kMinProgressGap, quiet) : quiet);
}

CallProgress::Notice CallProgress::next() const {
    // Progress rises with each notice sent. From 40, a percentage of 55 gives 55, while 40 or 30
    // gives 40.015625. Past 100 the total is left out, as the value would exceed it.
    Notice notice{progress_ + (percent_ ? kProgressNudge : 1.0), std::nullopt, message_};
    if (percent_ && *percent_ > progress_) notice.progress = *percent_;
    if (percent_ && notice.progress <= 100) notice.total = 100;
    return notice;
}

void CallProgress::sent(const Notice& notice, TimePoint now) {
    progress_ = notice.progress;
    last_sent_ = now;
    unsent_ = false;
}

// ---- Call

Call::Call(Info info, std::shared_ptr<CallSink> sink)
    : seq(info.seq),
      token(std::move(info.token)),
      key_(std::move(info.key)),
      progress_messages_(info.progress_messages),
      related_task_(std::move(info.related_task)),
      sink_(std::move(sink)),
      progress_(Clock::now()) {}

bool Call::begin() {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    running_ = true;
    return true;
}

bool Call::finish(std::string answer) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        ended_ = true;
    }
    // Outside the lock, so a slow sink does not hold up report or heartbeat. An empty answer
    // reaches the sink as no answer, as after cancel.
    sink_->finish(answer.empty() ? std::nullopt : std::optional(std::move(answer)));
    return true;
}

bool Call::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        ended_ = true;
        // ended_ is already set, so work that reacts to the stop by calling finish has its answer
        // dropped.
        stop.request_stop();
    }
    sink_->finish(std::nullopt);
    return true;
}

void Call::report(const WaitProgress& progress) noexcept {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (progress_.report(progress, now)) send(now);
}

Clock::time_point Call::heartbeat(Clock::time_point now, Clock::duration quiet) {
    std::lock_guard lock(mutex_);
    if (progress_.due(now, quiet)) send(now);
    return progress_.next_due(quiet);
}

// A notification that cannot be built is not sent: this runs in the core's wait and on the
// heartbeat thread, which nothing may end.
void Call::send(Clock::time_point now) noexcept {
    if (ended_ || !token) return;
    try {
        const auto notice = progress_.next();
        Json params{{"progressToken", *token}, {"progress", notice.progress}};
        if (notice.total) params["total"] = *notice.total;
        if (related_task_)
            params["_meta"] = {
                {"io.modelcontextprotocol/related-task", {{"taskId", *related_task_}}}};
        if (progress_messages_) {
            const std::string_view message = !running_                ? kWaitingForEngine
                                             : notice.message.empty() ? kRunning
                                                                      : notice.message;
            params["message"] = message;
        }
        // A refused notice leaves progress_ and unsent_ alone, so the next try starts from the
        // same number and a waiting update stays due.
        if (sink_->offer(notification_line("notifications/progress", params)))
            progress_.sent(notice, now);
    } catch (...) {
    }
}

// ---- Calls

Calls::~Calls() {
    close();
}

bool Calls::add(std::shared_ptr<Call> call) {
    {
        std::lock_guard lock(mutex_);
        if (!calls_.emplace(call->key_, call).second) return false;
        if (call->token) {
            ++with_tokens_;
            if (!beating_.joinable() && !closed_) {
                try {
                    // The new thread blocks on mutex_ until add leaves this scope. If starting it
                    // fails, beating_ stays unjoinable and the next call with a token tries again.
                    beating_ = std::thread([this] { beat(); });
                } catch (const std::system_error&) {
                    // Without it, calls report only what their waits report.
                }
            }
        }
    }
    changed_.notify_all();
    return true;
}

bool Calls::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return calls_.contains(key);
}

std::shared_ptr<Call> Calls::cancel(const std::string& key) {
    std::shared_ptr<Call> call;
    {
        std::lock_guard lock(mutex_);
        const auto it = calls_.find(key);
        if (it == calls_.end()) return nullptr;
        call = it->second;
        erase(it);
    }
    changed_.notify_all();
    return call->cancel() ? call : nullptr;
}

void Calls::deliver(Call& call, std::string answer) {
    // Finished before it is removed, so wait_empty cannot see the map empty while this answer is
    // still on its way to the sink.
    call.finish(std::move(answer));
    {
        std::lock_guard lock(mutex_);
        const auto it = calls_.find(call.key_);
        // A cancelled call's key may belong to a newer call by now, which must stay.
        if (it != calls_.end() && it->second.get() == &call) erase(it);
    }
    changed_.notify_all();
}

bool Calls::rekey(Call& call, std::string key) {
    std::lock_guard lock(mutex_);
    const auto it = calls_.find(call.key_);
    if (it == calls_.end() || it->second.get() != &call || calls_.contains(key)) return false;
    // Moving the node keeps the entry, so with_tokens_ stays right. key_ changes together with the
    // map under this mutex, because deliver looks the call up by it.
    auto node = calls_.extract(it);
    node.key() = key;
    call.key_ = std::move(key);
    calls_.insert(std::move(node));
    return true;
}

void Calls::nudge() noexcept {
    try {
        {
            std::lock_guard lock(mutex_);
            ++nudges_;
        }
        changed_.notify_all();
    } catch (...) {
    }
}

bool Calls::wait_empty(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return calls_.empty(); });
}

void Calls::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    // Joined without the lock, since beat needs it to see closed_ and leave. A thread cannot join
    // itself, so a close made on the beating thread skips this.
    if (beating_.joinable() && beating_.get_id() != std::this_thread::get_id()) beating_.join();
}

void Calls::erase(Map::iterator it) {
    // with_tokens_ must match the calls with tokens in the map; at 0 beat sleeps with no time
    // limit.
    if (it->second->token) --with_tokens_;
    calls_.erase(it);
}

void Calls::beat() {
    std::unique_lock lock(mutex_);
    while (!closed_) {
        if (with_tokens_ == 0) {
            changed_.wait(lock, [&] { return closed_ || with_tokens_ > 0; });
            continue;
        }
        const auto now = Clock::now();
        // One heartbeat from now is the latest wake-up; a call due sooner brings it forward.
        auto wake = now + heartbeat_;
        for (const auto& [key, call] : calls_)
            if (call->token) wake = std::min(wake, call->heartbeat(now, heartbeat_));
        // Still due: the sink refused the notification; it is tried again after the gap.
        if (wake <= now) wake = now + kMinProgressGap;
        const auto seen = nudges_;
        changed_.wait_until(lock, wake, [&] { return closed_ || nudges_ != seen; });
    }
}

}  // namespace zentho::mcp
