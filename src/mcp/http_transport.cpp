// MCP over Streamable HTTP: the gate every request passes, the headers the stateless revision
// mirrors from the body, the sessions of the handshake revisions, a call's answer as JSON or as
// an event stream, and the access log.
#include "mcp/http_transport.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/platform.hpp"
#include "core/text.hpp"

namespace zentho::mcp {
namespace {

using Clock = std::chrono::steady_clock;
using http::Header;
using http::Headers;

constexpr std::string_view kEndpointPath = "/mcp";
// Sessions of handshake clients that never end theirs are forgotten, oldest first.
constexpr std::size_t kMaxSessions = 4096;

// The host part of a Host header or an origin's authority: without the port, brackets kept.
std::string_view host_part(std::string_view authority) {
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

// A dotted-decimal IPv4 address in full, four parts of 0 to 255 without leading zeros (which
// some resolvers read as octal).
bool full_dotted_ipv4(std::string_view text, std::uint8_t& first) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (!text.starts_with('.')) return false;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9')
            ++digits;
        if (digits == 0 || digits > 3 || (digits > 1 && text[0] == '0')) return false;
        unsigned value = 0;
        std::from_chars(text.data(), text.data() + digits, value);
        if (value > 255) return false;
        if (part == 0) first = static_cast<std::uint8_t>(value);
        text.remove_prefix(digits);
    }
    return text.empty();
}

// The methods and headers a page at an allowed origin may use, for the preflight's answer.
constexpr std::string_view kCorsMethods = "POST, GET, DELETE";
constexpr std::string_view kCorsHeaders =
    "Authorization, Content-Type, MCP-Protocol-Version, Mcp-Method, Mcp-Name, Mcp-Session-Id, "
    "Last-Event-ID";
// How much of a name a client sent the log keeps.
constexpr std::size_t kLoggedNameBytes = 100;

// A name as the client sent it, safe on one log line: bytes outside printable ASCII, the space
// and the backslash as \xHH, cut to kLoggedNameBytes.
std::string log_field(std::string_view text) {
    if (text.empty()) return "-";
    std::string out;
    for (const char c : text.substr(0, kLoggedNameBytes)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7f && byte != '\\') {
            out.push_back(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(byte));
            out += hex;
        }
    }
    if (text.size() > kLoggedNameBytes) out += "...";
    return out;
}

// Whether an answer line reports a failure: a JSON-RPC error, or a tool result marked as one.
// Answers are written with their keys in order, so an error's starts with its "error" member.
bool reports_failure(std::string_view line) {
    return line.starts_with("{\"error\":") ||
           line.find("\"isError\":true") != std::string_view::npos;
}

// An answer to no request in particular: one the transport refuses before reading its body.
std::string error_body(const McpError& error) {
    return error_line("null", error);
}

Headers json_headers() {
    return {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
}

std::string sse_event(std::string_view line) {
    std::string event = "event: message\ndata: ";
    event.append(line);
    event.append("\n\n");
    return event;
}

// The UTC time of day with milliseconds, as the log shows it.
std::string utc_now() {
    return utc_timestamp(std::chrono::system_clock::now());
}

// One line per request: when it ended, who asked, in which era, what, and how it went.
class AccessLog {
  public:
    AccessLog(std::ostream& out, bool quiet) : out_(out), quiet_(quiet) {}

    struct Entry {
        Clock::time_point start = Clock::now();
        std::string peer;
        std::string era = "-";
        std::string method = {};
        std::string tool = {};
    };

    void write(const Entry& entry, std::string_view status) {
        if (quiet_) return;
        const auto ms =
            std::chrono::duration<double, std::milli>(Clock::now() - entry.start).count();
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.1fms", ms);
        std::string line = utc_now() + ' ' + (entry.peer.empty() ? "-" : entry.peer) + ' ' +
                           entry.era + ' ' + log_field(entry.method) + ' ' + log_field(entry.tool) +
                           ' ' + std::string(status) + ' ' + duration + '\n';
        std::lock_guard lock(mutex_);
        out_ << line << std::flush;
    }
    void write(const Entry& entry, int status, bool failed = false) {
        write(entry, std::to_string(status) + (failed ? "-error" : ""));
    }

  private:
    std::ostream& out_;
    const bool quiet_;
    std::mutex mutex_;
};

// The sessions of handshake clients: the revision each negotiated.
class Sessions {
  public:
    // A new session's id, or nothing when the system's generator gave no bytes for one.
    std::optional<std::string> open(std::string version) {
        auto id = platform::random_id();
        if (!id) return std::nullopt;
        std::lock_guard lock(mutex_);
        if (sessions_.size() >= kMaxSessions) {
            const auto oldest = std::ranges::min_element(
                sessions_, {}, [](const auto& entry) { return entry.second.used; });
            sessions_.erase(oldest);
        }
        sessions_[*id] = {std::move(version), ++uses_};
        return id;
    }
    std::optional<std::string> find(const std::string& id) {
        std::lock_guard lock(mutex_);
        const auto it = sessions_.find(id);
        if (it == sessions_.end()) return std::nullopt;
        it->second.used = ++uses_;
        return it->second.version;
    }
    bool close(const std::string& id) {
        std::lock_guard lock(mutex_);
        return sessions_.erase(id) > 0;
    }

  private:
    struct Session {
        std::string version;
        std::uint64_t used = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Session> sessions_;
    std::uint64_t uses_ = 0;
};

// The answer to one POST that carries a tool call: JSON when nothing comes before the answer,
// else an event stream, opened by the first progress notification.
class Exchange final : public CallSink {
  public:
    Exchange(std::shared_ptr<http::Responder> responder, bool may_stream, Headers headers,
             AccessLog& log, AccessLog::Entry entry)
        : responder_(std::move(responder)),
          may_stream_(may_stream),
          headers_(std::move(headers)),
          log_(log),
          entry_(std::move(entry)) {}

    bool offer(std::string line) override {
        std::lock_guard lock(mutex_);
        if (ended_ || !open_stream()) return false;
        return responder_->write(sse_event(line));
    }

    // The client ended its sending side with the call open. In the stateless revision a client
    // cancels by going away, which looks the same until a write fails: the answer becomes a
    // stream that comments keep alive, so a client gone is found and its call cancelled, while
    // one that only half-closed still gets its answer.
    void sending_ended() {
        std::lock_guard lock(mutex_);
        if (ended_ || streaming_ || !open_stream()) return;
        responder_->keep_alive(":\n\n");
    }

    void finish(std::optional<std::string> answer) override {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        const bool failed = answer && reports_failure(*answer);
        log_.write(entry_, !answer      ? "cancelled"
                           : streaming_ ? (failed ? "200-stream-error" : "200-stream")
                                        : (failed ? "200-error" : "200"));
        if (streaming_) {
            if (answer) responder_->write(sse_event(*answer));
            responder_->end();
        } else if (answer) {
            Headers headers = headers_;
            for (auto& header : json_headers()) headers.push_back(std::move(header));
            responder_->respond(200, std::move(headers), std::move(*answer));
        } else {
            // Cancelled before anything was sent: accepted, and answered by nothing.
            responder_->respond(202, headers_, {});
        }
    }

    // The connection failed before the answer (a stream's write found the client gone).
    void closed() {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        log_.write(entry_, "closed");
    }

  private:
    // With the mutex held: the answer is an event stream from now on, if the client takes one.
    bool open_stream() {
        if (streaming_) return true;
        if (!may_stream_) return false;
        Headers headers = headers_;
        headers.push_back({"Content-Type", "text/event-stream"});
        headers.push_back({"Cache-Control", "no-cache"});
        headers.push_back({"X-Accel-Buffering", "no"});
        streaming_ = responder_->start_stream(std::move(headers));
        return streaming_;
    }

    const std::shared_ptr<http::Responder> responder_;
    const bool may_stream_;
    const Headers headers_;
    AccessLog& log_;
    const AccessLog::Entry entry_;
    std::mutex mutex_;
    bool streaming_ = false;
    bool ended_ = false;
};

// One POST as the protocol sees it: the era it settled and the answer it made at once.
class HttpPeer final : public Peer {
  public:
    explicit HttpPeer(std::function<std::shared_ptr<Exchange>()> make_exchange)
        : make_exchange_(std::move(make_exchange)) {}

    void reply(std::string line, const McpError* error) override {
        answer = std::move(line);
        error_code = error ? std::optional(error->code) : std::nullopt;
    }
    std::shared_ptr<CallSink> call_sink() override {
        exchange = make_exchange_();
        return exchange;
    }

    std::optional<std::string> answer;
    std::optional<std::int32_t> error_code;
    std::shared_ptr<Exchange> exchange;

  private:
    std::function<std::shared_ptr<Exchange>()> make_exchange_;
};

// A responder that adds the same headers to whatever is answered (CORS for an allowed origin).
class WithHeaders final : public http::Responder {
  public:
    WithHeaders(std::shared_ptr<http::Responder> inner, Headers extra)
        : inner_(std::move(inner)), extra_(std::move(extra)) {}

    bool respond(int status, Headers headers, std::string body) override {
        headers.insert(headers.end(), extra_.begin(), extra_.end());
        return inner_->respond(status, std::move(headers), std::move(body));
    }
    bool start_stream(Headers headers) override {
        headers.insert(headers.end(), extra_.begin(), extra_.end());
        return inner_->start_stream(std::move(headers));
    }
    bool write(std::string piece) override { return inner_->write(std::move(piece)); }
    void end() override { inner_->end(); }
    void on_close(std::function<void()> callback) override {
        inner_->on_close(std::move(callback));
    }
    void on_end_of_stream(std::function<void()> callback) override {
        inner_->on_end_of_stream(std::move(callback));
    }
    void keep_alive(std::string piece) override { inner_->keep_alive(std::move(piece)); }

  private:
    const std::shared_ptr<http::Responder> inner_;
    const Headers extra_;
};

class McpHttp {
  public:
    McpHttp(const ZenthoMcpServer& server, const HttpOptions& options, std::ostream& log)
        : options_(options), log_(log, options.quiet), protocol_(server, options.protocol) {}

    void handle(http::Request request, std::shared_ptr<http::Responder> responder) {
        AccessLog::Entry entry{.peer = request.peer, .method = request.method};
        if (auto cors = cors_headers(request))
            responder = std::make_shared<WithHeaders>(std::move(responder), std::move(*cors));
        // The log line goes first, so it is there by the time the client has the answer.
        const auto refuse = [&](int status, std::string body, Headers headers = {}) {
            if (!body.empty())
                for (auto& header : json_headers()) headers.push_back(std::move(header));
            log_.write(entry, status);
            responder->respond(status, std::move(headers), std::move(body));
        };
        const std::string_view path =
            std::string_view(request.target).substr(0, std::string_view(request.target).find('?'));
        if (path != kEndpointPath) {
            refuse(404, error_body(invalid_request_error("not found: MCP is served at /mcp")));
            return;
        }
        if (request.method == "DELETE") {
            const auto id = request.header("Mcp-Session-Id");
            if (!id) {
                refuse(405, {}, {{"Allow", "POST, DELETE"}});
            } else if (sessions_.close(std::string(*id))) {
                refuse(200, {});
            } else {
                refuse(404, error_body(session_not_found_error("session not found")));
            }
            return;
        }
        if (request.method != "POST") {
            refuse(405, {}, {{"Allow", "POST, DELETE"}});
            return;
        }
        const auto type = request.header("Content-Type");
        if (!type || !names_media_type(*type, "application/json")) {
            refuse(415, error_body(invalid_request_error("the body must be application/json")));
            return;
        }
        post(std::move(request), responder, std::move(entry));
    }

    // Serving starts once the address is known to be one it may serve on; on a loopback one the
    // Host header must name a loopback host.
    void serve(bool loopback) {
        loopback_ = loopback;
        serving_ = true;
    }

    // Refuses new requests and answers the calls in flight by the deadline.
    bool drain(Clock::time_point deadline) {
        serving_ = false;
        return protocol_.close(deadline);
    }

  private:
    struct Refusal {
        int status;
        McpError error;  // unused when the status is not an error's
        Headers headers = {};
    };

  public:
    // Host, Origin and token: the same for every request, on its headers alone, before its body
    // is read. A refusal closes the connection and leaves one log line.
    std::optional<http::Answer> gate(const http::Request& request) {
        auto refusal = refusal_of(request);
        if (!refusal) return std::nullopt;
        AccessLog::Entry entry{.peer = request.peer, .method = request.method};
        log_.write(entry, refusal->status);
        if (refusal->status < 300) return http::Answer{refusal->status, refusal->headers, {}};
        for (auto& header : json_headers()) refusal->headers.push_back(std::move(header));
        return http::Answer{refusal->status, std::move(refusal->headers),
                            error_body(refusal->error)};
    }

    // The server's own answers (a body too large, a request that is not HTTP): one line each.
    void refused(const http::Request& request, int status) {
        log_.write({.peer = request.peer, .method = request.method}, status);
    }

  private:
    // Whether a Host names this loopback server: localhost, [::1], an address of 127.0.0.0/8 in
    // full, or a name given with --allow-host; with a port or without. Never by prefix: a name
    // such as 127.0.0.1.example can be made to resolve anywhere.
    bool allowed_host(std::string_view authority) const {
        const std::string_view host = host_part(authority);
        const std::string_view rest = authority.substr(host.size());
        if (!rest.empty() &&
            !(rest.size() > 1 && rest.size() <= 6 && rest.front() == ':' &&
              std::ranges::all_of(rest.substr(1), [](char c) { return c >= '0' && c <= '9'; })))
            return false;
        std::uint8_t first = 0;
        if (ascii_iequal(host, "localhost") || host == "[::1]" ||
            (full_dotted_ipv4(host, first) && first == 127))
            return true;
        return std::ranges::any_of(options_.allowed_hosts,
                                   [&](const auto& name) { return ascii_iequal(name, host); });
    }

    // An Origin given with --allow-origin (not the server's own, which needs no CORS).
    bool allowed_origin(std::string_view origin) const {
        return std::ranges::any_of(options_.allowed_origins,
                                   [&](const auto& o) { return ascii_iequal(o, origin); });
    }

    // What every answer to a page at an allowed origin carries, so its browser lets it read it.
    std::optional<Headers> cors_headers(const http::Request& request) const {
        const auto origin = request.header("Origin");
        if (!origin || !allowed_origin(*origin)) return std::nullopt;
        return Headers{{"Access-Control-Allow-Origin", std::string(*origin)},
                       {"Access-Control-Expose-Headers", "Mcp-Session-Id"},
                       {"Vary", "Origin"}};
    }

    std::optional<Refusal> refusal_of(const http::Request& request) const {
        if (!serving_)
            return Refusal{503, internal_error("the server is not serving yet, or any more")};
        if (loopback_) {
            const auto host = request.header("Host");
            if (!host || !allowed_host(*host))
                return Refusal{403, invalid_request_error(
                                        "forbidden: the Host header must name this loopback host "
                                        "(or a name given with --allow-host)")};
        }
        const auto origin = request.header("Origin");
        if (origin) {
            // A page of the server's own origin is one the Host rule has let in already.
            const auto host = request.header("Host");
            const bool own = host && (ascii_iequal(*origin, "http://" + std::string(*host)) ||
                                      ascii_iequal(*origin, "https://" + std::string(*host)));
            if (!own && !allowed_origin(*origin))
                return Refusal{
                    403, invalid_request_error("forbidden: the origin " + std::string(*origin) +
                                               " is not allowed (see --allow-origin)")};
        }
        auto cors = cors_headers(request);
        // A browser asks before a page may send its request, without the token: answered here
        // (and closed, so a preflight holds no place).
        if (cors && request.method == "OPTIONS") {
            cors->push_back({"Access-Control-Allow-Methods", std::string(kCorsMethods)});
            cors->push_back({"Access-Control-Allow-Headers", std::string(kCorsHeaders)});
            cors->push_back({"Access-Control-Max-Age", "600"});
            return Refusal{204, {}, std::move(*cors)};
        }
        // Clients that find no bearer token look for OAuth metadata next; there is none here, and
        // saying so keeps them from starting a login this server does not offer.
        if (request.target.starts_with("/.well-known/"))
            return Refusal{404,
                           invalid_request_error("not found: this server takes no OAuth; it takes "
                                                 "the bearer token of its --token-file"),
                           cors ? std::move(*cors) : Headers{}};
        if (options_.token && !bearer_matches(request.header("Authorization"))) {
            Headers headers{{"WWW-Authenticate", "Bearer"}};
            if (cors) headers.insert(headers.end(), cors->begin(), cors->end());
            return Refusal{401,
                           invalid_request_error("unauthorized: this server takes the bearer token "
                                                 "of its --token-file, sent as 'Authorization: "
                                                 "Bearer TOKEN'"),
                           std::move(headers)};
        }
        return std::nullopt;
    }

    // `Bearer`, caselessly, one or more spaces (or tabs), then the token.
    bool bearer_matches(std::optional<std::string_view> authorization) const {
        constexpr std::string_view kBearer = "Bearer";
        if (!authorization || authorization->size() <= kBearer.size() ||
            !ascii_iequal(authorization->substr(0, kBearer.size()), kBearer))
            return false;
        std::string_view credentials = authorization->substr(kBearer.size());
        const auto token_at = credentials.find_first_not_of(" \t");
        if (token_at == 0 || token_at == std::string_view::npos) return false;
        return same_secret(credentials.substr(token_at), *options_.token);
    }

    void post(http::Request request, const std::shared_ptr<http::Responder>& responder,
              AccessLog::Entry entry) {
        const auto respond = [&](int status, std::string body, Headers headers = {}) {
            for (auto& header : json_headers()) headers.push_back(std::move(header));
            log_.write(entry, status, reports_failure(body));
            responder->respond(status, std::move(headers), std::move(body));
        };
        const Message message = read_message(request.body);
        if (message.type == Message::Type::Invalid) {
            respond(400, error_line(message.id_text, message.error));
            return;
        }
        entry.method = message.method.empty() ? "-" : message.method;
        if (message.method == "tools/call" && message.params.is_object())
            if (const auto name = message.params.find("name");
                name != message.params.end() && name->is_string())
                entry.tool = name->get<std::string>();

        // The stateless revision's header makes a request modern also when its body lacks the
        // envelope, which is then refused rather than served as a legacy request.
        const bool modern = carries_envelope(message) ||
                            request.header("MCP-Protocol-Version") == kStatelessRevision;
        Headers headers;  // the session's, on every answer in it
        HttpPeer peer([&]() {
            const auto accept = request.header("Accept");
            const bool may_stream = !accept || names_media_type(*accept, "text/event-stream") ||
                                    names_media_type(*accept, "*/*");
            return std::make_shared<Exchange>(responder, may_stream, headers, log_, entry);
        });
        if (modern) {
            entry.era = "modern";
            if (message.type == Message::Type::Request && !carries_envelope(message)) {
                respond(400, error_line(message.id_text,
                                        invalid_params_error(
                                            "invalid params: a " + std::string(kStatelessRevision) +
                                            " request needs params._meta with its envelope")));
                return;
            }
            if (auto mismatch = header_mismatch(request, message)) {
                respond(400, error_line(message.id_text,
                                        header_mismatch_error("Header mismatch: " + *mismatch)));
                return;
            }
            peer.scope = "r" + std::to_string(++requests_);
            peer.owner = stateless_owner();
        } else {
            entry.era = "legacy";
            if (const auto version = request.header("MCP-Protocol-Version");
                version && std::ranges::find(kRevisions, *version) == kRevisions.end()) {
                respond(400, error_line(message.id_text,
                                        invalid_request("unsupported MCP-Protocol-Version " +
                                                        std::string(*version))));
                return;
            }
            if (const auto id = request.header("Mcp-Session-Id")) {
                const auto version = sessions_.find(std::string(*id));
                if (!version) {
                    respond(404, error_line(message.id_text, session_not_found_error(
                                                                 "session not found: initialize a "
                                                                 "new one")));
                    return;
                }
                peer.state = Handshake{*version};
                peer.scope = "s" + std::string(*id);
                headers.push_back({"Mcp-Session-Id", std::string(*id)});
            } else {
                peer.scope = "r" + std::to_string(++requests_);
            }
            // A session's tasks are the session's; a request outside one has its own scope.
            peer.owner = peer.scope;
        }
        const bool was_settled = !std::holds_alternative<AwaitingFirst>(peer.state);
        protocol_.handle(message, peer);

        if (!was_settled && std::holds_alternative<Handshake>(peer.state)) {
            if (auto id = sessions_.open(std::get<Handshake>(peer.state).version))
                headers.push_back({"Mcp-Session-Id", std::move(*id)});
            else
                peer.answer = error_line(message.id_text,
                                         internal_error("the system's random generator gave no "
                                                        "bytes for a session id"));
        }
        if (peer.answer) {
            respond(status_of(peer, modern, message), std::move(*peer.answer), std::move(headers));
            return;
        }
        if (peer.exchange) {
            // Weak: the exchange holds the responder, which holds this callback.
            responder->on_close([this, exchange = std::weak_ptr<Exchange>(peer.exchange),
                                 scope = peer.scope, id = message.id] {
                if (const auto live = exchange.lock()) live->closed();
                protocol_.cancel(scope, id);
            });
            if (modern)
                responder->on_end_of_stream([exchange = std::weak_ptr<Exchange>(peer.exchange)] {
                    if (const auto live = exchange.lock()) live->sending_ended();
                });
            return;
        }
        log_.write(entry, 202);
        responder->respond(202, std::move(headers), {});
    }

    // Whose tasks a stateless request reaches. The server holds one token, so every request that
    // passed the gate came from the one caller who holds it (or, without a token, from the one
    // loopback host); a name, never the token itself.
    std::string stateless_owner() const { return options_.token ? "token" : "loopback"; }

    // The HTTP status of an answer made at once.
    static int status_of(const HttpPeer& peer, bool modern, const Message& message) {
        if (!peer.error_code) return 200;
        switch (*peer.error_code) {
            case kInvalidParams:
                // An envelope refused is the transport's 400; bad arguments to a method are not.
                return modern && !envelope_whole(message) ? 400 : 200;
            case kParseError:
            case kInvalidRequest:
            case kHeaderMismatch:
            case kUnsupportedVersion:
            case kMissingCapability:
                return 400;
            case kMethodNotFound:
                return modern ? 404 : 200;
            default:
                return 200;
        }
    }

    // Whether a stateless request's envelope has what it needs: a version and capabilities.
    static bool envelope_whole(const Message& message) {
        if (!envelope_version(message)) return false;
        const auto& meta = message.params.at("_meta");
        const auto capabilities = meta.find(kCapabilitiesKey);
        return capabilities != meta.end() && capabilities->is_object();
    }

    // Why the mirrored headers of a stateless request disagree with its body, if they do.
    // Notifications are left alone: the revision defines no headers for them.
    static std::optional<std::string> header_mismatch(const http::Request& request,
                                                      const Message& message) {
        if (message.type != Message::Type::Request) return std::nullopt;
        const auto header_version = request.header("MCP-Protocol-Version");
        if (!header_version) return "the MCP-Protocol-Version header is missing";
        // A body without a version is refused by the protocol, saying what it lacks.
        if (const auto version = envelope_version(message); version && *header_version != *version)
            return "MCP-Protocol-Version header value '" + std::string(*header_version) +
                   "' does not match body value '" + *version + "'";
        const auto method = request.header("Mcp-Method");
        if (!method) return "the Mcp-Method header is missing";
        if (*method != message.method)
            return "Mcp-Method header value '" + std::string(*method) +
                   "' does not match body value '" + message.method + "'";
        // tools/call names its tool, and the task methods their task, for routing.
        const std::string_view mirrored = message.method == "tools/call" ? "name"
                                          : message.method == "tasks/get" ||
                                                  message.method == "tasks/update" ||
                                                  message.method == "tasks/cancel"
                                              ? "taskId"
                                              : "";
        if (mirrored.empty()) return std::nullopt;
        const auto name = request.header("Mcp-Name");
        if (!name) return "the Mcp-Name header is missing";
        const auto decoded = decode_header_value(*name);
        if (!decoded) return "the Mcp-Name header is not valid base64";
        const Json& params = message.params;
        const auto body_name = params.is_object() ? params.find(mirrored) : params.end();
        if (body_name == params.end() || !body_name->is_string() ||
            body_name->get_ref<const std::string&>() != *decoded)
            return "Mcp-Name header value '" + std::string(*name) +
                   "' does not match the body's params." + std::string(mirrored);
        return std::nullopt;
    }

    const HttpOptions& options_;
    AccessLog log_;
    Protocol protocol_;
    Sessions sessions_;
    std::atomic<bool> loopback_{false};
    std::atomic<bool> serving_{false};
    std::atomic<std::uint64_t> requests_{0};
};

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text) {
    Endpoint endpoint{"127.0.0.1", 0};
    std::string_view port = text;
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.starts_with('[') && host.ends_with(']'))
            host = host.substr(1, host.size() - 2);
        else if (host.find(':') != std::string_view::npos)
            return std::nullopt;  // an IPv6 address needs its brackets
        if (host.empty()) return std::nullopt;
        endpoint.host = std::string(host);
    }
    if (port.empty() || port.size() > 5 ||
        !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned value = 0;
    std::from_chars(port.data(), port.data() + port.size(), value);
    if (value > 65535) return std::nullopt;
    endpoint.port = static_cast<std::uint16_t>(value);
    return endpoint;
}

bool is_loopback_address(std::string_view address) {
    if (address.starts_with("::ffff:")) address.remove_prefix(7);
    return address == "::1" || address.starts_with("127.");
}

bool same_secret(std::string_view a, std::string_view b) {
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        differ |= static_cast<unsigned char>(x ^ y);
    }
    return differ == 0;
}

HttpOutcome serve_http(const ZenthoMcpServer& server, const HttpOptions& options, std::ostream& log,
                       std::stop_token stop) {
    McpHttp mcp(server, options, log);
    auto listening = http::Server::listen(
        options.host, options.port, options.limits,
        [&mcp](http::Request request, std::shared_ptr<http::Responder> responder) {
            mcp.handle(std::move(request), std::move(responder));
        },
        options.tls,
        {.gate = [&mcp](const http::Request& head) { return mcp.gate(head); },
         .refused = [&mcp](const http::Request& request,
                           int status) { mcp.refused(request, status); }});
    if (!listening) {
        log << "zentho-mcp: " << listening.error().message << '\n' << std::flush;
        return {listening.error().cause == http::ListenError::Cause::Tls ? 2 : 1};
    }
    auto& listener = **listening;
    const bool loopback = is_loopback_address(listener.host());
    if (!loopback && !options.token) {
        const std::string host = listener.host();
        listener.stop(Clock::now() + options.drain_limit);
        log << "zentho-mcp: refusing to serve MCP on " << host
            << " without a token: anyone who can reach it could drive the application. Give "
               "--token-file FILE (or ZENTHO_MCP_TOKEN), or listen on 127.0.0.1\n"
            << std::flush;
        return {2};
    }
    mcp.serve(loopback);
    const std::string shown = listener.host().find(':') != std::string::npos
                                  ? "[" + listener.host() + "]"
                                  : listener.host();
    log << "zentho-mcp: serving MCP at " << (options.tls ? "https" : "http") << "://" << shown
        << ':' << listener.port() << kEndpointPath << '\n'
        << std::flush;

    std::mutex mutex;
    std::condition_variable_any stopped;
    {
        std::unique_lock lock(mutex);
        stopped.wait(lock, stop, [] { return false; });
    }
    const auto deadline = Clock::now() + options.drain_limit;
    const bool drained = mcp.drain(deadline);
    const bool closed = listener.stop(deadline);
    return {0, !drained || !closed};
}

}  // namespace zentho::mcp
