// MCP over standard input and output: one JSON-RPC message per line each way, one session
// for the life of the process, served by the protocol beside the HTTP transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mcp/protocol.hpp"
#include "mcp/transport.hpp"

namespace zentho::mcp {

struct ServeOptions {
    std::chrono::milliseconds drain_limit{5000};  // for calls in flight when the input ends
    std::size_t max_line_bytes = kMaxLineBytes;
    std::size_t max_queued_output = kMaxQueuedBytes;
    std::chrono::milliseconds heartbeat{1000};
    std::size_t max_waiting_calls = kMaxWaitingCalls;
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

// Serves one MCP session until the input ends. Reading and protocol answers stay on the calling
// thread, which never waits for the application; tool calls wait in a queue in front of the
// engine, served by one worker thread, which also hands each answer to the output queue.
ServeOutcome serve(const ZenthoMcpServer& server, std::istream& in, std::ostream& out,
                   const ServeOptions& options = {});

}  // namespace zentho::mcp
