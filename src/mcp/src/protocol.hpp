// The MCP session over a line transport: the initialize handshake, the requests the server
// answers, tool calls on worker threads of their own, cancellation and the drain at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "server.hpp"
#include "transport.hpp"

namespace zentho::mcp {

struct ServeOptions {
    std::chrono::milliseconds drain_limit{5000};  // for calls in flight when the input ends
    std::size_t max_line_bytes = kMaxLineBytes;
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
// thread, which never waits for the application; each tool call runs on a thread of its own.
ServeOutcome serve(const ZenthoMcpServer& server, std::istream& in, std::ostream& out,
                   const ServeOptions& options = {});

}  // namespace zentho::mcp
