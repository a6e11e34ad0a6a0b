// MCP over Streamable HTTP: the gate every request passes, the headers the stateless revision
// mirrors from the body, the sessions of the handshake revisions, a call's answer as JSON or as
// an event stream, and the access log.
#include "http_transport.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>

#include "text.hpp"

namespace zentho::mcp {
namespace {

using Clock = std::chrono::steady_clock;
using http::Header;
using http::Headers;

// Compared with the request target after its query string is cut off, so "/mcp?x=1" matches and
// "/mcp/" does not.
constexpr std::string_view kEndpointPath = "/mcp";
constexpr std::int32_t kHeaderMismatch = -32020;
constexpr std::int32_t kUnsupportedVersion = -32022;
constexpr std::int32_t kMissingCapability = -32021;
constexpr std::int32_t kSessionNotFound = -32001;
// Sessions of handshake clients that never end theirs are forgotten, oldest first.
constexpr std::size_t kMaxSessions = 4096;
// Consulted for messages without the stateless envelope. A stateless request has its version
// header compared with its own body instead.
constexpr std::array<std::string_view, 5> kHttpRevisions{"2024-11-05", "2025-03-26", "2025-06-18",
                                                         "2025-11-25", kStatelessRevision};

// Whether a header listing media types (Accept, Content-Type) names this one.
bool names_media_type(std::string_view list, std::string_view type) {
    // Each turn takes the text up to the next comma and drops what follows a semicolon. From
    // "text/html;q=0.9, application/json" it compares "text/html", then "application/json".
    // Without a comma, find gives npos and substr takes all that is left.
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        item = trim(item.substr(0, item.find(';')));
        if (ascii_iequal(item, type)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The host part of a Host header or an origin's authority: without the port, brackets kept.
std::string_view host_part(std::string_view authority) {
    // An IPv6 address has colons of its own, so the port can only be cut after the bracket:
    // "[::1]:8080" gives "[::1]". With no closing bracket the whole text comes back, which matches
    // no loopback name.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

// Expects what host_part returns: no port, and IPv6 still in its brackets. is_loopback_address
// below takes the bare form instead.
bool names_loopback(std::string_view host) {
    return ascii_iequal(host, "localhost") || host == "[::1]" || host.starts_with("127.");
}

// The id is null because these refusals are made before the body is parsed, when no request id is
// known.
std::string error_body(std::int32_t code, std::string message) {
    return error_line("null", {code, std::move(message), std::nullopt});
}

Headers json_headers() {
    return {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
}

// The blank line ends the event. LINE must hold no line break, as its second part would no longer
// stand behind "data: ".
std::string sse_event(std::string_view line) {
    std::string event = "event: message\ndata: ";
    event.append(line);
    event.append("\n\n");
    return event;
}

// The UTC time of day with milliseconds, as the log shows it.
std::string utc_now() {
    using namespace std::chrono;
    // Cut to whole milliseconds first, so that subseconds() below is a count from 0 to 999.
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    // Midnight of the current UTC day. What remains after subtracting it is the time of day.
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[40];
    const int n = std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    // snprintf returns a negative number on failure, which becomes an empty string here instead of
    // a huge length.
    return std::string(text, static_cast<std::size_t>(std::max(n, 0)));
}

// One line per request: when it ended, who asked, in which era, what, and how it went.
class AccessLog {
  public:
    AccessLog(std::ostream& out, bool quiet) : out_(out), quiet_(quiet) {}

    struct Entry {
        // Taken when handle() creates the entry, so the logged duration covers the gate, the
        // parsing and the call itself. The steady clock keeps it right when the system time is
        // changed.
        Clock::time_point start = Clock::now();
        std::string peer;
        std::string era = "-";
        std::string method = "-";
        std::string tool = "-";
    };

    void write(const Entry& entry, std::string_view status) {
        if (quiet_) return;
        const auto ms =
            std::chrono::duration<double, std::milli>(Clock::now() - entry.start).count();
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.1fms", ms);
        std::string line = utc_now() + ' ' + entry.peer + ' ' + entry.era + ' ' + entry.method +
                           ' ' + entry.tool + ' ' + std::string(status) + ' ' + duration + '\n';
        // The line is built before the lock is taken and written in one piece under it, so lines
        // from different threads do not mix.
        std::lock_guard lock(mutex_);
        out_ << line << std::flush;
    }
    void write(const Entry& entry, int status) { write(entry, std::to_string(status)); }

  private:
    // Held by reference, so the stream must outlive the log.
    std::ostream& out_;
    const bool quiet_;
    std::mutex mutex_;
};

// The sessions of handshake clients: the revision each negotiated.
class Sessions {
  public:
    // Makes an id of four random 32-bit words, each as eight hex digits with leading zeros, hence
    // 32 characters. The lock is taken twice, so other threads can use the table while the id is
    // being formatted.
    std::string open(std::string version) {
        std::array<std::uint32_t, 4> words;
        {
            // random_ is shared by all threads that open sessions, so drawing from it needs the
            // lock too.
            std::lock_guard lock(mutex_);
            for (auto& word : words) word = random_();
        }
        std::string id;
        for (const auto word : words) {
            // Eight digits and the terminating NUL.
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(word));
            id += hex;
        }
        std::lock_guard lock(mutex_);
        // Makes room before inserting, so the table does not grow past kMaxSessions. The victim is
        // the session unused for longest, not the one opened first, since find() renews the mark.
        // The search walks the whole map, but only when it is full.
        if (sessions_.size() >= kMaxSessions) {
            const auto oldest = std::ranges::min_element(
                sessions_, {}, [](const auto& entry) { return entry.second.used; });
            sessions_.erase(oldest);
        }
        sessions_[id] = {std::move(version), ++uses_};
        return id;
    }
    // Returns a copy of the version, because another thread may erase the entry as soon as the
    // lock is released. A successful lookup also counts as a use and puts off eviction.
    std::optional<std::string> find(const std::string& id) {
        std::lock_guard lock(mutex_);
        const auto it = sessions_.find(id);
        if (it == sessions_.end()) return std::nullopt;
        it->second.used = ++uses_;
        return it->second.version;
    }
    // False for an id that is unknown, already closed or evicted; the DELETE that asked is then
    // answered with 404.
    bool close(const std::string& id) {
        std::lock_guard lock(mutex_);
        return sessions_.erase(id) > 0;
    }

  private:
    struct Session {
        std::string version;
        // The value of uses_ at the last open or find. It is a counter and not a time, so no two
        // sessions tie for oldest.
        std::uint64_t used = 0;
    };
    // Guards the three members below it.
    std::mutex mutex_;
    std::random_device random_;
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

    // Sends one line ahead of the answer. The first one commits the response to an event stream,
    // after which finish() can no longer send plain JSON. False means the line was not delivered.
    bool offer(std::string line) override {
        std::lock_guard lock(mutex_);
        // A client whose Accept header rules out event streams gets no progress, only the final
        // JSON.
        if (ended_ || !may_stream_) return false;
        if (!streaming_) {
            // Copied, because headers_ must stay whole for finish(): if the stream cannot be
            // started, streaming_ stays false and the answer takes the plain path.
            Headers headers = headers_;
            headers.push_back({"Content-Type", "text/event-stream"});
            headers.push_back({"Cache-Control", "no-cache"});
            // Asks a reverse proxy such as nginx not to buffer the response, which would hold
            // progress back until the end.
            headers.push_back({"X-Accel-Buffering", "no"});
            if (!responder_->start_stream(std::move(headers))) return false;
            streaming_ = true;
        }
        return responder_->write(sse_event(line));
    }

    void finish(std::optional<std::string> answer) override {
        // Held while the responder is called, so an offer() from another thread comes wholly
        // before the end of the stream or finds ended_ set.
        std::lock_guard lock(mutex_);
        // finish() and closed() may race when the client leaves just as the answer is ready. The
        // first one to set ended_ wins, so the call is logged once.
        if (ended_) return;
        ended_ = true;
        log_.write(entry_, answer ? (streaming_ ? "200-stream" : "200") : "cancelled");
        if (streaming_) {
            // A cancelled stream has no last event and is simply ended. end() is needed in both
            // cases, as the connection serves its next request only after it.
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

    // The client went away first.
    void closed() {
        // Touches only the state and the log, since nobody is left to answer. Later calls to
        // offer() return false and finish() does nothing.
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        log_.write(entry_, "closed");
    }

  private:
    const std::shared_ptr<http::Responder> responder_;
    const bool may_stream_;
    const Headers headers_;
    // Owned by McpHttp, which must outlive the exchanges.
    AccessLog& log_;
    const AccessLog::Entry entry_;
    // Guards streaming_ and ended_, and keeps the calls to the responder in order.
    std::mutex mutex_;
    bool streaming_ = false;
    bool ended_ = false;
};

// One POST as the protocol sees it: the era it settled and the answer it made at once.
class HttpPeer final : public Peer {
  public:
    explicit HttpPeer(std::function<std::shared_ptr<Exchange>()> make_exchange)
        : make_exchange_(std::move(make_exchange)) {}

    // Keeps the answer and sends nothing. post() still has to derive the HTTP status from the
    // error code and may have to add a new session's header.
    void reply(std::string line, const McpError* error) override {
        answer = std::move(line);
        error_code = error ? std::optional(error->code) : std::nullopt;
    }
    // Builds the exchange only when the protocol asks for a sink, and keeps a share of it so that
    // post() can tell a running call from a message with no answer.
    std::shared_ptr<CallSink> call_sink() override {
        exchange = make_exchange_();
        return exchange;
    }

    // post() looks at answer first, then at exchange. With neither set the message gets an empty
    // 202.
    std::optional<std::string> answer;
    std::optional<std::int32_t> error_code;
    std::shared_ptr<Exchange> exchange;

  private:
    std::function<std::shared_ptr<Exchange>()> make_exchange_;
};

class McpHttp {
  public:
    // Keeps a reference to the options, so they must live as long as this object.
    McpHttp(const ZenthoMcpServer& server, const HttpOptions& options, std::ostream& log)
        : options_(options), log_(log, options.quiet), protocol_(server, options.protocol) {}

    // The checks run from general to specific: serving state, gate, path, HTTP method, content
    // type. Only a POST that passes them all has its body parsed, in post().
    void handle(http::Request request, const std::shared_ptr<http::Responder>& responder) {
        AccessLog::Entry entry{.peer = request.peer, .method = request.method};
        // The log line goes first, so it is there by the time the client has the answer.
        const auto refuse = [&](int status, std::string body, Headers headers = {}) {
            // An answer without a body goes out without JSON headers, as for 405 and for a DELETE
            // that succeeds.
            if (!body.empty())
                for (auto& header : json_headers()) headers.push_back(std::move(header));
            log_.write(entry, status);
            responder->respond(status, std::move(headers), std::move(body));
        };
        // The listener accepts connections before serve() is called and still does during drain(),
        // so requests can arrive at both times and get 503.
        if (!serving_) {
            refuse(503, error_body(kInternalError, "the server is not serving yet, or any more"));
            return;
        }
        // Comes before the path check, so a caller the gate turns away does not learn which paths
        // exist.
        if (auto why = gate(request)) {
            refuse(why->status, error_body(why->code, why->message), std::move(why->headers));
            return;
        }
        const std::string_view path =
            std::string_view(request.target).substr(0, std::string_view(request.target).find('?'));
        if (path != kEndpointPath) {
            refuse(404, error_body(kInvalidRequest, "not found: MCP is served at /mcp"));
            return;
        }
        if (request.method == "DELETE") {
            const auto id = request.header("Mcp-Session-Id");
            if (!id) {
                // Without a session id there is nothing to delete, so the method itself is
                // refused.
                refuse(405, {}, {{"Allow", "POST, DELETE"}});
            } else if (sessions_.close(std::string(*id))) {
                refuse(200, {});
            } else {
                refuse(404,
                       error_line("null", {kSessionNotFound, "session not found", std::nullopt}));
            }
            return;
        }
        if (request.method != "POST") {
            refuse(405, {}, {{"Allow", "POST, DELETE"}});
            return;
        }
        // Parameters are ignored, so "application/json; charset=utf-8" passes.
        const auto type = request.header("Content-Type");
        if (!type || !names_media_type(*type, "application/json")) {
            refuse(415, error_body(kInvalidRequest, "the body must be application/json"));
            return;
        }
        // Gives away both the request and the log entry, so refuse(), which refers to that entry,
        // must not be used after this.
        post(std::move(request), responder, std::move(entry));
    }

    // Serving starts once the address is known to be one it may serve on; on a loopback one the
    // Host header must name a loopback host.
    void serve(bool loopback) {
        // Set before serving_, so a server thread that sees serving_ true also sees the right
        // loopback_. In the other order a request could slip past the Host rule.
        loopback_ = loopback;
        serving_ = true;
    }

    // Refuses new requests and answers the calls in flight by the deadline.
    bool drain(Clock::time_point deadline) {
        // Cleared first, so that no new call enters the protocol while close() waits for the
        // running ones.
        serving_ = false;
        return protocol_.close(deadline);
    }

  private:
    struct Refusal {
        int status;
        std::int32_t code;
        std::string message;
        Headers headers = {};
    };

    // Host, Origin and token: the same for every request, before anything is read of it.
    std::optional<Refusal> gate(const http::Request& request) const {
        if (loopback_) {
            const auto host = request.header("Host");
            if (!host || !names_loopback(host_part(*host)))
                return Refusal{403, kInvalidRequest,
                               "forbidden: the Host header must name this loopback host"};
        }
        // Browsers add Origin to cross-site POSTs, while other clients usually send none; a
        // request without it goes on to the token check.
        if (const auto origin = request.header("Origin")) {
            // A page of the server's own origin is one the Host rule has let in already.
            const auto host = request.header("Host");
            const bool own = host && (ascii_iequal(*origin, "http://" + std::string(*host)) ||
                                      ascii_iequal(*origin, "https://" + std::string(*host)));
            const bool allowed =
                own || std::ranges::any_of(options_.allowed_origins,
                                           [&](const auto& o) { return ascii_iequal(o, *origin); });
            if (!allowed)
                return Refusal{403, kInvalidRequest,
                               "forbidden: the origin " + std::string(*origin) +
                                   " is not allowed (see --allow-origin)"};
        }
        // No token means no check here. serve_http() allows that only on a loopback address.
        if (options_.token) {
            const auto authorization = request.header("Authorization");
            constexpr std::string_view kBearer = "Bearer ";
            // The size must exceed the seven characters of the prefix, so an empty token is
            // refused before the comparison. The scheme name is matched caselessly, the token
            // exactly.
            const bool bearer = authorization && authorization->size() > kBearer.size() &&
                                ascii_iequal(authorization->substr(0, kBearer.size()), kBearer);
            if (!bearer || !same_secret(authorization->substr(kBearer.size()), *options_.token))
                return Refusal{401,
                               kInvalidRequest,
                               "unauthorized: a valid bearer token is required",
                               {{"WWW-Authenticate", "Bearer"}}};
        }
        return std::nullopt;
    }

    // Settles the era and scope of a message, passes it to the protocol, and then answers at once,
    // leaves the answer to an Exchange, or sends 202. Era, scope and session headers must be
    // complete before protocol_.handle(), since the exchange copies them when it is created.
    void post(http::Request request, const std::shared_ptr<http::Responder>& responder,
              AccessLog::Entry entry) {
        const auto respond = [&](int status, std::string body, Headers headers = {}) {
            for (auto& header : json_headers()) headers.push_back(std::move(header));
            log_.write(entry, status);
            responder->respond(status, std::move(headers), std::move(body));
        };
        // Only the body is moved out. The headers stay in the request and are read below.
        const Message message = read_message({std::move(request.body), false}, SIZE_MAX);
        if (message.type == Message::Type::Invalid) {
            respond(400, error_line(message.id_text, message.error));
            return;
        }
        // From here on the log shows the protocol method instead of the HTTP verb.
        entry.method = message.method.empty() ? "-" : message.method;
        if (message.method == "tools/call" && message.params.is_object())
            if (const auto name = message.params.find("name");
                name != message.params.end() && name->is_string())
                entry.tool = name->get<std::string>();

        // The body decides the era: a message with the envelope is stateless, and any session
        // header on it is not looked at.
        const bool modern = carries_envelope(message);
        Headers headers;  // the session's, on every answer in it
        HttpPeer peer([&]() {
            // Runs inside protocol_.handle(), when entry and headers already have their final
            // values for a call. A missing Accept header means that the client takes anything.
            const auto accept = request.header("Accept");
            const bool may_stream = !accept || names_media_type(*accept, "text/event-stream") ||
                                    names_media_type(*accept, "*/*");
            return std::make_shared<Exchange>(responder, may_stream, headers, log_, entry);
        });
        if (modern) {
            entry.era = "modern";
            if (auto mismatch = header_mismatch(request, message)) {
                respond(400, error_line(
                                 message.id_text,
                                 {kHeaderMismatch, "Header mismatch: " + *mismatch, std::nullopt}));
                return;
            }
            // A number per request gives each its own scope, such as "r1" and "r2", so cancelling
            // id 1 of one client cannot hit id 1 of another.
            peer.scope = "r" + std::to_string(++requests_);
        } else {
            entry.era = "legacy";
            // The header may be absent here; only a present but unknown version is refused.
            if (const auto version = request.header("MCP-Protocol-Version");
                version && std::ranges::find(kHttpRevisions, *version) == kHttpRevisions.end()) {
                respond(400, error_line(message.id_text,
                                        invalid_request("unsupported MCP-Protocol-Version " +
                                                        std::string(*version))));
                return;
            }
            if (const auto id = request.header("Mcp-Session-Id")) {
                const auto version = sessions_.find(std::string(*id));
                if (!version) {
                    respond(404,
                            error_line(message.id_text,
                                       {kSessionNotFound, "session not found: initialize a new one",
                                        std::nullopt}));
                    return;
                }
                // Restores what the session negotiated earlier, so the protocol does not treat
                // this message as the first of a handshake.
                peer.state = Handshake{*version};
                // All requests of a session share one scope. The letter in front keeps session ids
                // and request numbers apart.
                peer.scope = "s" + std::string(*id);
                headers.push_back({"Mcp-Session-Id", std::string(*id)});
            } else {
                peer.scope = "r" + std::to_string(++requests_);
            }
        }
        // Noted before the call, because handle() may change the state. Comparing the two shows
        // whether this very message completed the negotiation.
        const bool was_settled = !std::holds_alternative<AwaitingFirst>(peer.state);
        protocol_.handle(message, peer);

        // Only a state that became Handshake just now opens a session. A request in an existing
        // session started out with that state and keeps its id.
        if (!was_settled && std::holds_alternative<Handshake>(peer.state)) {
            const std::string id = sessions_.open(std::get<Handshake>(peer.state).version);
            headers.push_back({"Mcp-Session-Id", id});
        }
        if (peer.answer) {
            respond(status_of(peer, modern), std::move(*peer.answer), std::move(headers));
            return;
        }
        if (peer.exchange) {
            // Weak: the exchange holds the responder, which holds this callback.
            responder->on_close([this, exchange = std::weak_ptr<Exchange>(peer.exchange),
                                 scope = peer.scope, id = message.id] {
                // Marked closed before the cancel, so that a finish() caused by the cancel finds
                // the exchange ended and the log says "closed", not "cancelled". If the exchange
                // is already gone, lock() gives null and only the cancel is left to do.
                if (const auto live = exchange.lock()) live->closed();
                protocol_.cancel(scope, id);
            });
            // The exchange sends and logs the answer later, from finish().
            return;
        }
        // Neither an answer nor a call, as with a notification: accepted with an empty body.
        log_.write(entry, 202);
        responder->respond(202, std::move(headers), {});
    }

    // The HTTP status of an answer made at once.
    static int status_of(const HttpPeer& peer, bool modern) {
        // Looks only at the error code, so the answer's text may be moved away in the same call.
        if (!peer.error_code) return 200;
        switch (*peer.error_code) {
            case kParseError:
            case kInvalidRequest:
            case kHeaderMismatch:
            case kUnsupportedVersion:
            case kMissingCapability:
                return 400;
            // The stateless era reports an unknown method in the HTTP status as well; handshake
            // clients get 200 and find the error in the body.
            case kMethodNotFound:
                return modern ? 404 : 200;
            // Other errors belong to the protocol and not to HTTP, so the client reads them from
            // the body of a 200.
            default:
                return 200;
        }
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
        // Compared exactly, including case.
        if (*method != message.method)
            return "Mcp-Method header value '" + std::string(*method) +
                   "' does not match body value '" + message.method + "'";
        if (message.method != "tools/call") return std::nullopt;
        const auto name = request.header("Mcp-Name");
        if (!name) return "the Mcp-Name header is missing";
        // The header may hold the name in base64, so it is decoded before the comparison. The
        // message below quotes it as received.
        const auto decoded = decode_header_value(*name);
        if (!decoded) return "the Mcp-Name header is not valid base64";
        const Json& params = message.params;
        // find() is used only on an object; otherwise end() stands for "no name". A missing or
        // non-string name in the body then counts as a mismatch too.
        const auto body_name = params.is_object() ? params.find("name") : params.end();
        if (body_name == params.end() || !body_name->is_string() ||
            body_name->get_ref<const std::string&>() != *decoded)
            return "Mcp-Name header value '" + std::string(*name) +
                   "' does not match the body's params.name";
        return std::nullopt;
    }

    const HttpOptions& options_;
    // Declared before protocol_ and so destroyed after it, since exchanges refer to this log.
    AccessLog log_;
    Protocol protocol_;
    Sessions sessions_;
    // These are atomic because serve() and drain() write them on one thread while server threads
    // read them.
    std::atomic<bool> loopback_{false};
    std::atomic<bool> serving_{false};
    std::atomic<std::uint64_t> requests_{0};
};

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text) {
    Endpoint endpoint{"127.0.0.1", 0};
    std::string_view port = text;
    // The last colon separates the port. For "::1:80" the host part is "::1", which has colons but
    // no brackets and is refused.
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.starts_with('[') && host.ends_with(']'))
            host = host.substr(1, host.size() - 2);
        else if (host.find(':') != std::string_view::npos)
            return std::nullopt;  // an IPv6 address needs its brackets
        // Refuses ":80" and "[]:80" instead of falling back to the default host.
        if (host.empty()) return std::nullopt;
        endpoint.host = std::string(host);
    }
    // At most five digits, so the value is at most 99999 and from_chars cannot overflow. The range
    // check below then refuses 70000, for example. Port 0 passes and lets listen() pick a free
    // one.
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

// Runs through the longer of the two without stopping at a difference, so the time taken does not
// tell how many leading characters were right.
bool same_secret(std::string_view a, std::string_view b) {
    // Unequal lengths must count by themselves. The shorter text is padded with zeros below, so
    // "a" and "a" followed by a NUL would otherwise compare equal.
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Collects differing bits; once one is set, it stays set.
        differ |= static_cast<unsigned char>(x ^ y);
    }
    return differ == 0;
}

// Turns "=?base64?aGk=?=" into "hi" and returns text without that wrapping unchanged. Nothing is
// returned only when wrapped text is not valid base64.
std::optional<std::string> decode_header_value(std::string_view value) {
    constexpr std::string_view kPrefix = "=?base64?";
    constexpr std::string_view kSuffix = "?=";
    // The length check matters for "=?base64?=", where prefix and suffix share a question mark.
    // Its 10 characters are fewer than 9 + 2, so it is plain text and the subtraction below cannot
    // wrap around.
    if (!value.starts_with(kPrefix) || !value.ends_with(kSuffix) ||
        value.size() < kPrefix.size() + kSuffix.size())
        return std::string(value);
    value = value.substr(kPrefix.size(), value.size() - kPrefix.size() - kSuffix.size());
    const auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    while (value.ends_with('=')) value.remove_suffix(1);
    // One digit left over after groups of four carries 6 bits, too few for a byte.
    if (value.size() % 4 == 1) return std::nullopt;
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : value) {
        const int d = digit(c);
        if (d < 0) return std::nullopt;
        // Old bits are shifted out at the top, which is harmless as only the lowest ones are still
        // needed. For "aGk" the digits are 26, 6 and 36: after two, 12 bits are held and the upper
        // 8 give 104, "h"; the third makes 10 bits and gives 105, "i". The last 2 bits are
        // dropped.
        bits = (bits << 6) | static_cast<std::uint32_t>(d);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

HttpOutcome serve_http(const ZenthoMcpServer& server, const HttpOptions& options, std::ostream& log,
                       std::stop_token stop) {
    // Declared before the listener and so destroyed after it, because the handler and the close
    // callbacks refer to it.
    McpHttp mcp(server, options, log);
    auto listening = http::Server::listen(
        options.host, options.port, options.limits,
        [&mcp](http::Request request, std::shared_ptr<http::Responder> responder) {
            mcp.handle(std::move(request), responder);
        },
        options.tls);
    if (!listening) {
        log << "zentho-mcp: " << listening.error().message << '\n' << std::flush;
        // 2 stands for a setup the user must correct, here the TLS files and below the missing
        // token; 1 is for an address that could not be bound.
        return {listening.error().cause == http::ListenError::Cause::Tls ? 2 : 1};
    }
    auto& listener = **listening;
    // Judged by the bound address and not by options.host, which may be a name. That is why
    // listening comes before the check and requests get 503 until serve().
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
    // A URL needs brackets around an IPv6 address, and host() returns it without them.
    const std::string shown = listener.host().find(':') != std::string::npos
                                  ? "[" + listener.host() + "]"
                                  : listener.host();
    // Shows the bound port, which is the only way to learn it when port 0 was asked for.
    log << "zentho-mcp: serving MCP at " << (options.tls ? "https" : "http") << "://" << shown
        << ':' << listener.port() << kEndpointPath << '\n'
        << std::flush;

    std::mutex mutex;
    std::condition_variable_any stopped;
    {
        std::unique_lock lock(mutex);
        // The predicate is false throughout, so only the stop token ends the wait, at once if stop
        // was requested before. The mutex guards no data; the wait merely needs one.
        stopped.wait(lock, stop, [] { return false; });
    }
    // One deadline serves both steps, so together they aim to end within drain_limit.
    const auto deadline = Clock::now() + options.drain_limit;
    // Drained while the connections are still open, so the running calls can deliver their
    // answers. Stopping the listener first would cut them off.
    const bool drained = mcp.drain(deadline);
    const bool closed = listener.stop(deadline);
    // The second value is true when calls or server threads did not end by the deadline.
    return {0, !drained || !closed};
}

}  // namespace zentho::mcp
