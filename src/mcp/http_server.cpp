// The HTTP/1.1 server on Boost.Beast and Boost.Asio (and Asio's OpenSSL streams for HTTPS): the
// only file that includes them.
//
// Each connection lives on its own strand: it reads until the peer's end of stream, parses with
// Beast's parser, serves one exchange at a time and holds a pipelined request back until the
// previous response is written. End of stream may be a half-close whose sender still waits for
// its answers, so it only ends the requests: those that came whole are answered, then the
// connection closes; a peer gone entirely shows when a write fails. Responders reach their
// connection only by posting to that strand, and only while it is open. The connection is one
// template over its stream, a plain socket or a TLS stream over one, which differ only in the
// handshake.

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#ifdef ZENTHO_HAVE_TLS
#include <boost/asio/ssl.hpp>
#endif

#include "mcp/http_server.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "core/text.hpp"
#include "mcp/openssl_loader.hpp"

namespace zentho::mcp::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// How much is read from the socket at once, and how far reading runs ahead of the parser
// beyond the header limit while a pipelined request waits.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kReadAhead = 64 * 1024;
// How long a connection closed by the server still swallows what the peer sends, so its last
// answer is not lost to a reset.
constexpr std::chrono::milliseconds kLinger{1000};
// How long the accept loop rests after a failed accept (e.g. out of file descriptors).
constexpr std::chrono::milliseconds kAcceptRetry{100};

// The answers the server makes itself.
struct OwnAnswer {
    int status;
    std::string_view text;
};
constexpr std::array kOwnAnswers{
    OwnAnswer{400, "The request is not valid HTTP/1.1.\n"},
    OwnAnswer{408, "The request did not arrive in time.\n"},
    OwnAnswer{413, "The request body is too large.\n"},
    OwnAnswer{431, "The request header is too large.\n"},
    OwnAnswer{500, "The request could not be handled.\n"},
    OwnAnswer{503, "Too many connections; try again later.\n"},
};

std::string_view own_text(int status) {
    auto it = std::ranges::find(kOwnAnswers, status, &OwnAnswer::status);
    return it == kOwnAnswers.end() ? std::string_view{} : it->text;
}

// The status for a request the parser refused.
int status_for(const error_code& ec) {
    if (ec == bhttp::error::body_limit) return 413;
    if (ec == bhttp::error::header_limit) return 431;
    return 400;
}

bool safe_field(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Whether a read failed because the peer sent all it will (a TLS peer may leave out its
// close_notify), rather than because the connection broke.
bool is_end_of_stream(const error_code& ec) {
#ifdef ZENTHO_HAVE_TLS
    if (ec == asio::ssl::error::stream_truncated) return true;
#endif
    return ec == asio::error::eof;
}

std::string endpoint_text(const tcp::endpoint& ep) {
    const auto address = ep.address().to_string();
    const auto port = std::to_string(ep.port());
    return ep.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// Bytes for the socket: a serialized header with a body, or one chunk of a stream.
struct Outgoing {
    enum class Kind { Message, Chunk, LastChunk };
    Kind kind = Kind::Message;
    std::string head{};
    std::string body{};
    std::size_t counted = 0;   // bytes it holds of the stream buffer
    bool completes = false;    // the response is complete once it is written
    bool close_after = false;  // the connection closes once it is written
};

template <class Fields>
std::string serialize(const bhttp::header<false, Fields>& header) {
    std::ostringstream out;
    out << header;
    return std::move(out).str();
}

// A response's header with the handler's fields; the framing fields are the server's.
bhttp::response<bhttp::empty_body> make_head(int status, const Headers& headers) {
    if (status < 100 || status > 999) status = 500;
    bhttp::response<bhttp::empty_body> response{static_cast<bhttp::status>(status), 11};
    for (const auto& [name, value] : headers) {
        if (!name.empty() && safe_field(name) && safe_field(value)) response.insert(name, value);
    }
    response.erase(bhttp::field::content_length);
    response.erase(bhttp::field::transfer_encoding);
    return response;
}

Outgoing make_message(int status, const Headers& headers, std::string body, bool keep_alive) {
    auto response = make_head(status, headers);
    response.content_length(body.size());
    if (!keep_alive) response.keep_alive(false);
    return Outgoing{.kind = Outgoing::Kind::Message,
                    .head = serialize(response.base()),
                    .body = std::move(body),
                    .completes = true,
                    .close_after = !response.keep_alive()};
}

Outgoing make_own_answer(int status, Headers extra = {}) {
    extra.push_back({"Content-Type", "text/plain; charset=utf-8"});
    return make_message(status, extra, std::string(own_text(status)), false);
}

}  // namespace

class Exchange;

// A connection as its exchanges and the server reach it, whatever its stream. Each call but
// post() and start() runs on the connection's strand (or in stop() once no server thread runs).
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    virtual ~Connection() = default;
    // Called once, after the connection is registered.
    virtual void start(std::string peer) = 0;
    virtual void post(std::function<void()> work) = 0;

    virtual void respond(Exchange* exchange, int status, const Headers& headers,
                         std::string body) = 0;
    virtual void start_stream(Exchange* exchange, const Headers& headers) = 0;
    virtual void write_piece(Exchange* exchange, std::string piece) = 0;
    virtual void end_stream(Exchange* exchange) = 0;
    virtual void abort(Exchange* exchange) = 0;
    virtual void keep_alive(Exchange* exchange, std::string piece) = 0;
    // Closes at once.
    virtual void close() = 0;
};

#ifdef ZENTHO_HAVE_TLS
using TlsStream = asio::ssl::stream<tcp::socket>;
#endif

// What connections share with the server: the limits, the handler and the register of open
// connections (so stop() can reach them).
struct Server::Impl {
    Limits limits;
    Handler handler;
    Hooks hooks;
#ifdef ZENTHO_HAVE_TLS
    // Before io: the streams of connections that io's handlers still hold refer to it.
    std::unique_ptr<asio::ssl::context> tls;
#endif
    // Whether a connection has passed the gate (Proven), not yet (Unproven), or was closed to
    // make room for a newer one (Evicted, counted in neither).
    enum class Place { Unproven, Proven, Evicted };
    struct Entry {
        std::weak_ptr<Connection> connection;
        std::uint64_t order;  // of acceptance
        Place place;
    };
    std::mutex mutex;
    std::unordered_map<Connection*, Entry> connections;
    std::size_t proven = 0;
    std::size_t unproven = 0;
    std::uint64_t accepted = 0;
    bool stopping = false;
    std::size_t threads_ended = 0;
    std::condition_variable threads_done;
    std::optional<bool> stopped;

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(io)};
    tcp::acceptor acceptor{accept_strand};
    asio::steady_timer accept_retry{accept_strand};
    std::vector<std::thread> pool;

    void accept();
    std::shared_ptr<Connection> connection(tcp::socket socket);
    // Under mutex: takes the oldest unproven connection out of the count, to be closed.
    std::shared_ptr<Connection> evict_oldest();
    // Gives the connection a proven place: false when all are taken (or it was evicted).
    bool prove(Connection* connection);
    void run_thread();
    void unregister(Connection* connection);
};

// One request's reply channel. Its state sits under its own mutex so any thread may call it;
// it posts the work to its connection's strand while the connection is open.
class Exchange final : public Responder, public std::enable_shared_from_this<Exchange> {
  public:
    Exchange(std::weak_ptr<Connection> connection, std::size_t stream_limit)
        : connection_(std::move(connection)), stream_limit_(stream_limit) {}

    bool respond(int status, Headers headers, std::string body) override;
    bool start_stream(Headers headers) override;
    bool write(std::string piece) override;
    void end() override;
    void on_close(std::function<void()> callback) override;
    void on_end_of_stream(std::function<void()> callback) override;
    void keep_alive(std::string piece) override;

    // From the connection's strand: the connection is closing.
    void peer_gone();
    // From the connection's strand: the peer ended its sending side.
    void peer_ended_sending();
    // From the connection's strand: these stream bytes reached the socket.
    void written(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        pending_ -= bytes;
    }

  private:
    // Posts to the connection while it is open. Called under mutex_, which peer_gone() also
    // takes: nothing is posted once the connection has closed (or the server has stopped).
    template <class F>
    bool post(F&& f);

    std::mutex mutex_;
    std::weak_ptr<Connection> connection_;
    const std::size_t stream_limit_;
    std::size_t pending_ = 0;
    bool streaming_ = false;
    bool finished_ = false;  // respond() or end() took effect
    bool gone_ = false;
    bool fired_ = false;
    std::function<void()> callback_;
    bool sending_ended_ = false;
    std::function<void()> end_of_stream_callback_;
};

// Starts a stream's TLS handshake as the server, calling `done` with its outcome; false for a
// plain socket, which has none.
template <class F>
bool start_handshake(tcp::socket&, F&&) {
    return false;
}
#ifdef ZENTHO_HAVE_TLS
template <class F>
bool start_handshake(TlsStream& stream, F&& done) {
    stream.async_handshake(asio::ssl::stream_base::server, std::forward<F>(done));
    return true;
}
#endif

template <class Stream>
class StreamConnection final : public Connection {
  public:
    template <class... StreamArgs>
    StreamConnection(Server::Impl& server, StreamArgs&&... stream_args)
        : server_(server),
          stream_(std::forward<StreamArgs>(stream_args)...),
          timer_(socket().get_executor()) {}

    void start(std::string peer) override {
        peer_ = std::move(peer);
        error_code ignored;
        socket().set_option(tcp::no_delay(true), ignored);
        asio::dispatch(socket().get_executor(), [self = self()] {
            const bool started = start_handshake(self->stream_, [self](error_code ec) {
                self->handshaking_ = false;
                if (self->closed_) return;
                if (ec) return self->close();  // not TLS, or not in time: nothing to answer
                self->serve();
            });
            if (!started) return self->serve();
            // The handshake is owed within the read timeout, as a request is.
            self->handshaking_ = true;
            self->read_deadline_ = Clock::now() + self->server_.limits.read_timeout;
            self->update_timer();
        });
    }

    void post(std::function<void()> work) override {
        asio::post(socket().get_executor(), std::move(work));
    }

    // From the strand: the exchange's work.
    void respond(Exchange* exchange, int status, const Headers& headers,
                 std::string body) override {
        if (exchange != exchange_.get()) return;
        queue(make_message(status, headers, std::move(body), keep_alive_));
    }
    void start_stream(Exchange* exchange, const Headers& headers) override {
        if (exchange != exchange_.get()) return;
        auto response = make_head(200, headers);
        response.chunked(true);
        if (!keep_alive_) response.keep_alive(false);
        close_after_stream_ = !response.keep_alive();
        streaming_ = true;
        queue(Outgoing{.kind = Outgoing::Kind::Message, .head = serialize(response.base())});
    }
    void write_piece(Exchange* exchange, std::string piece) override {
        if (exchange != exchange_.get()) return;
        const auto size = piece.size();
        queue(Outgoing{.kind = Outgoing::Kind::Chunk, .body = std::move(piece), .counted = size});
    }
    void end_stream(Exchange* exchange) override {
        if (exchange != exchange_.get()) return;
        queue(Outgoing{.kind = Outgoing::Kind::LastChunk,
                       .completes = true,
                       .close_after = close_after_stream_});
    }
    void abort(Exchange* exchange) override {
        if (exchange == exchange_.get()) close();
    }
    void keep_alive(Exchange* exchange, std::string piece) override {
        if (exchange != exchange_.get()) return;
        keepalive_ = std::move(piece);
        update_timer();
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        const auto held = std::move(held_);
        ++timer_generation_;
        error_code ignored;
        timer_.cancel();
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
        outgoing_.clear();
        if (auto exchange = std::move(exchange_)) exchange->peer_gone();
        server_.unregister(this);
    }

  private:
    enum class Timer { None, Idle, Read, Write, Linger, Keepalive };

    tcp::socket& socket() { return beast::get_lowest_layer(stream_); }
    std::shared_ptr<StreamConnection> self() {
        return std::static_pointer_cast<StreamConnection>(shared_from_this());
    }

    // The connection is ready for its first request (a TLS one once its handshake is done).
    void serve() {
        update_timer();
        read();
    }

    void read() {
        if (reading_ || closed_ || read_ended_) return;
        if (!lingering_ && buffer_.size() >= server_.limits.max_header_bytes + kReadAhead) return;
        reading_ = true;
        // Into a buffer of its own: the parser consumes buffer_ while this read is in flight.
        stream_.async_read_some(asio::buffer(scratch_),
                                [self = self()](error_code ec, std::size_t n) {
                                    self->reading_ = false;
                                    self->on_read(ec, n);
                                });
    }

    void on_read(error_code ec, std::size_t n) {
        if (closed_) return;
        const bool ended = is_end_of_stream(ec);
        if (ec && !ended) return close();  // a reset or a failure: nothing can be answered
        if (lingering_) return ended ? close() : read();
        buffer_.commit(asio::buffer_copy(buffer_.prepare(n), asio::buffer(scratch_, n)));
        if (ended) {
            read_ended_ = true;
            held_ = self();
            if (exchange_) exchange_->peer_ended_sending();
            if (closed_) return;
        }
        parse();
        if (ended) return close_once_answered();
        read();
    }

    // After the peer's end of stream: once nothing is open or waiting, the connection closes.
    // What it sent was read to its end, so closing loses none of the answers to a reset.
    void close_once_answered() {
        if (read_ended_ && !exchange_ && !waiting_ && outgoing_.empty()) close();
    }

    // Feeds what has arrived to the parser while no parsed request is waiting. The parser stops
    // after the header, which must pass the gate before the body is read.
    void parse() {
        const auto header_limit = server_.limits.max_header_bytes;
        while (buffer_.size() > 0 && !waiting_ && !closed_ && !lingering_ && !closing_) {
            if (!parser_) {
                parser_.emplace();
                parser_->eager(false);
                // Beast counts its limit per part of the header; the exact count is kept here.
                parser_->header_limit(static_cast<std::uint32_t>(
                    std::min<std::size_t>(header_limit + 1, UINT32_MAX)));
                // The body's size is checked once the gate has let the request in.
                parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
                head_.reset();
                header_bytes_ = 0;
                read_deadline_ = Clock::now() + server_.limits.read_timeout;
            }
            const bool in_header = !parser_->is_header_done();
            error_code ec;
            const auto used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (in_header) header_bytes_ += used;
            if (ec == bhttp::error::need_more) {
                if (in_header && header_bytes_ + buffer_.size() > header_limit) refuse(431);
                break;
            }
            if (ec) {
                refuse(status_for(ec));
                break;
            }
            if (in_header && parser_->is_header_done() && !head_passes()) break;
            if (parser_->is_done()) {
                request_done();
            } else if (used == 0) {
                break;
            }
        }
        // Nothing more will come: a request still being parsed was cut by the end of stream.
        if (read_ended_ && parser_) {
            parser_.reset();
            head_.reset();
            buffer_.clear();
        }
        update_timer();
    }

    // The request's head as the gate and the handler see it.
    Request head() const {
        const auto& message = parser_->get();
        Request request{.method = std::string(message.method_string()),
                        .target = std::string(message.target()),
                        .headers = {},
                        .body = {},
                        .peer = peer_};
        for (const auto& field : message)
            request.headers.push_back(
                {std::string(field.name_string()), std::string(field.value())});
        return request;
    }

    // Whether a request whose header is in may go on to its body; else it is refused.
    bool head_passes() {
        head_ = head();
        if (header_bytes_ > server_.limits.max_header_bytes) {
            refuse(431);
            return false;
        }
        // A body whose length cannot be known (a last coding other than chunked) would be read
        // as the next request.
        if (parser_->get().count(bhttp::field::transfer_encoding) && !parser_->chunked()) {
            refuse(400);
            return false;
        }
        if (server_.hooks.gate) {
            std::optional<Answer> answer;
            try {
                answer = server_.hooks.gate(*head_);
            } catch (...) {
                {
                    refuse(500);
                    return false;
                }
            }
            if (answer) {
                refuse_with(
                    make_message(answer->status, answer->headers, std::move(answer->body), false));
                return false;
            }
        }
        if (!server_.prove(this)) {
            refuse(503, {{"Retry-After", "1"}});
            return false;
        }
        if (const auto length = parser_->content_length();
            length && *length > server_.limits.max_body_bytes) {
            refuse(413);
            return false;
        }
        parser_->body_limit(server_.limits.max_body_bytes);
        parser_->eager(true);
        return true;
    }

    void request_done() {
        const bool keep_alive = parser_->get().keep_alive();
        Request request = std::move(*head_);
        request.body = std::move(parser_->release().body());
        parser_.reset();
        head_.reset();
        if (exchange_ || !outgoing_.empty()) {
            waiting_.emplace(Waiting{std::move(request), keep_alive, std::nullopt});
        } else {
            dispatch(std::move(request), keep_alive);
        }
    }

    // An answer that ends the connection: now when nothing is open, else after the open one.
    void refuse_with(Outgoing answer) {
        parser_.reset();
        head_.reset();
        if (exchange_) {
            waiting_.emplace(Waiting{{}, false, std::move(answer)});
        } else {
            answer_and_close(std::move(answer));
        }
    }

    // One of the server's own answers, told to the hook with what is known of the request.
    void refuse(int status, Headers extra = {}) {
        if (server_.hooks.refused) {
            Request known;
            if (head_) known = *head_;
            known.peer = peer_;
            try {
                server_.hooks.refused(known, status);
            } catch (...) {
            }
        }
        refuse_with(make_own_answer(status, std::move(extra)));
    }

    void dispatch(Request request, bool keep_alive) {
        served_ = true;
        keep_alive_ = keep_alive;
        close_after_stream_ = false;
        streaming_ = false;
        keepalive_.clear();
        exchange_ = std::make_shared<Exchange>(weak_from_this(), server_.limits.max_stream_buffer);
        auto exchange = exchange_;
        if (read_ended_) exchange->peer_ended_sending();
        try {
            server_.handler(std::move(request), exchange);
        } catch (...) {
            exchange->respond(500, {{"Content-Type", "text/plain; charset=utf-8"}},
                              std::string(own_text(500)));
        }
        update_timer();
    }

    void answer_and_close(Outgoing answer) {
        // Nothing after it is taken, though its write may end after the next read: a stranger
        // pipelining refused requests is answered once.
        closing_ = true;
        answer.close_after = true;
        answer.completes = false;
        queue(std::move(answer));
        update_timer();
    }

    void queue(Outgoing out) {
        if (closed_) return;
        outgoing_.push_back(std::move(out));
        if (!writing_) write_front();
    }

    void write_front() {
        writing_ = true;
        write_deadline_ = Clock::now() + server_.limits.write_timeout;
        update_timer();
        auto& out = outgoing_.front();
        auto done = [self = self()](error_code ec, std::size_t) { self->on_written(ec); };
        switch (out.kind) {
            case Outgoing::Kind::Message:
                asio::async_write(stream_,
                                  std::array{asio::buffer(out.head), asio::buffer(out.body)},
                                  std::move(done));
                break;
            case Outgoing::Kind::Chunk:
                asio::async_write(stream_, bhttp::make_chunk(asio::buffer(out.body)),
                                  std::move(done));
                break;
            case Outgoing::Kind::LastChunk:
                asio::async_write(stream_, bhttp::make_chunk_last(), std::move(done));
                break;
        }
    }

    void on_written(error_code ec) {
        writing_ = false;
        if (closed_) return;
        if (ec) return close();
        auto out = std::move(outgoing_.front());
        outgoing_.pop_front();
        if (out.counted && exchange_) exchange_->written(out.counted);
        if (out.close_after) return linger();
        if (out.completes) response_complete();
        if (!outgoing_.empty() && !writing_) write_front();
        update_timer();
    }

    // The open response is written: the waiting request, if any, goes next.
    void response_complete() {
        exchange_.reset();
        if (auto waiting = std::move(waiting_)) {
            waiting_.reset();
            if (waiting->answer) {
                answer_and_close(std::move(*waiting->answer));
                return;
            }
            dispatch(std::move(waiting->request), waiting->keep_alive);
            if (closed_) return;
        }
        parse();
        read();
        close_once_answered();
    }

    // Sends nothing more and swallows what still arrives for a moment, then closes.
    void linger() {
        if (read_ended_) return close();  // nothing more can arrive to swallow
        lingering_ = true;
        if (auto exchange = std::move(exchange_)) exchange->peer_gone();
        waiting_.reset();
        parser_.reset();
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_send, ignored);
        update_timer();
        read();
    }

    // One timer serves the connection's deadlines: the earliest of those that apply.
    void update_timer() {
        if (closed_) return;
        Timer purpose = Timer::None;
        Clock::time_point when{};
        const auto consider = [&](Timer candidate, Clock::time_point at) {
            if (purpose == Timer::None || at < when) {
                purpose = candidate;
                when = at;
            }
        };
        const auto kept = [&](Timer candidate, Clock::time_point otherwise) {
            return timer_purpose_ == candidate ? timer_.expiry() : otherwise;
        };
        if (lingering_) {
            consider(Timer::Linger, kept(Timer::Linger, Clock::now() + kLinger));
        } else {
            // A write's deadline moves on with each write; the timer set for an earlier one
            // fires early and is set again, rather than being set for every write.
            if (writing_)
                consider(Timer::Write, timer_purpose_ == Timer::Write
                                           ? std::min(timer_.expiry(), write_deadline_)
                                           : write_deadline_);
            // After the peer's end of stream, an idle stream is written to now and then: a peer
            // that has gone shows only when a write fails.
            if (read_ended_ && streaming_ && exchange_ && !keepalive_.empty() && !writing_ &&
                outgoing_.empty())
                consider(Timer::Keepalive,
                         kept(Timer::Keepalive, Clock::now() + server_.limits.keepalive_interval));
            if (parser_ || handshaking_) {
                consider(Timer::Read, read_deadline_);
            } else if (!exchange_ && !waiting_ && outgoing_.empty()) {
                // A new connection owes its first request within the read timeout: a peer that
                // connects and sends nothing holds a place no longer than a slow one.
                const auto wait =
                    served_ ? server_.limits.idle_timeout : server_.limits.read_timeout;
                consider(Timer::Idle, kept(Timer::Idle, Clock::now() + wait));
            }
        }
        if (purpose == timer_purpose_ && (purpose == Timer::None || when == timer_.expiry()))
            return;
        timer_purpose_ = purpose;
        const auto generation = ++timer_generation_;
        timer_.cancel();
        if (purpose == Timer::None) return;
        timer_.expires_at(when);
        timer_.async_wait([self = self(), generation](error_code ec) {
            if (ec || generation != self->timer_generation_ || self->closed_) return;
            self->on_timer();
        });
    }

    void on_timer() {
        const auto purpose = timer_purpose_;
        timer_purpose_ = Timer::None;
        if (purpose == Timer::Write && writing_ && Clock::now() < write_deadline_)
            return update_timer();
        if (purpose == Timer::Read && !handshaking_ && !exchange_ && outgoing_.empty())
            return refuse(408);
        if (purpose == Timer::Keepalive)
            return queue(Outgoing{.kind = Outgoing::Kind::Chunk, .body = keepalive_});
        close();
    }

    struct Waiting {
        Request request;
        bool keep_alive;
        std::optional<Outgoing> answer;  // a refused request's answer instead of a request
    };

    Server::Impl& server_;
    Stream stream_;
    asio::steady_timer timer_;
    std::string peer_;

    beast::flat_buffer buffer_;
    std::array<char, kReadChunk> scratch_{};
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::optional<Request> head_;  // the parsed request's, once its header passed
    std::size_t header_bytes_ = 0;
    Clock::time_point read_deadline_{};
    Clock::time_point write_deadline_{};
    bool handshaking_ = false;
    bool reading_ = false;
    bool read_ended_ = false;  // the peer's end of stream came
    // From then on no read is pending to keep the connection alive while its answers are made:
    // it holds itself until it closes.
    std::shared_ptr<StreamConnection> held_;
    bool writing_ = false;
    bool lingering_ = false;
    bool closing_ = false;  // an answer that ends the connection is queued
    bool closed_ = false;

    std::shared_ptr<Exchange> exchange_;
    bool served_ = false;
    bool keep_alive_ = true;
    bool close_after_stream_ = false;
    bool streaming_ = false;  // the open response is a started stream
    std::string keepalive_;   // its keep-alive piece
    std::optional<Waiting> waiting_;
    std::deque<Outgoing> outgoing_;

    Timer timer_purpose_ = Timer::None;
    std::uint64_t timer_generation_ = 0;
};

template <class F>
bool Exchange::post(F&& f) {
    auto connection = connection_.lock();
    if (!connection) return false;
    connection->post([connection, self = shared_from_this(), f = std::forward<F>(f)]() mutable {
        f(*connection, self.get());
    });
    return true;
}

bool Exchange::respond(int status, Headers headers, std::string body) {
    std::lock_guard lock(mutex_);
    if (gone_ || finished_ || streaming_) return false;
    finished_ = true;
    return post([status, headers = std::move(headers), body = std::move(body)](
                    Connection& c, Exchange* e) mutable {
        c.respond(e, status, headers, std::move(body));
    });
}

bool Exchange::start_stream(Headers headers) {
    std::lock_guard lock(mutex_);
    if (gone_ || finished_ || streaming_) return false;
    streaming_ = true;
    return post(
        [headers = std::move(headers)](Connection& c, Exchange* e) { c.start_stream(e, headers); });
}

bool Exchange::write(std::string piece) {
    std::lock_guard lock(mutex_);
    if (gone_ || finished_ || !streaming_) return false;
    if (piece.empty()) return true;
    if (pending_ >= stream_limit_) {
        // The client stopped reading: drop it rather than buffer without end.
        gone_ = true;
        post([](Connection& c, Exchange* e) { c.abort(e); });
        return false;
    }
    pending_ += piece.size();
    return post([piece = std::move(piece)](Connection& c, Exchange* e) mutable {
        c.write_piece(e, std::move(piece));
    });
}

void Exchange::end() {
    std::lock_guard lock(mutex_);
    if (gone_ || finished_ || !streaming_) return;
    finished_ = true;
    post([](Connection& c, Exchange* e) { c.end_stream(e); });
}

void Exchange::on_close(std::function<void()> callback) {
    std::unique_lock lock(mutex_);
    if (fired_) return;
    if (gone_ && !finished_) {
        fired_ = true;
        lock.unlock();
        if (callback) callback();
        return;
    }
    callback_ = std::move(callback);
}

void Exchange::on_end_of_stream(std::function<void()> callback) {
    std::unique_lock lock(mutex_);
    if (sending_ended_) {
        if (gone_ || finished_ || !callback) return;
        lock.unlock();
        callback();
        return;
    }
    end_of_stream_callback_ = std::move(callback);
}

void Exchange::keep_alive(std::string piece) {
    std::lock_guard lock(mutex_);
    if (gone_ || finished_) return;
    post([piece = std::move(piece)](Connection& c, Exchange* e) mutable {
        c.keep_alive(e, std::move(piece));
    });
}

void Exchange::peer_ended_sending() {
    std::unique_lock lock(mutex_);
    if (sending_ended_) return;
    sending_ended_ = true;
    if (gone_ || finished_ || !end_of_stream_callback_) return;
    auto callback = std::move(end_of_stream_callback_);
    lock.unlock();
    callback();
}

void Exchange::peer_gone() {
    std::unique_lock lock(mutex_);
    gone_ = true;
    connection_.reset();
    if (finished_ || fired_ || !callback_) return;
    fired_ = true;
    auto callback = std::move(callback_);
    lock.unlock();
    callback();
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& header : headers) {
        if (beast::iequals(header.name, beast::string_view(name.data(), name.size())))
            return std::string_view(header.value);
    }
    return std::nullopt;
}

void Server::Impl::accept() {
    acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            accept_retry.expires_after(kAcceptRetry);
            accept_retry.async_wait([this](error_code wait_ec) {
                if (!wait_ec) accept();
            });
            return;
        }
        error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        std::shared_ptr<Connection> connection, evicted;
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            if (unproven >= std::max<std::size_t>(limits.max_unproven, 1)) evicted = evict_oldest();
            connection = this->connection(std::move(socket));
            connections.emplace(connection.get(), Entry{connection, ++accepted, Place::Unproven});
            ++unproven;
        }
        if (evicted) evicted->post([evicted] { evicted->close(); });
        connection->start(peer_ec ? std::string() : endpoint_text(peer));
        accept();
    });
}

std::shared_ptr<Connection> Server::Impl::connection(tcp::socket socket) {
#ifdef ZENTHO_HAVE_TLS
    if (tls) return std::make_shared<StreamConnection<TlsStream>>(*this, std::move(socket), *tls);
#endif
    return std::make_shared<StreamConnection<tcp::socket>>(*this, std::move(socket));
}

std::shared_ptr<Connection> Server::Impl::evict_oldest() {
    Entry* oldest = nullptr;
    for (auto& [raw, entry] : connections) {
        if (entry.place == Place::Unproven && (!oldest || entry.order < oldest->order))
            oldest = &entry;
    }
    if (!oldest) return nullptr;
    oldest->place = Place::Evicted;
    --unproven;
    return oldest->connection.lock();
}

bool Server::Impl::prove(Connection* connection) {
    std::lock_guard lock(mutex);
    const auto it = connections.find(connection);
    if (it == connections.end() || it->second.place == Place::Evicted) return false;
    if (it->second.place == Place::Proven) return true;
    if (proven >= limits.max_connections) return false;
    it->second.place = Place::Proven;
    --unproven;
    ++proven;
    return true;
}

void Server::Impl::unregister(Connection* connection) {
    std::lock_guard lock(mutex);
    const auto it = connections.find(connection);
    if (it == connections.end()) return;
    if (it->second.place == Place::Proven) --proven;
    if (it->second.place == Place::Unproven) --unproven;
    connections.erase(it);
}

void Server::Impl::run_thread() {
    // A handler's exception is caught where it is called; this keeps the thread serving
    // whatever else might throw (an allocation that fails).
    for (;;) {
        try {
            io.run();
            break;
        } catch (...) {
        }
    }
    std::lock_guard lock(mutex);
    ++threads_ended;
    threads_done.notify_all();
}

namespace {

std::unexpected<ListenError> tls_error(std::string message) {
    return std::unexpected(ListenError{ListenError::Cause::Tls, std::move(message)});
}

#ifdef ZENTHO_HAVE_TLS
// A file's whole text, or why it cannot be read.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return std::unexpected(std::generic_category().message(EISDIR));
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected(std::generic_category().message(errno));
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return std::unexpected(std::generic_category().message(errno));
    if (text.str().empty()) return std::unexpected(std::string("the file is empty"));
    return std::move(text).str();
}

// What OpenSSL says went wrong: the reasons it queued (taking them), else `ec`'s text.
std::string openssl_reasons(const error_code& ec) {
    std::string reasons;
    while (const auto code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        if (!reason || reasons.find(reason) != std::string::npos) continue;
        reasons += (reasons.empty() ? "" : ", ") + std::string(reason);
    }
    return reasons.empty() ? ec.message() : reasons;
}

// The server side of TLS 1.2 and later with the library's default ciphers, holding this
// certificate and key; or why they cannot serve (OpenSSL not loaded, or its reason). OpenSSL is
// loaded first, so nothing below calls it before it is there.
std::expected<std::unique_ptr<asio::ssl::context>, ListenError> tls_context(const Tls& tls) {
    if (auto loaded = openssl::load(); !loaded) return tls_error(std::move(loaded.error()));
    const auto certificate_name = tls.certificate.string();
    const auto key_name = tls.private_key.string();
    auto certificate = read_file(tls.certificate);
    if (!certificate)
        return tls_error("could not read the TLS certificate " + certificate_name + ": " +
                         certificate.error());
    auto key = read_file(tls.private_key);
    if (!key) return tls_error("could not read the TLS key " + key_name + ": " + key.error());
    try {
        auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
        context->set_options(asio::ssl::context::default_workarounds |
                             asio::ssl::context::single_dh_use);
        // An encrypted key is refused rather than asked for on the terminal.
        context->set_password_callback(
            [](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });
        error_code ec;
        ERR_clear_error();
        context->use_certificate_chain(asio::buffer(*certificate), ec);
        if (ec)
            return tls_error("could not use the TLS certificate " + certificate_name + ": " +
                             openssl_reasons(ec));
        context->use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
        if (ec)
            return tls_error("could not use the TLS key " + key_name + ": " + openssl_reasons(ec));
        if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
            ERR_clear_error();
            return tls_error("the TLS key " + key_name + " does not match the certificate " +
                             certificate_name);
        }
        return context;
    } catch (const boost::system::system_error& e) {
        return tls_error(std::string("could not set up TLS: ") + e.what());
    }
}
#endif

}  // namespace

std::expected<std::unique_ptr<Server>, ListenError> Server::listen(const std::string& host,
                                                                   std::uint16_t port,
                                                                   Limits limits, Handler handler,
                                                                   std::optional<Tls> tls,
                                                                   Hooks hooks) {
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    // localhost is the loopback address, also on a system whose resolver does not know the name
    // (no hosts file), and never an address a resolver could be made to give for it.
    if (ascii_iequal(name, "localhost")) name = "127.0.0.1";
    const auto where = (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" +
                       std::to_string(port);
    auto fail = [&](const error_code& ec) {
        return std::unexpected(ListenError{ListenError::Cause::Address,
                                           "could not listen on " + where + ": " + ec.message()});
    };

    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    impl->limits.threads = std::max<std::size_t>(limits.threads, 1);
    impl->handler = std::move(handler);
    impl->hooks = std::move(hooks);
    if (tls) {
#ifdef ZENTHO_HAVE_TLS
        auto context = tls_context(*tls);
        if (!context) return std::unexpected(std::move(context.error()));
        impl->tls = std::move(*context);
#else
        return tls_error("this build has no TLS: put a TLS proxy in front of it");
#endif
    }

    error_code ec;
    tcp::resolver resolver(impl->io);
    const auto endpoints = resolver.resolve(
        name, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return fail(ec);
    if (endpoints.empty()) return fail(make_error_code(asio::error::host_not_found));
    for (const auto& entry : endpoints) {
        auto& acceptor = impl->acceptor;
        error_code ignored;
        acceptor.close(ignored);
        acceptor.open(entry.endpoint().protocol(), ec);
        if (ec) continue;
#ifndef _WIN32
        // Lets a restarted server take its port while old connections linger in TIME_WAIT;
        // Windows' SO_REUSEADDR would instead let two servers share a port.
        acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
#endif
        acceptor.bind(entry.endpoint(), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) break;
    }
    if (ec) return fail(ec);

    impl->work.emplace(impl->io.get_executor());
    asio::post(impl->accept_strand, [raw = impl.get()] { raw->accept(); });
    for (std::size_t i = 0; i < impl->limits.threads; ++i)
        impl->pool.emplace_back([raw = impl.get()] { raw->run_thread(); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    stop(Clock::now() + std::chrono::seconds(2));
}

std::string Server::host() const {
    error_code ec;
    const auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? std::string() : ep.address().to_string();
}

std::uint16_t Server::port() const {
    error_code ec;
    const auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

bool Server::stop(std::chrono::steady_clock::time_point deadline) {
    auto& impl = *impl_;
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.stopped) return *impl.stopped;
        impl.stopping = true;
        for (auto& [raw, entry] : impl.connections) {
            if (auto connection = entry.connection.lock()) open.push_back(std::move(connection));
        }
    }
    asio::post(impl.accept_strand, [&impl] {
        error_code ignored;
        impl.acceptor.close(ignored);
        impl.accept_retry.cancel();
    });
    for (auto& connection : open) connection->post([connection] { connection->close(); });
    open.clear();
    impl.work.reset();

    bool ended;
    {
        std::unique_lock lock(impl.mutex);
        ended = impl.threads_done.wait_until(
            lock, deadline, [&] { return impl.threads_ended == impl.pool.size(); });
    }
    if (!ended) impl.io.stop();
    for (auto& thread : impl.pool) thread.join();

    // Whatever the threads did not reach is closed here, so no responder can post any more.
    {
        std::lock_guard lock(impl.mutex);
        for (auto& [raw, entry] : impl.connections) {
            if (auto connection = entry.connection.lock()) open.push_back(std::move(connection));
        }
    }
    for (auto& connection : open) connection->close();
    open.clear();
    error_code ignored;
    impl.acceptor.close(ignored);

    std::lock_guard lock(impl.mutex);
    impl.stopped = ended;
    return ended;
}

}  // namespace zentho::mcp::http
