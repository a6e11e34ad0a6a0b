// A small HTTP/1.1 server: keep-alive, pipelining in order, whole or chunked streamed responses,
// and limits against slow or greedy peers. It knows nothing of what the requests carry.
//
// The server's I/O threads parse each request, pass its head through a Gate as soon as its
// headers are in (before its body is read), and hand it whole to one Handler with a Responder,
// the request's reply channel; the handler answers at once or keeps the Responder and answers
// later from any thread. A request waits until the previous response on its connection is
// complete. A peer that ends its sending side still gets the answers to every request it sent
// whole, in order; then its connection closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentho::mcp::http {

struct Header {
    std::string name, value;
};
using Headers = std::vector<Header>;

struct Request {
    std::string method;  // "POST", "GET", ...
    std::string target;  // "/mcp" (with any query string)
    Headers headers;     // as received, in order
    std::string body;
    std::string peer;  // "127.0.0.1:53422" / "[::1]:53422"
    // First header of that name, compared caselessly (ASCII); nothing when absent.
    std::optional<std::string_view> header(std::string_view name) const;
};

// The one response to one request. Thread-safe: any thread may call it, any time, also after
// the peer has gone or the server has stopped (calls then do nothing and report false).
// Header names or values holding CR, LF or NUL are left out of a response.
class Responder {
  public:
    Responder() = default;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    virtual ~Responder() = default;

    // A whole response (Content-Length). At most one of respond()/start_stream() takes effect.
    virtual bool respond(int status, Headers headers, std::string body) = 0;
    // Starts a streamed 200 response (chunked transfer encoding), with these headers.
    virtual bool start_stream(Headers headers) = 0;
    // One piece of a started stream, written in order and sent as soon as the socket takes it
    // (an empty piece sends nothing). False once the peer is gone, the stream ended, or
    // Limits::max_stream_buffer bytes already wait unwritten (a client that stops reading):
    // then the connection is closed and on_close fires.
    virtual bool write(std::string piece) = 0;
    // Ends the stream (the last chunk); the connection then serves its next request.
    virtual void end() = 0;
    // Called once, from a server thread, when the connection fails before the handler finished
    // its response (respond() or end()): a write the peer does not take, a reset, a deadline;
    // also at server stop for responses still open. A peer's end of stream alone does not fire
    // it: that may be a half-close, whose sender still reads its answers; a peer gone entirely
    // shows at the next write. Set it in the handler; if the peer is already gone it fires at
    // once.
    virtual void on_close(std::function<void()> callback) = 0;
    // Called once, from a server thread, when the peer ends its sending side (end of stream)
    // while this response is open; at once if it had before. Set it in the handler.
    virtual void on_end_of_stream(std::function<void()> callback) = 0;
    // A piece that means nothing to the client, which the server writes into the started stream
    // whenever, after the peer's end of stream, it has had nothing to write for
    // Limits::keepalive_interval: a peer gone entirely is then found by the write that fails.
    virtual void keep_alive(std::string piece) = 0;
};

// Called on a server thread for each complete request; must not block for long: it keeps the
// responder and answers later, from any thread, or answers at once. An exception it throws
// becomes a 500 answer.
using Handler = std::function<void(Request, std::shared_ptr<Responder>)>;

// An answer that ends its connection: sent, then the connection closes.
struct Answer {
    int status;
    Headers headers;
    std::string body;
};

// Called on a server thread with a request's method, target, headers and peer (no body yet) as
// soon as its headers are in; must not block. Nothing lets it go on: its body is read and the
// Handler gets it. An Answer refuses it: the body is not read, the answer goes out once the
// responses before it on the connection have, and the connection closes. A connection whose
// request passed holds one of Limits::max_connections places from then on.
using Gate = std::function<std::optional<Answer>(const Request&)>;
// Told of each answer the server makes itself (400, 408, 413, 431, 503), with what is known of
// the request (the head, once its headers were in); at most once per connection, since each
// closes its connection.
using Refused = std::function<void(const Request&, int status)>;

struct Hooks {
    Gate gate = {};  // none: every request goes on
    Refused refused = {};
};

struct Limits {
    std::size_t max_body_bytes = 16 * 1024 * 1024;  // larger: 413, connection closed
    std::size_t max_header_bytes = 16 * 1024;       // larger: 431, connection closed
    // Connections whose requests passed the gate; another that passes is answered 503 (with
    // Retry-After) and closed.
    std::size_t max_connections = 64;
    // Connections that have not yet passed it (new ones, TLS handshakes, headers on their way):
    // beyond, the oldest is closed, so strangers never take the places of proven clients.
    std::size_t max_unproven = 64;
    // A request's headers and body must arrive within it from its first byte: else 408, closed.
    // A new connection that sends nothing for that long is closed.
    std::chrono::milliseconds read_timeout{10000};
    std::chrono::milliseconds idle_timeout{60000};  // keep-alive, nothing in flight: closed
    // Each write to the socket must be taken whole within it: else the peer, which stopped
    // reading, is dropped.
    std::chrono::milliseconds write_timeout{10000};
    // Bytes of one stream waiting unwritten; a piece offered while this many wait drops the
    // peer (one piece may be larger).
    std::size_t max_stream_buffer = 4 * 1024 * 1024;
    std::chrono::milliseconds keepalive_interval{1000};  // see Responder::keep_alive
    std::size_t threads = 2;                             // I/O threads
};

// HTTPS instead of HTTP: the server's certificate and its private key, PEM files (the
// certificate file may hold the chain after it; the key unencrypted). Connections must finish
// the TLS handshake (1.2 or later) within Limits::read_timeout; plain HTTP is closed unanswered.
// Only a build with OpenSSL serves it (kHaveTls); elsewhere listen() refuses it.
struct Tls {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};
#ifdef ZENTHO_HAVE_TLS
inline constexpr bool kHaveTls = true;
#else
inline constexpr bool kHaveTls = false;
#endif

// Why listen() failed: the address (in use, not found, not permitted) or the TLS files (not
// readable, not PEM, a key that does not match the certificate).
struct ListenError {
    enum class Cause { Address, Tls };
    Cause cause;
    std::string message;  // "could not listen on 127.0.0.1:80: Permission denied"
};

class Server {
  public:
    // Binds and listens (HOST a name, an address or a bracketed IPv6 address; port 0 picks a
    // free port), over TLS when given it, and starts serving on its threads, or says why not.
    static std::expected<std::unique_ptr<Server>, ListenError> listen(
        const std::string& host, std::uint16_t port, Limits limits, Handler handler,
        std::optional<Tls> tls = std::nullopt, Hooks hooks = {});
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();  // stops if still running, with a short deadline

    std::string host() const;    // as bound, e.g. "127.0.0.1" or "::1"
    std::uint16_t port() const;  // the bound port

    // Stops accepting, fires on_close for open responses, closes connections and lets the
    // threads end by the deadline; past it they are stopped outright. True when all ended by
    // the deadline. Later calls return the first call's answer. Not from a server thread (a
    // handler or an on_close callback): it waits for those threads.
    bool stop(std::chrono::steady_clock::time_point deadline);

    struct Impl;

  private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zentho::mcp::http
