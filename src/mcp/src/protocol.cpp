// The life of an MCP session: which era each request belongs to, the method table, tool calls
// from their registration to their one answer, progress and cancellation.
#include "protocol.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <thread>
#include <variant>

#include "jsonrpc.hpp"
#include "tasks.hpp"
#include "text.hpp"

namespace zentho::mcp {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::array<std::string_view, 4> kLegacyRevisions{"2024-11-05", "2025-03-26", "2025-06-18",
                                                           "2025-11-25"};
// The first legacy revision has no "message" in a progress notification.
constexpr std::string_view kRevisionWithoutProgressMessages = "2024-11-05";

constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";
constexpr std::int32_t kUnsupportedVersion = -32022;
// The self-description and the tool list change only with the program.
constexpr std::int64_t kCacheTtlMs = 3600000;

constexpr std::size_t kAnswerThreads = 2;
constexpr auto kMinProgressGap = 100ms;  // at most ten notifications a second per call
// Once a percentage has been reported, later updates that bring none move this little.
constexpr double kProgressNudge = 1.0 / 64;

constexpr std::string_view kWaitingForEngine = "waiting for the engine: busy with another call";
constexpr std::string_view kRunning = "waiting for the application to finish the command";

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

// ---- Tool calls in flight ----------------------------------------------------------------

// One tools/call from its registration to its answer. The mutex orders everything sent for the
// call: progress only while it is neither answered nor cancelled, the answer at most once.
class RequestContext {
  public:
    RequestContext(std::uint64_t seq_, std::string key_, std::string id_text_, Revision revision_,
                   std::optional<Json> token_)
        : seq(seq_),
          key(std::move(key_)),
          id_text(std::move(id_text_)),
          revision(std::move(revision_)),
          token(std::move(token_)),
          progress_(Clock::now()) {}

    const std::uint64_t seq;  // the call's place in the queues
    const std::string key;    // id_key of its id
    const std::string id_text;
    const Revision revision;
    const std::optional<Json> token;  // progress token
    std::stop_source stop;

    // The call takes the engine; false when it was cancelled first.
    bool begin() {
        std::lock_guard lock(mutex_);
        if (cancelled_) return false;
        running_ = true;
        return true;
    }
    // True when the answer may be sent: the call was not cancelled. Later cancels are ignored.
    bool finish() {
        std::lock_guard lock(mutex_);
        if (cancelled_) return false;
        answered_ = true;
        return true;
    }
    // False when the call is already answered.
    bool cancel() {
        std::lock_guard lock(mutex_);
        if (answered_) return false;
        cancelled_ = true;
        stop.request_stop();
        return true;
    }

    // A report of the core's long wait, sent unless a notification went out less than 100 ms
    // ago; then the next one carries it.
    void report(const WaitProgress& progress, OutputQueue& output) noexcept {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        if (progress_.report(progress, now)) send(now, output);
    }
    // Sends a kept report once it may go, and the latest state when the call has been quiet for
    // `gap`. Returns when the next notification is due.
    Clock::time_point heartbeat(Clock::time_point now, Clock::duration gap, OutputQueue& output) {
        std::lock_guard lock(mutex_);
        if (progress_.due(now, gap)) send(now, output);
        return progress_.next_due(gap);
    }

  private:
    // With the mutex held. A notification that cannot be built is not sent: it is called from
    // the core's wait and from the heartbeat thread, which nothing may end.
    void send(Clock::time_point now, OutputQueue& output) noexcept {
        if (answered_ || cancelled_ || !token) return;
        try {
            build_and_offer(now, output);
        } catch (...) {
        }
    }
    void build_and_offer(Clock::time_point now, OutputQueue& output) {
        const auto notice = progress_.next();
        Json params{{"progressToken", *token}, {"progress", notice.progress}};
        if (notice.total) params["total"] = *notice.total;
        if (revision.progress_messages()) {
            const std::string_view message = !running_                ? kWaitingForEngine
                                             : notice.message.empty() ? kRunning
                                                                      : notice.message;
            params["message"] = message;
        }
        if (output.offer(notification_line("notifications/progress", params)))
            progress_.sent(notice, now);
    }

    std::mutex mutex_;
    bool running_ = false;
    bool answered_ = false;
    bool cancelled_ = false;
    CallProgress progress_;
};

// The calls in flight by id. Lock order: the registry, then a call's own mutex.
class Registry {
  public:
    // False when a call with this id is in flight.
    bool add(std::shared_ptr<RequestContext> call) {
        {
            std::lock_guard lock(mutex_);
            if (!calls_.emplace(call->key, call).second) return false;
            if (call->token) ++with_tokens_;
        }
        changed_.notify_all();
        return true;
    }
    bool contains(const std::string& key) {
        std::lock_guard lock(mutex_);
        return calls_.contains(key);
    }
    // Takes the call out and marks it cancelled; nothing when it is unknown or answered.
    std::shared_ptr<RequestContext> cancel(const std::string& key) {
        std::shared_ptr<RequestContext> call;
        {
            std::lock_guard lock(mutex_);
            const auto it = calls_.find(key);
            if (it == calls_.end() || !it->second->cancel()) return nullptr;
            call = it->second;
            erase(it);
        }
        changed_.notify_all();
        return call;
    }
    void remove(const RequestContext& call) {
        {
            std::lock_guard lock(mutex_);
            const auto it = calls_.find(call.key);
            if (it != calls_.end() && it->second.get() == &call) erase(it);
        }
        changed_.notify_all();
    }
    bool wait_empty(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return calls_.empty(); });
    }

    // A call's wait reported: the heartbeat looks again, as a report held back may now be due
    // sooner than anything it waits for. Called from the core's wait, which nothing may end.
    void nudge() noexcept {
        try {
            {
                std::lock_guard lock(mutex_);
                ++nudges_;
            }
            changed_.notify_all();
        } catch (...) {
        }
    }

    // The heartbeat: until closed, every call with a token hears at least every `gap`, and a
    // report held back goes out the moment it may.
    void beat(OutputQueue& output, Clock::duration gap) {
        std::unique_lock lock(mutex_);
        while (!closed_) {
            if (with_tokens_ == 0) {
                changed_.wait(lock, [&] { return closed_ || with_tokens_ > 0; });
                continue;
            }
            const auto now = Clock::now();
            auto wake = now + gap;
            for (const auto& [key, call] : calls_)
                if (call->token) wake = std::min(wake, call->heartbeat(now, gap, output));
            // Still due: the output refused the notification; it is tried again after the gap.
            if (wake <= now) wake = now + kMinProgressGap;
            const auto seen = nudges_;
            changed_.wait_until(lock, wake, [&] { return closed_ || nudges_ != seen; });
        }
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }

  private:
    using Calls = std::map<std::string, std::shared_ptr<RequestContext>>;
    void erase(Calls::iterator it) {
        if (it->second->token) --with_tokens_;
        calls_.erase(it);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    Calls calls_;
    std::size_t with_tokens_ = 0;
    std::uint64_t nudges_ = 0;
    bool closed_ = false;
};

// Writes a finished call's answer. Runs on the answer pool (or the engine's worker when the pool
// is gone); building the line may run out of memory, which fails this call alone.
void deliver(const std::shared_ptr<RequestContext>& call,
             std::expected<ToolOutput, McpError> outcome, OutputQueue& output, Registry& registry) {
    std::string line;
    try {
        try {
            line = outcome ? result_line(call->id_text,
                                         wrap(call->revision,
                                              ZenthoMcpServer::call_result(std::move(*outcome))))
                           : error_line(call->id_text, outcome.error());
        } catch (const std::exception& e) {
            line = error_line(call->id_text, task_failed(e.what()));
        }
    } catch (...) {
        line.clear();  // not even the error fits: the call goes unanswered rather than the server
    }
    if (call->finish() && !line.empty()) output.push(std::move(line));
    registry.remove(*call);
}

// ---- The session ---------------------------------------------------------------------------

struct AwaitingFirst {};
struct Handshake {
    std::string version;
};
struct Stateless {};
using SessionState = std::variant<AwaitingFirst, Handshake, Stateless>;

// Which era a request is read in: stateless when its _meta names the envelope's keys, legacy
// after the handshake, and not yet settled before it.
enum Era : unsigned { kUnsettled = 1, kLegacy = 2, kModern = 4 };
constexpr unsigned kAnyEra = kUnsettled | kLegacy | kModern;

struct Incoming {
    const Message& message;
    Era era;
    Revision revision;
};

class McpSession;
using Handler = void (McpSession::*)(const Incoming&);

struct Method {
    std::string_view name;
    Message::Type type;  // Request or Notification
    unsigned eras;
    Handler handler;
};

class McpSession {
  public:
    McpSession(const ZenthoMcpServer& server, std::ostream& out, const ServeOptions& options)
        : server_(server),
          options_(options),
          output_(std::make_shared<OutputQueue>(out, options.max_queued_output)),
          registry_(std::make_shared<Registry>()),
          answers_(std::make_shared<TaskQueue>(kAnswerThreads)),
          tools_legacy_(compact(tools_result(Revision{}))),
          tools_modern_(compact(tools_result(Revision{std::string(kStatelessRevision)}))) {}

    ServeOutcome run(std::istream& in) {
        LineReader reader(in, options_.max_line_bytes);
        while (auto line = reader.next()) {
            if (trim(line->text).empty() && !line->too_long) continue;
            take(*line);
            if (handshake_failure_) return end(std::move(handshake_failure_));
            if (auto failure = output_->failure())
                return end(ServeFailure{"could not write to standard output", {*failure}});
        }
        if (const auto& failure = reader.failure())
            return end(ServeFailure{"could not read standard input", {*failure}});
        if (std::holds_alternative<AwaitingFirst>(state_) && !answered_)
            return end(ServeFailure{"the input ended before the initialize request", {}});
        return end(std::nullopt);
    }

  private:
    // One line, whatever it holds: nothing a client sends may end the reading thread.
    void take(const LineReader::Line& line) {
        try {
            std::optional<Message> m;
            try {
                m = read_message(line, options_.max_line_bytes);
            } catch (const std::bad_alloc&) {
                // A line too big to take apart in memory; the next one may fit.
                output_->push(error_line(
                    "null",
                    {kParseError, "parse error: out of memory reading the line", std::nullopt}));
                return;
            }
            try {
                handle(*m);
            } catch (const std::exception& e) {
                reply_error(*m, {kInternalError,
                                 std::string("internal error: the request could not be handled: ") +
                                     e.what(),
                                 std::nullopt});
            }
        } catch (...) {
            // Not even the error answer could be built; the client hears nothing of this line.
        }
    }

    static const std::array<Method, 7>& methods() {
        static const std::array<Method, 7> table{{
            {"initialize", Message::Type::Request, kUnsettled | kLegacy, &McpSession::initialize},
            {"ping", Message::Type::Request, kUnsettled | kLegacy, &McpSession::ping},
            {"server/discover", Message::Type::Request, kAnyEra, &McpSession::discover},
            {"tools/list", Message::Type::Request, kLegacy | kModern, &McpSession::list_tools},
            {"tools/call", Message::Type::Request, kLegacy | kModern, &McpSession::call_tool},
            {"notifications/cancelled", Message::Type::Notification, kAnyEra, &McpSession::cancel},
            {"notifications/initialized", Message::Type::Notification, kAnyEra,
             &McpSession::ignore},
        }};
        return table;
    }

    void handle(const Message& m) {
        switch (m.type) {
            case Message::Type::Invalid:
            case Message::Type::Response:
                output_->push(error_line(m.id_text, m.error));
                return;
            case Message::Type::Notification:
                // Unknown notifications and the envelope of known ones are ignored.
                for (const auto& method : methods())
                    if (method.type == m.type && method.name == m.method)
                        (this->*method.handler)({m, kUnsettled, {}});
                return;
            case Message::Type::Request:
                break;
        }
        if (registry_->contains(id_key(m.id))) {
            reply_error(m, invalid_request("the id is already in use by a request in flight"));
            return;
        }
        auto incoming = classify(m);
        if (!incoming) return;
        const auto method = std::ranges::find_if(methods(), [&](const Method& entry) {
            return entry.type == Message::Type::Request && entry.name == m.method;
        });
        if (method != methods().end() && (method->eras & incoming->era) != 0) {
            (this->*method->handler)(*incoming);
        } else if (method != methods().end() && incoming->era != kModern) {
            // tools/list or tools/call before the handshake, from a client that named no era.
            reply_error(
                m, invalid_request("the session is not initialized; send initialize first, or name "
                                   "the protocol version in params._meta"));
        } else {
            reply_error(m, {kMethodNotFound, "method not found: " + m.method, std::nullopt});
        }
    }

    // The era of a request, or nothing when its envelope was refused (and answered).
    std::optional<Incoming> classify(const Message& m) {
        const Json* meta = nullptr;
        if (m.params.is_object())
            if (const auto it = m.params.find("_meta"); it != m.params.end() && it->is_object())
                meta = &*it;
        const bool modern =
            meta && (meta->contains(kVersionKey) || meta->contains(kCapabilitiesKey));
        if (!modern) {
            if (const auto* handshake = std::get_if<Handshake>(&state_))
                return Incoming{m, kLegacy, Revision{handshake->version}};
            return Incoming{m, kUnsettled, Revision{}};
        }
        const auto version = meta->find(kVersionKey);
        const auto capabilities = meta->find(kCapabilitiesKey);
        if (version == meta->end() || !version->is_string() || capabilities == meta->end() ||
            !capabilities->is_object()) {
            reply_error(
                m, {kInvalidParams,
                    "invalid params: params._meta needs \"" + std::string(kVersionKey) +
                        "\" (a string) and \"" + std::string(kCapabilitiesKey) + "\" (an object)",
                    std::nullopt});
            return std::nullopt;
        }
        if (version->get_ref<const std::string&>() != kStatelessRevision) {
            reply_error(m, {kUnsupportedVersion, "Unsupported protocol version",
                            Json{{"supported", {kStatelessRevision}}, {"requested", *version}}});
            return std::nullopt;
        }
        return Incoming{m, kModern, Revision{std::string(kStatelessRevision)}};
    }

    void reply_text(const Message& m, std::string_view result_text) {
        output_->push(result_line_of_text(m.id_text, result_text));
        answered_ = true;
    }
    void reply(const Message& m, const Json& result) {
        output_->push(result_line(m.id_text, result));
        answered_ = true;
    }
    void reply_error(const Message& m, const McpError& error) {
        output_->push(error_line(m.id_text, error));
    }
    // A stateless request served, outside the discovery that may precede a handshake.
    void served_stateless(const Incoming& r) {
        if (r.era == kModern && std::holds_alternative<AwaitingFirst>(state_)) state_ = Stateless{};
    }

    // ---- Handlers

    void initialize(const Incoming& r) {
        if (r.era == kLegacy) {
            reply_error(r.message, invalid_request("the session is already initialized"));
            return;
        }
        const Json& params = r.message.params;
        const auto version = params.is_object() ? params.find("protocolVersion") : params.end();
        const bool given = params.is_object() && version != params.end() && version->is_string();
        Json result = initialize_result(given ? version->get_ref<const std::string&>() : "");
        std::string negotiated = result["protocolVersion"];
        reply(r.message, result);
        if (auto synced = output_->sync(); !synced) {
            handshake_failure_ =
                ServeFailure{"could not write the initialize reply", {std::move(synced.error())}};
            return;
        }
        state_ = Handshake{std::move(negotiated)};
    }

    void ping(const Incoming& r) { reply(r.message, Json::object()); }

    void discover(const Incoming& r) { reply(r.message, discover_result()); }

    Json tools_result(const Revision& revision) const {
        Json result = wrap(revision, server_.list_tools());
        if (revision.stateless()) {
            result["ttlMs"] = kCacheTtlMs;
            result["cacheScope"] = "public";
        }
        return result;
    }

    void list_tools(const Incoming& r) {
        reply_text(r.message, r.era == kModern ? tools_modern_ : tools_legacy_);
        served_stateless(r);
    }

    void call_tool(const Incoming& r) {
        const Message& m = r.message;
        served_stateless(r);
        const auto name = m.params.is_object() ? m.params.find("name") : m.params.end();
        if (!m.params.is_object() || name == m.params.end() || !name->is_string()) {
            reply_error(m, {kInvalidParams, "invalid params: tools/call needs the tool's \"name\"",
                            std::nullopt});
            return;
        }
        const auto arguments = m.params.find("arguments");
        auto job = server_.prepare_call(name->get_ref<const std::string&>(),
                                        arguments == m.params.end() ? Json(nullptr) : *arguments);
        if (!job) {
            reply_error(m, job.error());
            return;
        }
        auto call = std::make_shared<RequestContext>(++calls_, id_key(m.id), m.id_text, r.revision,
                                                     progress_token(m.params));
        registry_->add(call);
        if (call->token) start_heartbeat();
        auto task = [call, job = std::move(*job), output = output_, registry = registry_,
                     answers = std::weak_ptr<TaskQueue>(answers_)]() mutable {
            if (!call->begin()) return;
            CallContext context{call->stop.get_token(), {}};
            if (call->token)
                context.progress = [call, output, registry](const WaitProgress& p) {
                    call->report(p, *output);
                    registry->nudge();
                };
            std::expected<ToolOutput, McpError> outcome;
            try {
                outcome = job(context);
            } catch (const std::exception& e) {
                outcome = std::unexpected(task_failed(std::string("the tool threw ") + e.what()));
            } catch (...) {
                outcome = std::unexpected(task_failed("the tool threw an unknown exception"));
            }
            job = nullptr;
            auto answer = [call, outcome = std::move(outcome), output, registry]() mutable {
                deliver(call, std::move(outcome), *output, *registry);
            };
            const auto pool = answers.lock();
            if (!pool || !pool->submit(call->seq, answer)) answer();
        };
        if (!engine_.submit(call->seq, std::move(task))) {
            registry_->remove(*call);
            reply_error(m, task_failed("could not start the engine's worker thread"));
        }
    }

    static std::optional<Json> progress_token(const Json& params) {
        const auto meta = params.find("_meta");
        if (meta == params.end() || !meta->is_object()) return std::nullopt;
        const auto token = meta->find("progressToken");
        if (token == meta->end() || !(token->is_string() || token->is_number_integer()))
            return std::nullopt;
        return *token;
    }

    void start_heartbeat() {
        if (heartbeat_.joinable()) return;
        try {
            heartbeat_ = std::thread(
                [registry = registry_, output = output_, gap = options_.heartbeat]() noexcept {
                    registry->beat(*output, gap);
                });
        } catch (const std::system_error&) {
            // Without it, calls report only what their waits report.
        }
    }

    // Unknown, finished and malformed cancels are ignored.
    void cancel(const Incoming& r) {
        const Json& params = r.message.params;
        if (!params.is_object()) return;
        const auto id = params.find("requestId");
        if (id == params.end() || !(id->is_string() || id->is_number())) return;
        if (const auto call = registry_->cancel(id_key(*id))) engine_.cancel(call->seq);
    }

    void ignore(const Incoming&) {}

    // Gives calls in flight (not cancelled ones) until the deadline to answer, then lets the
    // writer finish by the same deadline.
    ServeOutcome end(std::optional<ServeFailure> failure) {
        const auto deadline = Clock::now() + options_.drain_limit;
        registry_->wait_empty(deadline);
        const bool engine_ended = engine_.close(deadline);
        const bool answers_ended = answers_->close(deadline);
        registry_->close();
        if (heartbeat_.joinable()) heartbeat_.join();
        const bool written = output_->finish(deadline);
        return {std::move(failure), !written || !engine_ended || !answers_ended};
    }

    const ZenthoMcpServer& server_;
    ServeOptions options_;
    std::shared_ptr<OutputQueue> output_;
    std::shared_ptr<Registry> registry_;
    std::shared_ptr<TaskQueue> answers_;
    // Calls waiting for the engine, run one at a time by its one worker.
    TaskQueue engine_{1};
    std::thread heartbeat_;
    const std::string tools_legacy_;
    const std::string tools_modern_;
    SessionState state_;
    bool answered_ = false;  // a request got a result
    std::optional<ServeFailure> handshake_failure_;
    std::uint64_t calls_ = 0;
};

}  // namespace

bool CallProgress::report(const WaitProgress& progress, TimePoint now) noexcept {
    try {
        message_ = progress.message;
    } catch (...) {
        message_.clear();
    }
    if (progress.percent) percent_ = progress.percent;
    unsent_ = true;
    return !last_sent_ || now - *last_sent_ >= kMinProgressGap;
}

bool CallProgress::due(TimePoint now, std::chrono::steady_clock::duration quiet) const {
    return now >= next_due(quiet);
}

CallProgress::TimePoint CallProgress::next_due(std::chrono::steady_clock::duration quiet) const {
    if (unsent_ && !last_sent_) return registered_;
    const auto base = last_sent_.value_or(registered_);
    return base + (unsent_ ? std::min<std::chrono::steady_clock::duration>(kMinProgressGap, quiet)
                           : quiet);
}

CallProgress::Notice CallProgress::next() const {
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

Json initialize_result(std::string_view requested_version) {
    const bool known =
        std::ranges::find(kLegacyRevisions, requested_version) != kLegacyRevisions.end();
    Json result = ZenthoMcpServer::get_info();
    result["protocolVersion"] = known ? requested_version : kLegacyRevisions.back();
    return result;
}

ServeOutcome serve(const ZenthoMcpServer& server, std::istream& in, std::ostream& out,
                   const ServeOptions& options) {
    return McpSession(server, out, options).run(in);
}

}  // namespace zentho::mcp
