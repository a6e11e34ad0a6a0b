// The life of an MCP request: which era it belongs to, the method table, tool calls from their
// registration to their queue, cancellation.
#include "mcp/protocol.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace zentho::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// The first legacy revision has no "message" in a progress notification.
constexpr std::string_view kRevisionWithoutProgressMessages = "2024-11-05";

constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";
// The self-description and the tool list change only with the program.
constexpr std::int64_t kCacheTtlMs = 3600000;

// The revision a request is served under, and what that changes in its answers.
struct Revision {
    std::string version;

    bool stateless() const { return version == kStatelessRevision; }
    bool progress_messages() const { return version != kRevisionWithoutProgressMessages; }
};

const Json& server_info_meta() {
    static const Json meta = {{kServerInfoKey, ZenthoMcpServer::get_info()["serverInfo"]}};
    return meta;
}

// A result as the request's revision wants it.
Json wrap(const Revision& revision, Json result) {
    if (revision.stateless()) {
        result["resultType"] = "complete";
        result["_meta"] = server_info_meta();
    }
    return result;
}

Json discover_result() {
    Json info = ZenthoMcpServer::get_info();
    return {{"resultType", "complete"},
            {"supportedVersions", {kStatelessRevision}},
            {"capabilities", std::move(info["capabilities"])},
            {"instructions", std::move(info["instructions"])},
            {"ttlMs", kCacheTtlMs},
            {"cacheScope", "public"},
            {"_meta", server_info_meta()}};
}

// A call's result as wrap() would make it, written as text without building it first.
std::string call_result_text(const Revision& revision, const ToolOutput& output) {
    if (!revision.stateless()) return ZenthoMcpServer::call_result_text(output);
    static const std::string meta = compact(server_info_meta());
    return ZenthoMcpServer::call_result_text(output, meta, "complete");
}

// The answer line of a finished call. Building it may run out of memory, which fails this call
// alone; empty when not even the error fits, and the call goes unanswered rather than the server.
std::string answer_line(const std::string& id_text, const Revision& revision,
                        std::expected<ToolOutput, McpError>&& outcome) noexcept {
    try {
        try {
            return outcome ? result_line_of_text(id_text, call_result_text(revision, *outcome))
                           : error_line(id_text, outcome.error());
        } catch (const std::exception& e) {
            return error_line(id_text, task_failed(e.what()));
        }
    } catch (...) {
        return {};
    }
}

std::optional<Json> progress_token(const Json& params) {
    const auto meta = params.find("_meta");
    if (meta == params.end() || !meta->is_object()) return std::nullopt;
    const auto token = meta->find("progressToken");
    if (token == meta->end() || !(token->is_string() || token->is_number_integer()))
        return std::nullopt;
    return *token;
}

// The request's _meta when it names the envelope's keys.
const Json* envelope(const Message& m) {
    if (!m.params.is_object()) return nullptr;
    const auto it = m.params.find("_meta");
    if (it == m.params.end() || !it->is_object()) return nullptr;
    return it->contains(kVersionKey) || it->contains(kCapabilitiesKey) ? &*it : nullptr;
}

// The key of a call among those in flight: its id within its peer's scope.
std::string call_key(const std::string& scope, const Json& id) {
    return scope + '\x1f' + id_key(id);
}

// Which era a request is read in: stateless when its _meta names the envelope's keys, legacy
// after the handshake, and not yet settled before it.
enum Era : unsigned { kUnsettled = 1, kLegacy = 2, kModern = 4 };
constexpr unsigned kAnyEra = kUnsettled | kLegacy | kModern;

}  // namespace

struct Protocol::Incoming {
    const Message& message;
    Era era;
    Revision revision;
};

struct Protocol::Method {
    std::string_view name;
    Message::Type type;  // Request or Notification
    unsigned eras;
    Handler handler;
};

// A stateless request served, outside the discovery that may precede a handshake.
void Protocol::served_stateless(const Incoming& r, Peer& peer) {
    if (r.era == kModern && std::holds_alternative<AwaitingFirst>(peer.state))
        peer.state = Stateless{};
}

const std::vector<Protocol::Method>& Protocol::methods() {
    static const std::vector<Method> table{
        {"initialize", Message::Type::Request, kUnsettled | kLegacy, &Protocol::initialize},
        {"ping", Message::Type::Request, kUnsettled | kLegacy, &Protocol::ping},
        {"server/discover", Message::Type::Request, kAnyEra, &Protocol::discover},
        {"tools/list", Message::Type::Request, kLegacy | kModern, &Protocol::list_tools},
        {"tools/call", Message::Type::Request, kLegacy | kModern, &Protocol::call_tool},
        {"notifications/cancelled", Message::Type::Notification, kAnyEra, &Protocol::cancelled},
        {"notifications/initialized", Message::Type::Notification, kAnyEra, &Protocol::ignore},
    };
    return table;
}

Protocol::Protocol(const ZenthoMcpServer& server, ProtocolOptions options)
    : server_(server),
      options_(options),
      calls_(std::make_shared<Calls>(options.heartbeat)),
      engine_(*server.engine()) {}

Protocol::~Protocol() {
    close(Clock::now());
}

void Protocol::handle(const Message& m, Peer& peer) {
    const auto reply_error = [&](const McpError& error) {
        peer.reply(error_line(m.id_text, error), &error);
    };
    try {
        switch (m.type) {
            case Message::Type::Invalid:
            case Message::Type::Response:
                reply_error(m.error);
                return;
            case Message::Type::Notification:
                // Unknown notifications and the envelope of known ones are ignored.
                for (const auto& method : methods())
                    if (method.type == m.type && method.name == m.method)
                        (this->*method.handler)({m, kUnsettled, {}}, peer);
                return;
            case Message::Type::Request:
                break;
        }
        if (calls_->contains(call_key(peer.scope, m.id))) {
            reply_error(invalid_request("the id is already in use by a request in flight"));
            return;
        }
        auto incoming = classify(m, peer);
        if (!incoming) return;
        const auto method = std::ranges::find_if(methods(), [&](const Method& entry) {
            return entry.type == Message::Type::Request && entry.name == m.method;
        });
        if (method != methods().end() && (method->eras & incoming->era) != 0) {
            (this->*method->handler)(*incoming, peer);
        } else if (method != methods().end() && incoming->era != kModern) {
            // tools/list or tools/call before the handshake, from a client that named no era.
            reply_error(
                invalid_request("the session is not initialized; send initialize first, or name "
                                "the protocol version in params._meta"));
        } else {
            reply_error({kMethodNotFound, "method not found: " + m.method, std::nullopt});
        }
    } catch (const std::exception& e) {
        if (m.type == Message::Type::Request)
            reply_error(
                {kInternalError,
                 std::string("internal error: the request could not be handled: ") + e.what(),
                 std::nullopt});
    }
}

// The era of a request, or nothing when its envelope was refused (and answered).
std::optional<Protocol::Incoming> Protocol::classify(const Message& m, Peer& peer) {
    const Json* meta = envelope(m);
    if (!meta) {
        if (const auto* handshake = std::get_if<Handshake>(&peer.state))
            return Incoming{m, kLegacy, Revision{handshake->version}};
        return Incoming{m, kUnsettled, Revision{}};
    }
    const auto version = meta->find(kVersionKey);
    const auto capabilities = meta->find(kCapabilitiesKey);
    if (version == meta->end() || !version->is_string() || capabilities == meta->end() ||
        !capabilities->is_object()) {
        const McpError error{kInvalidParams,
                             "invalid params: params._meta needs \"" + std::string(kVersionKey) +
                                 "\" (a string) and \"" + std::string(kCapabilitiesKey) +
                                 "\" (an object)",
                             std::nullopt};
        peer.reply(error_line(m.id_text, error), &error);
        return std::nullopt;
    }
    if (version->get_ref<const std::string&>() != kStatelessRevision) {
        const McpError error{kUnsupportedVersion, "Unsupported protocol version",
                             Json{{"supported", {kStatelessRevision}}, {"requested", *version}}};
        peer.reply(error_line(m.id_text, error), &error);
        return std::nullopt;
    }
    return Incoming{m, kModern, Revision{std::string(kStatelessRevision)}};
}

void Protocol::initialize(const Incoming& r, Peer& peer) {
    if (r.era == kLegacy) {
        const auto error = invalid_request("the session is already initialized");
        peer.reply(error_line(r.message.id_text, error), &error);
        return;
    }
    const Json& params = r.message.params;
    const auto version = params.is_object() ? params.find("protocolVersion") : params.end();
    const bool given = params.is_object() && version != params.end() && version->is_string();
    Json result = initialize_result(given ? version->get_ref<const std::string&>() : "");
    std::string negotiated = result["protocolVersion"];
    peer.reply(result_line(r.message.id_text, result), nullptr);
    if (peer.sync()) peer.state = Handshake{std::move(negotiated)};
}

void Protocol::ping(const Incoming& r, Peer& peer) {
    peer.reply(result_line(r.message.id_text, Json::object()), nullptr);
}

void Protocol::discover(const Incoming& r, Peer& peer) {
    peer.reply(result_line(r.message.id_text, discover_result()), nullptr);
}

Json Protocol::tools_result(bool stateless) const {
    Json result = wrap(Revision{stateless ? std::string(kStatelessRevision) : std::string()},
                       server_.list_tools());
    if (stateless) {
        result["ttlMs"] = kCacheTtlMs;
        result["cacheScope"] = "public";
    }
    return result;
}

const std::string& Protocol::tools_text(bool stateless) {
    std::call_once(tools_built_, [this] {
        tools_legacy_ = compact(tools_result(false));
        tools_modern_ = compact(tools_result(true));
    });
    return stateless ? tools_modern_ : tools_legacy_;
}

void Protocol::list_tools(const Incoming& r, Peer& peer) {
    peer.reply(result_line_of_text(r.message.id_text, tools_text(r.era == kModern)), nullptr);
    served_stateless(r, peer);
}

void Protocol::call_tool(const Incoming& r, Peer& peer) {
    const Message& m = r.message;
    served_stateless(r, peer);
    const auto refuse = [&](const McpError& error) {
        peer.reply(error_line(m.id_text, error), &error);
    };
    const auto name = m.params.is_object() ? m.params.find("name") : m.params.end();
    if (!m.params.is_object() || name == m.params.end() || !name->is_string()) {
        refuse(
            {kInvalidParams, "invalid params: tools/call needs the tool's \"name\"", std::nullopt});
        return;
    }
    const auto arguments = m.params.find("arguments");
    auto job = server_.prepare_call(name->get_ref<const std::string&>(),
                                    arguments == m.params.end() ? Json(nullptr) : *arguments);
    if (!job) {
        refuse(job.error());
        return;
    }
    auto call =
        std::make_shared<Call>(Call::Info{.seq = engine_.number(),
                                          .key = call_key(peer.scope, m.id),
                                          .token = progress_token(m.params),
                                          .progress_messages = r.revision.progress_messages()},
                               peer.call_sink());
    if (!calls_->add(call)) {
        refuse(invalid_request("the id is already in use by a request in flight"));
        return;
    }
    // The answer is written from the engine's worker, where it is made: one engine, one order.
    // A client that stops reading holds the worker back, as it holds back the reading.
    auto task = [call, job = std::move(*job), id_text = m.id_text, revision = r.revision,
                 calls = calls_](EngineQueue::Turn& turn) mutable {
        if (!call->begin()) return;
        CallContext context{call->stop.get_token(), {}, &turn};
        if (call->token)
            context.progress = [call, calls](const WaitProgress& p) {
                call->report(p);
                calls->nudge();
            };
        auto outcome = [&]() -> std::expected<ToolOutput, McpError> {
            try {
                return job(context);
            } catch (const std::exception& e) {
                return std::unexpected(task_failed(std::string("the tool threw ") + e.what()));
            } catch (...) {
                return std::unexpected(task_failed("the tool threw an unknown exception"));
            }
        }();
        calls->deliver(*call, answer_line(id_text, revision, std::move(outcome)));
    };
    const auto submitted = engine_.submit(call->seq, std::move(task), options_.max_waiting_calls);
    if (submitted == EngineQueue::Submitted::Queued) return;
    calls_->deliver(*call,
                    error_line(m.id_text, submitted == EngineQueue::Submitted::Full
                                              ? engine_busy(options_.max_waiting_calls)
                                              : task_failed("could not start the engine's worker "
                                                            "thread")));
}

void Protocol::cancel(const std::string& scope, const Json& id) {
    if (const auto call = calls_->cancel(call_key(scope, id))) engine_.cancel(call->seq);
}

// Unknown, finished and malformed cancels are ignored.
void Protocol::cancelled(const Incoming& r, Peer& peer) {
    const Json& params = r.message.params;
    if (!params.is_object()) return;
    const auto id = params.find("requestId");
    if (id == params.end() || !(id->is_string() || id->is_number())) return;
    cancel(peer.scope, *id);
}

void Protocol::ignore(const Incoming&, Peer&) {}

bool Protocol::close(Clock::time_point deadline) {
    calls_->wait_empty(deadline);
    const bool engine_ended = engine_.close(deadline);
    calls_->close();
    return engine_ended;
}

bool carries_envelope(const Message& message) {
    return envelope(message) != nullptr;
}

std::optional<std::string> envelope_version(const Message& message) {
    const Json* meta = envelope(message);
    if (!meta) return std::nullopt;
    const auto version = meta->find(kVersionKey);
    if (version == meta->end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
}

Json initialize_result(std::string_view requested_version) {
    const bool known =
        std::ranges::find(kLegacyRevisions, requested_version) != kLegacyRevisions.end();
    Json result = ZenthoMcpServer::get_info();
    result["protocolVersion"] = known ? requested_version : kLegacyRevisions.back();
    return result;
}

}  // namespace zentho::mcp
