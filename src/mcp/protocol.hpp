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
#include "mcp/tasks.hpp"
#include "mcp/timer.hpp"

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
// The first handshake revision with tasks, and the stateless revision's tasks extension.
inline constexpr std::string_view kFirstTasksRevision = "2025-11-25";
inline constexpr std::string_view kTasksExtension = "io.modelcontextprotocol/tasks";
// The error of a request that names a revision this server does not speak.
inline constexpr std::int32_t kUnsupportedVersion = -32022;

// Calls that may wait for the engine at once, from all clients together; more are refused as
// busy. Each holds only its parsed arguments.
inline constexpr std::size_t kMaxWaitingCalls = 1024;

struct ProtocolOptions {
    // A call with a progress token hears at least this often while it waits or runs.
    std::chrono::milliseconds heartbeat{1000};
    std::size_t max_waiting_calls = kMaxWaitingCalls;
    // A stateless call from a client with the tasks extension that has not ended by then is
    // answered with a task, and runs on as one: long enough that a quick call is answered as
    // it always was, short enough that no client's time-out comes first.
    std::chrono::milliseconds promote_after{1000};
    TaskLimits tasks = TaskLimits::standard();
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
    // Where messages still reach the peer once its request has been answered: the connection of
    // a stdio session; nothing where each request ends with its answer.
    virtual std::shared_ptr<CallSink> lasting_sink() { return nullptr; }

    PeerState state;
    // Calls keep their ids apart only within a scope, and a cancel reaches only its scope's.
    std::string scope;
    // Whose tasks the peer's requests reach: a name for the caller (the connection, the session,
    // the holder of the server's token), never a secret itself.
    std::string owner;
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

    // Cancels the call with this id in the scope, as notifications/cancelled does, and ends a
    // tasks/result request's wait.
    void cancel(const std::string& scope, const Json& id);

    // Stops every task (they end with the server, answering nobody), gives calls in flight (not
    // cancelled ones) until the deadline to answer, then ends the engine's worker by the same
    // deadline; true when it has ended.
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
    void get_task(const Incoming& r, Peer& peer);
    void task_result(const Incoming& r, Peer& peer);
    void list_tasks(const Incoming& r, Peer& peer);
    void cancel_task(const Incoming& r, Peer& peer);
    void update_task(const Incoming& r, Peer& peer);
    // The task a tasks/* request names, or nothing when the request was refused (and answered).
    std::optional<std::string> task_named(const Incoming& r, Peer& peer);
    // Runs the prepared call as a task of the peer's owner, answered at once with the task.
    void start_task(const Incoming& r, Peer& peer, ToolJob job,
                    std::optional<std::chrono::milliseconds> ttl);
    // Queues a call for the engine; the refusal's error when it could not be queued.
    std::optional<McpError> submit(const std::shared_ptr<Call>& call, ToolJob job,
                                   std::function<void(std::expected<ToolOutput, McpError>&&)> end);
    // Ends the call filed under the key, as a cancel does, and takes it out of the queue.
    void stop_call(const std::string& key);
    Json tools_result(bool stateless, bool task_support) const;
    // The tool list of each era as compact JSON, built at the first tools/list rather than at
    // every start.
    const std::string& tools_text(bool stateless, bool task_support);

    const ZenthoMcpServer& server_;
    ProtocolOptions options_;
    std::shared_ptr<Calls> calls_;
    std::shared_ptr<TaskStore> tasks_;
    EngineQueue& engine_;  // the server's
    Timer timer_;          // when calls become tasks
    std::once_flag tools_built_;
    std::string tools_legacy_;
    std::string tools_tasks_;  // the handshake revision with tasks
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
