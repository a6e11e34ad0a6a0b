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

// The "initialize" result: the revision asked for when it is a legacy one this server speaks,
// else the newest legacy one.
Json initialize_result(std::string_view requested_version);

// Serves one MCP session until the input ends. Reading and protocol answers stay on the calling
// thread, which never waits for the application; tool calls wait in a queue in front of the
// engine, served by one worker thread, and their answers are written by a small pool.
ServeOutcome serve(const ZenthoMcpServer& server, std::istream& in, std::ostream& out,
                   const ServeOptions& options = {});

}  // namespace zentho::mcp
