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
    // The handshake revisions that know tasks (the stateless one has them as an extension).
    bool core_tasks() const { return !stateless() && version >= kFirstTasksRevision; }
};

constexpr std::string_view kRelatedTaskKey = "io.modelcontextprotocol/related-task";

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
    info["capabilities"]["extensions"] = {{kTasksExtension, Json::object()}};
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

// A task as both eras show it; the stateless one names its times in milliseconds explicitly.
Json task_json(const TaskView& task, bool stateless) {
    Json shown{{"taskId", task.id},
               {"status", task_status_name(task.status)},
               {"createdAt", utc_timestamp(task.created)},
               {"lastUpdatedAt", utc_timestamp(task.updated)},
               {stateless ? "ttlMs" : "ttl", task.ttl.count()},
               {stateless ? "pollIntervalMs" : "pollInterval", task.poll_interval.count()}};
    if (!task.status_message.empty()) shown["statusMessage"] = task.status_message;
    return shown;
}

// The answer to a call that became a task.
Json created_result(const TaskView& task, bool stateless) {
    if (!stateless) return {{"task", task_json(task, false)}};
    Json result = task_json(task, true);
    result["resultType"] = "task";
    result["_meta"] = server_info_meta();
    return result;
}

// A compact JSON object's text with one more member at its end.
std::string with_member(std::string_view object, std::string_view key, std::string_view value) {
    std::string text(object.substr(0, object.size() - 1));
    if (text.size() > 1) text += ',';
    text += compact(Json(key));
    text += ':';
    text.append(value);
    text += '}';
    return text;
}

// tasks/get: the stateless revision's detailed task carries the outcome once there is one.
std::string task_text(const TaskView& task, bool stateless) {
    if (!stateless) return compact(task_json(task, false));
    Json shown = task_json(task, true);
    shown["resultType"] = "complete";
    shown["_meta"] = server_info_meta();
    if (task.status == TaskStatus::Failed && task.error) shown["error"] = task.error->to_json();
    std::string text = compact(shown);
    return task.status == TaskStatus::Completed && task.result
               ? with_member(text, "result", *task.result)
               : text;
}

// tasks/result's answer for an ended task: exactly what the call would have answered, the
// result naming its task.
std::string task_outcome_line(std::string_view id_text, const TaskView& task) {
    switch (task.status) {
        case TaskStatus::Completed:
            return result_line_of_text(
                id_text, with_member(*task.result, "_meta",
                                     compact({{kRelatedTaskKey, {{"taskId", task.id}}}})));
        case TaskStatus::Failed:
            return error_line(id_text, *task.error);
        default:
            return error_line(id_text, to_mcp_error(Error::Cancelled{}, false));
    }
}

// Keeps a call's outcome in its task. Building the result may run out of memory, which fails
// the task alone.
void settle_task(TaskStore& tasks, const std::string& id, const Revision& revision,
                 std::expected<ToolOutput, McpError>&& outcome) noexcept {
    try {
        try {
            if (outcome)
                tasks.complete(
                    id, compact(wrap(revision, ZenthoMcpServer::call_result(std::move(*outcome)))));
            else
                tasks.fail(id, std::move(outcome.error()));
        } catch (const std::exception& e) {
            tasks.fail(id, task_failed(e.what()));
        }
    } catch (...) {
    }
}

// The key a task's call is filed under among the calls in flight: no request's id reaches it.
std::string task_key(std::string_view id) {
    std::string key(1, '\x1e');  // appended: g++ 12 warns falsely about "text" + std::string
    key.append(id);
    return key;
}

// Where the progress of a call that is a task from its start goes: the connection it came on
// when that lasts past the answer (stdio), and each tasks/result request waiting for it. Its end
// goes to the task store, not here.
class TaskSink final : public CallSink {
  public:
    TaskSink(std::shared_ptr<TaskStore> tasks, std::string id, std::shared_ptr<CallSink> lasting)
        : tasks_(std::move(tasks)), id_(std::move(id)), lasting_(std::move(lasting)) {}

    bool offer(std::string line) override {
        auto sinks = tasks_->listeners(id_);
        if (lasting_ && std::ranges::find(sinks, lasting_) == sinks.end())
            sinks.push_back(lasting_);
        // Nobody can hear it now: dropped, rather than offered again and again.
        if (sinks.empty()) return true;
        bool heard = false;
        for (const auto& sink : sinks) heard = sink->offer(line) || heard;
        return heard;
    }
    void finish(std::optional<std::string>) override {}

  private:
    const std::shared_ptr<TaskStore> tasks_;
    const std::string id_;
    const std::shared_ptr<CallSink> lasting_;
};

// The sink of a stateless call that may become a task: until then its request's, after it
// nobody's (the extension carries no progress for tasks). The call's end and its promotion
// race; whichever claims the call first decides how it is answered.
class PromotableSink final : public CallSink {
  public:
    explicit PromotableSink(std::shared_ptr<CallSink> request) : request_(std::move(request)) {}

    bool offer(std::string line) override {
        std::lock_guard lock(mutex_);
        return state_ == State::Promoted || state_ == State::Ended ||
               request_->offer(std::move(line));
    }
    void finish(std::optional<std::string> answer) override {
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::Promoted || state_ == State::Ended) return;
            state_ = State::Ended;
        }
        request_->finish(std::move(answer));
    }
    // The call has ended: the task it became, or nothing when it is answered as a call.
    std::optional<std::string> claim_outcome() {
        std::lock_guard lock(mutex_);
        if (state_ == State::Promoted) return task_;
        if (state_ == State::Direct) state_ = State::Answering;
        return std::nullopt;
    }
    // The call becomes the task, answered with `created`; false when its end came first.
    bool promote(std::string task, std::string created) {
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::Direct) return false;
            state_ = State::Promoted;
            task_ = std::move(task);
        }
        request_->finish(std::move(created));
        return true;
    }

  private:
    enum class State { Direct, Answering, Promoted, Ended };
    const std::shared_ptr<CallSink> request_;
    std::mutex mutex_;
    State state_ = State::Direct;
    std::string task_;
};

// Whether the stateless request's capabilities declare the tasks extension.
bool declares_tasks(const Json& capabilities) {
    const auto extensions = capabilities.find("extensions");
    if (extensions == capabilities.end() || !extensions->is_object()) return false;
    const auto tasks = extensions->find(kTasksExtension);
    return tasks != extensions->end() && tasks->is_object();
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

// A request's error answer, told to the peer as the error it is.
void refuse(Peer& peer, const Message& m, const McpError& error) {
    peer.reply(error_line(m.id_text, error), &error);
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
    bool tasks_extension = false;  // a stateless request that declares it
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
        {"tasks/get", Message::Type::Request, kLegacy | kModern, &Protocol::get_task},
        {"tasks/result", Message::Type::Request, kLegacy, &Protocol::task_result},
        {"tasks/list", Message::Type::Request, kLegacy, &Protocol::list_tasks},
        {"tasks/cancel", Message::Type::Request, kLegacy | kModern, &Protocol::cancel_task},
        {"tasks/update", Message::Type::Request, kModern, &Protocol::update_task},
        {"notifications/cancelled", Message::Type::Notification, kAnyEra, &Protocol::cancelled},
        {"notifications/initialized", Message::Type::Notification, kAnyEra, &Protocol::ignore},
    };
    return table;
}

Protocol::Protocol(const ZenthoMcpServer& server, ProtocolOptions options)
    : server_(server),
      options_(options),
      calls_(std::make_shared<Calls>(options.heartbeat)),
      tasks_(std::make_shared<TaskStore>(options.tasks)),
      engine_(*server.engine()) {}

Protocol::~Protocol() {
    close(Clock::now());
}

void Protocol::handle(const Message& m, Peer& peer) {
    try {
        switch (m.type) {
            case Message::Type::Invalid:
            case Message::Type::Response:
                refuse(peer, m, m.error);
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
            refuse(peer, m, invalid_request("the id is already in use by a request in flight"));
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
            refuse(peer, m,
                   invalid_request("the session is not initialized; send initialize first, or name "
                                   "the protocol version in params._meta"));
        } else {
            refuse(peer, m, {kMethodNotFound, "method not found: " + m.method, std::nullopt});
        }
    } catch (const std::exception& e) {
        if (m.type == Message::Type::Request)
            refuse(peer, m,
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
        refuse(peer, m,
               {kInvalidParams,
                "invalid params: params._meta needs \"" + std::string(kVersionKey) +
                    "\" (a string) and \"" + std::string(kCapabilitiesKey) + "\" (an object)",
                std::nullopt});
        return std::nullopt;
    }
    if (version->get_ref<const std::string&>() != kStatelessRevision) {
        refuse(peer, m,
               {kUnsupportedVersion, "Unsupported protocol version",
                Json{{"supported", {kStatelessRevision}}, {"requested", *version}}});
        return std::nullopt;
    }
    return Incoming{m, kModern, Revision{std::string(kStatelessRevision)},
                    declares_tasks(*capabilities)};
}

void Protocol::initialize(const Incoming& r, Peer& peer) {
    if (r.era == kLegacy) {
        refuse(peer, r.message, invalid_request("the session is already initialized"));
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

Json Protocol::tools_result(bool stateless, bool task_support) const {
    Json result = wrap(Revision{stateless ? std::string(kStatelessRevision) : std::string()},
                       server_.list_tools(task_support));
    if (stateless) {
        result["ttlMs"] = kCacheTtlMs;
        result["cacheScope"] = "public";
    }
    return result;
}

const std::string& Protocol::tools_text(bool stateless, bool task_support) {
    std::call_once(tools_built_, [this] {
        tools_legacy_ = compact(tools_result(false, false));
        tools_tasks_ = compact(tools_result(false, true));
        tools_modern_ = compact(tools_result(true, false));
    });
    return stateless ? tools_modern_ : task_support ? tools_tasks_ : tools_legacy_;
}

void Protocol::list_tools(const Incoming& r, Peer& peer) {
    peer.reply(result_line_of_text(r.message.id_text,
                                   tools_text(r.era == kModern, r.revision.core_tasks())),
               nullptr);
    served_stateless(r, peer);
}

std::optional<McpError> Protocol::submit(
    const std::shared_ptr<Call>& call, ToolJob job,
    std::function<void(std::expected<ToolOutput, McpError>&&)> end) {
    // The outcome is handled on the engine's worker, where it is made: one engine, one order.
    // A client that stops reading holds the worker back, as it holds back the reading.
    auto run = [call, job = std::move(job), end = std::move(end),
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
        job = nullptr;
        end(std::move(outcome));
    };
    const auto submitted = engine_.submit(call->seq, std::move(run), options_.max_waiting_calls);
    if (submitted == EngineQueue::Submitted::Queued) return std::nullopt;
    return submitted == EngineQueue::Submitted::Full
               ? engine_busy(options_.max_waiting_calls)
               : task_failed("could not start the engine's worker thread");
}

void Protocol::call_tool(const Incoming& r, Peer& peer) {
    const Message& m = r.message;
    served_stateless(r, peer);
    const auto name = m.params.is_object() ? m.params.find("name") : m.params.end();
    if (!m.params.is_object() || name == m.params.end() || !name->is_string()) {
        refuse(
            peer, m,
            {kInvalidParams, "invalid params: tools/call needs the tool's \"name\"", std::nullopt});
        return;
    }
    const std::string& tool = name->get_ref<const std::string&>();
    const Tasking tasking = server_.tasking(tool);
    // A handshake client asks for a task; for the stateless one the server decides.
    const auto asked = m.params.find("task");
    const bool asks_task = r.revision.core_tasks() && asked != m.params.end();
    std::optional<std::chrono::milliseconds> ttl;
    if (asks_task) {
        const auto given = asked->is_object() ? asked->find("ttl") : asked->end();
        if (!asked->is_object() ||
            (given != asked->end() && !given->is_null() && !given->is_number())) {
            refuse(
                peer, m,
                invalid_params_error(
                    "invalid params: params.task is an object whose \"ttl\" is in milliseconds"));
            return;
        }
        if (given != asked->end() && given->is_number())
            ttl = std::chrono::milliseconds(
                static_cast<std::int64_t>(std::clamp(given->get<double>(), 0.0, 1e15)));
    }
    const auto arguments = m.params.find("arguments");
    auto job = server_.prepare_call(tool, arguments == m.params.end() ? Json(nullptr) : *arguments);
    if (!job) {
        refuse(peer, m, job.error());
        return;
    }
    if (asks_task && tasking == Tasking::None) {
        refuse(peer, m, task_not_supported(tool));
        return;
    }
    if (asks_task || (r.tasks_extension && tasking == Tasking::AtOnce)) {
        start_task(r, peer, std::move(*job), ttl);
        return;
    }
    const auto promotable = r.tasks_extension ? std::make_shared<PromotableSink>(peer.call_sink())
                                              : std::shared_ptr<PromotableSink>();
    auto call =
        std::make_shared<Call>(Call::Info{.seq = engine_.number(),
                                          .key = call_key(peer.scope, m.id),
                                          .token = progress_token(m.params),
                                          .progress_messages = r.revision.progress_messages()},
                               promotable ? promotable : peer.call_sink());
    if (!calls_->add(call)) {
        refuse(peer, m, invalid_request("the id is already in use by a request in flight"));
        return;
    }
    auto end = [call, calls = calls_, tasks = tasks_, promotable, id_text = m.id_text,
                revision = r.revision](std::expected<ToolOutput, McpError>&& outcome) {
        if (const auto task = promotable ? promotable->claim_outcome() : std::nullopt) {
            settle_task(*tasks, *task, revision, std::move(outcome));
            calls->deliver(*call, {});
            return;
        }
        calls->deliver(*call, answer_line(id_text, revision, std::move(outcome)));
    };
    if (auto refused = submit(call, std::move(*job), std::move(end))) {
        calls_->deliver(*call, error_line(m.id_text, *refused));
        return;
    }
    if (!promotable) return;
    // Still running when the moment comes: the call becomes a task of the caller, unless every
    // task the store keeps is still running, and then it is answered when it ends.
    timer_.at(
        std::chrono::steady_clock::now() + options_.promote_after,
        [this, call, promotable, owner = peer.owner, id_text = m.id_text] {
            auto task = tasks_->create(owner, std::nullopt);
            if (!task) return;
            if (!calls_->rekey(*call, task_key(task->id)) ||
                !promotable->promote(task->id, result_line(id_text, created_result(*task, true))))
                tasks_->forget(task->id);
        });
}

void Protocol::start_task(const Incoming& r, Peer& peer, ToolJob job,
                          std::optional<std::chrono::milliseconds> ttl) {
    const Message& m = r.message;
    const bool stateless = r.era == kModern;
    auto task = tasks_->create(peer.owner, ttl);
    if (!task) {
        refuse(peer, m, task.error());
        return;
    }
    // The stateless extension carries no progress for tasks.
    auto call = std::make_shared<Call>(
        Call::Info{.seq = engine_.number(),
                   .key = task_key(task->id),
                   .token = stateless ? std::nullopt : progress_token(m.params),
                   .progress_messages = r.revision.progress_messages(),
                   .related_task = task->id},
        std::make_shared<TaskSink>(tasks_, task->id, peer.lasting_sink()));
    calls_->add(call);
    auto end = [call, calls = calls_, tasks = tasks_, id = task->id,
                revision = r.revision](std::expected<ToolOutput, McpError>&& outcome) {
        settle_task(*tasks, id, revision, std::move(outcome));
        calls->deliver(*call, {});
    };
    if (auto refused = submit(call, std::move(job), std::move(end))) {
        calls_->deliver(*call, {});
        tasks_->forget(task->id);
        refuse(peer, m, *refused);
        return;
    }
    peer.reply(result_line(m.id_text, created_result(*task, stateless)), nullptr);
}

void Protocol::stop_call(const std::string& key) {
    if (const auto call = calls_->cancel(key)) engine_.cancel(call->seq);
}

std::optional<std::string> Protocol::task_named(const Incoming& r, Peer& peer) {
    const Message& m = r.message;
    served_stateless(r, peer);
    if (r.era == kModern && !r.tasks_extension) {
        refuse(peer, m, tasks_extension_missing(kTasksExtension));
        return std::nullopt;
    }
    if (r.era != kModern && !r.revision.core_tasks()) {
        refuse(peer, m, method_not_found_error("method not found: " + m.method));
        return std::nullopt;
    }
    if (m.method == "tasks/list") return std::string();
    const auto id = m.params.is_object() ? m.params.find("taskId") : m.params.end();
    if (!m.params.is_object() || id == m.params.end() || !id->is_string()) {
        refuse(peer, m,
               invalid_params_error("invalid params: " + m.method + " needs the \"taskId\""));
        return std::nullopt;
    }
    return id->get<std::string>();
}

void Protocol::get_task(const Incoming& r, Peer& peer) {
    const auto id = task_named(r, peer);
    if (!id) return;
    const auto task = tasks_->get(peer.owner, *id);
    if (!task) {
        refuse(peer, r.message, unknown_task());
        return;
    }
    peer.reply(result_line_of_text(r.message.id_text, task_text(*task, r.era == kModern)), nullptr);
}

void Protocol::task_result(const Incoming& r, Peer& peer) {
    const auto id = task_named(r, peer);
    if (!id) return;
    const Message& m = r.message;
    const auto task = tasks_->get(peer.owner, *id);
    if (!task) {
        refuse(peer, m, unknown_task());
        return;
    }
    if (task->ended()) {
        const std::string line = task_outcome_line(m.id_text, *task);
        peer.reply(line, nullptr);
        return;
    }
    // Waits on the request's own channel, which also carries the task's progress meanwhile.
    auto sink = peer.call_sink();
    const bool waiting = tasks_->wait(peer.owner, *id, call_key(peer.scope, m.id), sink,
                                      [sink, id_text = m.id_text](const TaskView& ended) {
                                          sink->finish(task_outcome_line(id_text, ended));
                                      });
    // Expired in between: the task had ended, and its ttl was over.
    if (!waiting) sink->finish(error_line(m.id_text, unknown_task()));
}

void Protocol::list_tasks(const Incoming& r, Peer& peer) {
    if (!task_named(r, peer)) return;
    const Message& m = r.message;
    std::optional<std::string_view> cursor;
    if (m.params.is_object())
        if (const auto given = m.params.find("cursor");
            given != m.params.end() && !given->is_null()) {
            if (!given->is_string()) {
                refuse(peer, m, invalid_params_error("invalid params: the cursor is a string"));
                return;
            }
            cursor = given->get_ref<const std::string&>();
        }
    auto page = tasks_->list(peer.owner, cursor);
    if (!page) {
        refuse(peer, m, page.error());
        return;
    }
    Json tasks = Json::array();
    for (const auto& task : page->tasks) tasks.push_back(task_json(task, false));
    Json result{{"tasks", std::move(tasks)}};
    if (page->next_cursor) result["nextCursor"] = *page->next_cursor;
    peer.reply(result_line(m.id_text, result), nullptr);
}

void Protocol::cancel_task(const Incoming& r, Peer& peer) {
    const auto id = task_named(r, peer);
    if (!id) return;
    const bool stateless = r.era == kModern;
    auto ended = tasks_->cancel(peer.owner, *id);
    // The extension's cancel is a request the server may find overtaken: a task that ended
    // first is acknowledged and keeps its outcome. The handshake era refuses it.
    if (!ended && !(stateless && tasks_->get(peer.owner, *id))) {
        refuse(peer, r.message, ended.error());
        return;
    }
    // Exactly as notifications/cancelled stops a call: its stop, or out of the queue.
    if (ended) stop_call(task_key(*id));
    peer.reply(result_line(r.message.id_text,
                           stateless ? wrap(r.revision, Json::object()) : task_json(*ended, false)),
               nullptr);
}

// This server never asks for input, so no response can be outstanding: every one is ignored.
void Protocol::update_task(const Incoming& r, Peer& peer) {
    const auto id = task_named(r, peer);
    if (!id) return;
    if (!tasks_->get(peer.owner, *id)) {
        refuse(peer, r.message, unknown_task());
        return;
    }
    peer.reply(result_line(r.message.id_text, wrap(r.revision, Json::object())), nullptr);
}

void Protocol::cancel(const std::string& scope, const Json& id) {
    const std::string key = call_key(scope, id);
    stop_call(key);
    tasks_->stop_waiting(key);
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
    timer_.close();
    for (const auto& id : tasks_->working()) stop_call(task_key(id));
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
    if (Revision{result["protocolVersion"].get<std::string>()}.core_tasks())
        result["capabilities"]["tasks"] = {{"list", Json::object()},
                                           {"cancel", Json::object()},
                                           {"requests", {{"tools", {{"call", Json::object()}}}}}};
    return result;
}

}  // namespace zentho::mcp
