// Tool calls in flight, shared by every connection of the server: each call from its
// registration to its one answer, its progress notifications and the heartbeat that keeps a
// client with a progress token hearing while the call waits or runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/adapter.hpp"
#include "mcp/mcp_error.hpp"

namespace zentho::mcp {

// Where one call's messages go: its progress notifications, then its end.
class CallSink {
  public:
    virtual ~CallSink() = default;
    // A notification; never waits. False when it was dropped.
    virtual bool offer(std::string line) = 0;
    // The call's end, exactly once: its answer, or nothing when it ends unanswered (cancelled,
    // or not even an error answer could be built).
    virtual void finish(std::optional<std::string> answer) = 0;
};

// The progress notifications of one call with a progress token: what each carries and when one
// is due. A report of the core's wait is kept whole until a notification carries it, whether
// that is sent for the report or by the heartbeat, so the client always hears the latest
// percentage; "progress" only grows, as MCP requires, and notifications stay at least 100 ms
// apart. The caller gives the time, so tests can drive it; the call's mutex guards it.
class CallProgress {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Notice {
        double progress = 0;
        std::optional<double> total;  // 100 once the wait has given a percentage
        std::string_view message;     // of the latest report; empty before the first
    };

    explicit CallProgress(TimePoint registered) : registered_(registered) {}

    // Keeps the report; true when a notification may carry it now.
    bool report(const WaitProgress& progress, TimePoint now) noexcept;
    // True when the heartbeat should send: a kept report may go now, or nothing has gone out
    // for `quiet`.
    bool due(TimePoint now, std::chrono::steady_clock::duration quiet) const;
    // The moment from which due() holds, unless a report comes first: the heartbeat sleeps
    // until then, so a report held back goes out as soon as the 100 ms since the last are up.
    TimePoint next_due(std::chrono::steady_clock::duration quiet) const;
    // What the next notification carries: the latest percentage when it is above the progress
    // last sent, else a little more than that.
    Notice next() const;
    // The notice went out at `now`.
    void sent(const Notice& notice, TimePoint now);

  private:
    TimePoint registered_;
    std::optional<TimePoint> last_sent_;
    double progress_ = 0;            // last sent
    std::optional<double> percent_;  // the latest the wait has given
    std::string message_;
    bool unsent_ = false;  // a report no notification has carried yet
};

// One tools/call from its registration to its end. The mutex orders everything sent for the
// call: progress only while it is neither answered nor cancelled, the end exactly once.
class Call {
  public:
    struct Info {
        std::uint64_t seq = 0;           // the call's place in the queues
        std::string key;                 // unique among the calls in flight
        std::optional<Json> token = {};  // progress token
        bool progress_messages = true;   // notifications carry a "message"
        // The task the call runs as, which its progress names in its "_meta".
        std::optional<std::string> related_task = std::nullopt;
    };

    Call(Info info, std::shared_ptr<CallSink> sink);

    const std::uint64_t seq;
    const std::optional<Json> token;
    std::stop_source stop;

    // The call takes the engine; false when it was cancelled first.
    bool begin();
    // A report of the core's long wait, sent unless a notification went out less than 100 ms
    // ago; then the next one carries it.
    void report(const WaitProgress& progress) noexcept;
    // Sends a kept report once it may go, and the latest state when the call has been quiet
    // for `quiet`. Returns when the next notification is due.
    std::chrono::steady_clock::time_point heartbeat(std::chrono::steady_clock::time_point now,
                                                    std::chrono::steady_clock::duration quiet);

  private:
    friend class Calls;
    // The call ends with this answer (empty: none) unless it was cancelled first.
    bool finish(std::string answer);
    // False when the call had ended already.
    bool cancel();
    // With the mutex held.
    void send(std::chrono::steady_clock::time_point now) noexcept;

    std::string key_;  // guarded by the registry's mutex once registered
    const bool progress_messages_;
    const std::optional<std::string> related_task_;
    const std::shared_ptr<CallSink> sink_;
    std::mutex mutex_;
    bool running_ = false;
    bool ended_ = false;
    CallProgress progress_;
};

// The calls in flight by key, and their heartbeat: until closed, every call with a token hears
// at least every `heartbeat`, and a report held back goes out the moment it may. Lock order:
// the registry, then a call's own mutex. A sink's offer may run with both held (the heartbeat),
// so it never waits; its finish runs with neither.
class Calls {
  public:
    explicit Calls(std::chrono::milliseconds heartbeat) : heartbeat_(heartbeat) {}
    Calls(const Calls&) = delete;
    Calls& operator=(const Calls&) = delete;
    ~Calls();  // closes

    // Registers the call; false when a call with its key is in flight.
    bool add(std::shared_ptr<Call> call);
    bool contains(const std::string& key) const;
    // Ends the call unanswered and takes it out; nothing when it is unknown or has ended.
    std::shared_ptr<Call> cancel(const std::string& key);
    // Ends the call with its answer (empty: none) unless it was cancelled, and takes it out.
    void deliver(Call& call, std::string answer);
    // Files the call under another key (a call that has become a task is no longer reached by
    // its request's id); false when it is no longer in flight or the key is taken.
    bool rekey(Call& call, std::string key);
    // A call's wait reported: the heartbeat looks again, as a report held back may now be due
    // sooner than anything it waits for. Called from the core's wait, which nothing may end.
    void nudge() noexcept;
    // True when no call is in flight by the deadline.
    bool wait_empty(std::chrono::steady_clock::time_point deadline);
    // Ends the heartbeat.
    void close();

  private:
    using Map = std::map<std::string, std::shared_ptr<Call>>;
    // With the mutex held.
    void erase(Map::iterator it);
    // The heartbeat's thread, started with the first call that has a token.
    void beat();

    const std::chrono::milliseconds heartbeat_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Map calls_;
    std::size_t with_tokens_ = 0;
    std::uint64_t nudges_ = 0;
    bool closed_ = false;
    std::thread beating_;
};

}  // namespace zentho::mcp
