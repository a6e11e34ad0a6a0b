// The MCP session over a line transport, in both protocol eras: the initialize handshake of
// the legacy revisions and the per-request envelope of the stateless one, the requests the
// server answers, tool calls queued for the engine, progress, cancellation and the drain at
// the end. The only place that knows the eras apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "server.hpp"
#include "transport.hpp"

namespace zentho::mcp {

// The stateless revision, served to any request that names it in its "_meta".
inline constexpr std::string_view kStatelessRevision = "2026-07-28";

struct ServeOptions {
    std::chrono::milliseconds drain_limit{5000};  // for calls in flight when the input ends
    std::size_t max_line_bytes = kMaxLineBytes;
    std::size_t max_queued_output = kMaxQueuedBytes;
    // A call with a progress token hears at least this often while it waits or runs.
    std::chrono::milliseconds heartbeat{1000};
};

// Why serving failed, for the error report.
struct ServeFailure {
    std::string message;
    std::vector<std::string> causes;
};

struct ServeOutcome {
    std::optional<ServeFailure> failure;  // the handshake or the transport failed
    // Some calls or the writer were still running at the drain deadline; their threads were
    // let go, so the process must end without running destructors.
    bool abandoned = false;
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

// The "initialize" result: the revision asked for when it is a legacy one this server speaks,
// else the newest legacy one.
Json initialize_result(std::string_view requested_version);

// Serves one MCP session until the input ends. Reading and protocol answers stay on the calling
// thread, which never waits for the application; tool calls wait in a queue in front of the
// engine, served by one worker thread, and their answers are written by a small pool.
ServeOutcome serve(const ZenthoMcpServer& server, std::istream& in, std::ostream& out,
                   const ServeOptions& options = {});

}  // namespace zentho::mcp
