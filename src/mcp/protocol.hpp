// The MCP protocol in both eras: the initialize handshake of the legacy revisions and the
// per-request envelope of the stateless one, the requests the server answers, tool calls
// queued for the engine, and their cancellation. The only place that knows the eras apart; it
// knows no transport: each connection (or request) it serves is a Peer.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/calls.hpp"
#include "mcp/engine.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/server.hpp"

namespace zentho::mcp {

// The stateless revision, served to any request that names it in its "_meta".
inline constexpr std::string_view kStatelessRevision = "2026-07-28";
// The revisions of the initialize handshake, oldest first; the last is offered to a client that
// asks for one this server does not speak.
inline constexpr std::array<std::string_view, 4> kLegacyRevisions{"2024-11-05", "2025-03-26",
                                                                  "2025-06-18", "2025-11-25"};
// Every revision this server speaks.
inline constexpr auto kRevisions = [] {
    std::array<std::string_view, kLegacyRevisions.size() + 1> all{};
    std::ranges::copy(kLegacyRevisions, all.begin());
    all.back() = kStatelessRevision;
    return all;
}();

// The stateless envelope's keys in params._meta.
inline constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
// The error of a request that names a revision this server does not speak.
inline constexpr std::int32_t kUnsupportedVersion = -32022;

// Calls that may wait for the engine at once, from all clients together; more are refused as
// busy. Each holds only its parsed arguments.
inline constexpr std::size_t kMaxWaitingCalls = 1024;

struct ProtocolOptions {
    // A call with a progress token hears at least this often while it waits or runs.
    std::chrono::milliseconds heartbeat{1000};
    std::size_t max_waiting_calls = kMaxWaitingCalls;
};

// What a peer has settled: nothing yet, the handshake of a legacy revision, or requests that
// each carry the stateless envelope.
struct AwaitingFirst {};
struct Handshake {
    std::string version;
};
struct Stateless {};
using PeerState = std::variant<AwaitingFirst, Handshake, Stateless>;

// Where messages come from and their answers go: a connection, or one request of a transport
// whose requests each stand alone.
class Peer {
  public:
    virtual ~Peer() = default;
    // An answer made at once; `error` is the error it carries, if it is one.
    virtual void reply(std::string line, const McpError* error) = 0;
    // Where a tool call's progress and answer go.
    virtual std::shared_ptr<CallSink> call_sink() = 0;
    // After the initialize reply: false when it could not go out, and the handshake failed.
    virtual bool sync() { return true; }

    PeerState state;
    // Calls keep their ids apart only within a scope, and a cancel reaches only its scope's.
    std::string scope;
};

// The protocol shared by every peer: the server's engine queue and the calls in flight. Any thread
// may hand it a message; none of its methods waits for the application.
class Protocol {
  public:
    explicit Protocol(const ZenthoMcpServer& server, ProtocolOptions options = {});
    Protocol(const Protocol&) = delete;
    Protocol& operator=(const Protocol&) = delete;
    ~Protocol();  // closes at once

    // One message from the peer, answered through it. Never throws for anything a client sent.
    void handle(const Message& message, Peer& peer);

    // Cancels the call with this id in the scope, as notifications/cancelled does.
    void cancel(const std::string& scope, const Json& id);

    // Gives calls in flight (not cancelled ones) until the deadline to answer, then ends the
    // engine's worker by the same deadline; true when it has ended.
    // Threads still running are let go: the process must then end without destructors.
    bool close(std::chrono::steady_clock::time_point deadline);

  private:
    struct Incoming;
    using Handler = void (Protocol::*)(const Incoming&, Peer&);
    struct Method;
    static const std::vector<Method>& methods();

    std::optional<Incoming> classify(const Message& m, Peer& peer);
    static void served_stateless(const Incoming& r, Peer& peer);
    void initialize(const Incoming& r, Peer& peer);
    void ping(const Incoming& r, Peer& peer);
    void discover(const Incoming& r, Peer& peer);
    void list_tools(const Incoming& r, Peer& peer);
    void call_tool(const Incoming& r, Peer& peer);
    void cancelled(const Incoming& r, Peer& peer);
    void ignore(const Incoming& r, Peer& peer);
    Json tools_result(bool stateless) const;
    // The tool list of each era as compact JSON, built at the first tools/list rather than at
    // every start.
    const std::string& tools_text(bool stateless);

    const ZenthoMcpServer& server_;
    ProtocolOptions options_;
    std::shared_ptr<Calls> calls_;
    EngineQueue& engine_;  // the server's
    std::once_flag tools_built_;
    std::string tools_legacy_;
    std::string tools_modern_;
};

// Whether a message carries the stateless revision's envelope in params._meta, and the revision
// it names there, if it names one as text.
bool carries_envelope(const Message& message);
std::optional<std::string> envelope_version(const Message& message);

// The "initialize" result: the revision asked for when it is a legacy one this server speaks,
// else the newest legacy one.
Json initialize_result(std::string_view requested_version);

}  // namespace zentho::mcp
