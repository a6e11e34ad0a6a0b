// The HTTP server over real sockets, driven by a small client built on Boost.Asio and Beast.

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#ifdef ZENTHO_HAVE_TLS
#include <boost/asio/ssl.hpp>
#endif

#include "mcp/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = zentho::mcp::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using Response = bhttp::response<bhttp::string_body>;

// Long enough for anything that should happen at once, even on a loaded machine under Wine.
constexpr std::chrono::milliseconds kWait = 10s;

template <class Stream>
Stream make_stream(asio::io_context& io);
template <>
tcp::socket make_stream<tcp::socket>(asio::io_context& io) {
    return tcp::socket(io);
}
// A plain connection needs nothing before its first request, nor before it ends its sending.
bool handshake(tcp::socket&) {
    return true;
}
void send_close_notify(tcp::socket&) {}

#ifdef ZENTHO_HAVE_TLS
using TlsStream = asio::ssl::stream<tcp::socket>;

// A certificate for localhost and 127.0.0.1 with its key, made once for the whole program by the
// openssl command, and files that cannot serve beside them.
struct TlsFiles {
    std::filesystem::path dir, certificate, key, other_key, encrypted_key, not_pem;
    bool made = false;

    static const TlsFiles& get() {
        static const TlsFiles files = make();
        static const RemovedAtExit removed{files.dir};
        return files;
    }

  private:
    struct RemovedAtExit {
        std::filesystem::path dir;
        ~RemovedAtExit() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    };

    static TlsFiles make() {
        TlsFiles f;
        f.dir = std::filesystem::temp_directory_path() /
                ("zentho-tls-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(f.dir);
        f.certificate = f.dir / "cert.pem";
        f.key = f.dir / "key.pem";
        f.other_key = f.dir / "other-key.pem";
        f.encrypted_key = f.dir / "encrypted-key.pem";
        f.not_pem = f.dir / "not.pem";
        const auto q = [](const std::filesystem::path& path) { return "'" + path.string() + "'"; };
        const std::string quiet = " 2>/dev/null";
        f.made =
            std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                         "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                         q(f.key) + " -out " + q(f.certificate) + quiet)
                            .c_str()) == 0 &&
            std::system(
                ("openssl genpkey -algorithm RSA -out " + q(f.other_key) + quiet).c_str()) == 0 &&
            std::system(("openssl pkey -in " + q(f.key) + " -aes256 -passout pass:secret -out " +
                         q(f.encrypted_key) + quiet)
                            .c_str()) == 0;
        std::ofstream(f.not_pem) << "not a PEM file\n";
        return f;
    }
};

// The client trusts the test certificate and nothing else.
asio::ssl::context& client_context() {
    static asio::ssl::context context = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.load_verify_file(TlsFiles::get().certificate.string());
        c.set_verify_mode(asio::ssl::verify_peer);
        return c;
    }();
    return context;
}

template <>
TlsStream make_stream<TlsStream>(asio::io_context& io) {
    return TlsStream(io, client_context());
}
bool handshake(TlsStream& stream) {
    error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    return !ec;
}
// TLS ends a sending side with its close_notify; the stream can still be read afterwards.
void send_close_notify(TlsStream& stream) {
    SSL_shutdown(stream.native_handle());
}
#endif

// One connection to the server; every read gives up after its wait.
template <class Stream>
class BasicClient {
  public:
    explicit BasicClient(std::uint16_t port, const std::string& host = "127.0.0.1")
        : stream_(make_stream<Stream>(io_)) {
        tcp::resolver resolver(io_);
        asio::connect(socket(), resolver.resolve(host, std::to_string(port)));
        handshaken_ = handshake(stream_);
    }

    // Whether the TLS handshake, if any, succeeded.
    bool handshaken() const { return handshaken_; }

    // Errors are left out: the server may have closed the connection on purpose.
    void send(std::string_view bytes) {
        error_code ignored;
        asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ignored);
    }

    void close() {
        error_code ignored;
        socket().close(ignored);
    }

    // Ends the sending side only, as shutdown(SHUT_WR) or `nc -N` do; the client still reads.
    void end_sending() {
        send_close_notify(stream_);
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    std::optional<Response> round_trip(std::string_view request) {
        send(request);
        return response();
    }

    std::optional<Response> response(std::chrono::milliseconds wait = kWait) {
        Response response;
        error_code result;
        bool done = false;
        bhttp::async_read(stream_, buffer_, response, [&](error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        if (!run(wait, done) || result) return std::nullopt;
        return response;
    }

    // The bytes through `text` once they have arrived, taken from what is read.
    std::optional<std::string> read_until(std::string_view text,
                                          std::chrono::milliseconds wait = kWait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto have = beast::buffers_to_string(buffer_.data());
            if (const auto at = have.find(text); at != std::string::npos) {
                buffer_.consume(at + text.size());
                return have.substr(0, at + text.size());
            }
            const auto read = read_some(until);
            if (!read || *read) return std::nullopt;
        }
    }

    // True when the server closes the connection within the wait; what it sends first is skipped.
    bool closed(std::chrono::milliseconds wait = kWait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            buffer_.clear();
            const auto read = read_some(until);
            if (!read) return false;
            if (*read) return true;
        }
    }

  private:
    // Appends what arrives to the buffer; the read's error, or nothing when it timed out.
    std::optional<error_code> read_some(std::chrono::steady_clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        error_code result;
        bool done = false;
        stream_.async_read_some(buffer_.prepare(4096), [&](error_code ec, std::size_t n) {
            result = ec;
            buffer_.commit(n);
            done = true;
        });
        if (!run(left, done)) return std::nullopt;
        return result;
    }

    bool run(std::chrono::milliseconds wait, const bool& done) {
        io_.restart();
        io_.run_for(wait);
        if (done) return true;
        error_code ignored;
        socket().cancel(ignored);
        io_.restart();
        io_.run();
        return false;
    }

    tcp::socket& socket() { return beast::get_lowest_layer(stream_); }

    asio::io_context io_;
    Stream stream_;
    bool handshaken_ = false;
    beast::flat_buffer buffer_;
};
using Client = BasicClient<tcp::socket>;

std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extra) + "\r\n" + std::string(body);
}

// Answers at once with what it received.
void echo(http::Request request, std::shared_ptr<http::Responder> responder) {
    responder->respond(200, {{"Content-Type", "text/plain"}, {"X-Peer", request.peer}},
                       request.method + " " + request.target + " " + request.body);
}

// Keeps each request with its responder for the test to answer, and counts on_close calls
// (not set for targets holding "unwatched").
class Inbox {
  public:
    struct Entry {
        http::Request request;
        std::shared_ptr<http::Responder> responder;
    };

    http::Handler handler() {
        return [this](http::Request request, std::shared_ptr<http::Responder> responder) {
            if (request.target.find("unwatched") == std::string::npos) {
                responder->on_close([this] {
                    std::lock_guard lock(mutex_);
                    ++closes_;
                    changed_.notify_all();
                });
            }
            std::lock_guard lock(mutex_);
            entries_.push_back({std::move(request), std::move(responder)});
            changed_.notify_all();
        };
    }

    // The nth request once it has arrived.
    std::optional<Entry> wait(std::size_t n) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kWait, [&] { return entries_.size() > n; }))
            return std::nullopt;
        return entries_[n];
    }

    bool wait_closes(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return closes_ >= n; });
    }

    std::size_t count() {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    std::size_t closes() {
        std::lock_guard lock(mutex_);
        return closes_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    std::size_t closes_ = 0;
};

std::unique_ptr<http::Server> serve(http::Handler handler, http::Limits limits = {},
                                    http::Hooks hooks = {}) {
    auto server = http::Server::listen("127.0.0.1", 0, limits, std::move(handler), std::nullopt,
                                       std::move(hooks));
    if (!server) ADD_FAILURE() << server.error().message;
    return server ? std::move(*server) : nullptr;
}

// A server whose handler keeps each request in the inbox for the test to answer.
class HeldRequests : public testing::Test {
  protected:
    bool start(http::Limits limits = {}, http::Hooks hooks = {}) {
        server = serve(inbox.handler(), limits, std::move(hooks));
        return server != nullptr;
    }

    // Sends these bytes and returns the next request the handler keeps.
    template <class Stream>
    std::optional<Inbox::Entry> ask(BasicClient<Stream>& client, std::string_view bytes) {
        client.send(bytes);
        return inbox.wait(asked_++);
    }

    Inbox inbox;
    std::unique_ptr<http::Server> server;

  private:
    std::size_t asked_ = 0;
};

TEST(HttpServer, ServesSeveralRequestsOnOneConnection) {
    auto server = serve(echo);
    ASSERT_TRUE(server);
    Client client(server->port());

    auto first = client.round_trip(post("/mcp?session=1", "first"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->result_int(), 200);
    EXPECT_EQ(first->body(), "POST /mcp?session=1 first");
    EXPECT_TRUE(first->keep_alive());
    EXPECT_EQ(std::string((*first)["X-Peer"]).rfind("127.0.0.1:", 0), 0u);

    // Two at once: answered in order on the same connection.
    auto second = client.round_trip(post("/a", "second") + "GET /b HTTP/1.1\r\nHost: test\r\n\r\n");
    auto third = client.response();
    ASSERT_TRUE(second && third);
    EXPECT_EQ(second->body(), "POST /a second");
    EXPECT_EQ(third->body(), "GET /b ");
}

TEST_F(HeldRequests, RequestCarriesItsHeadersInOrder) {
    ASSERT_TRUE(start());
    Client client(server->port());
    auto entry =
        ask(client, post("/mcp", "{}", "Mcp-Session-Id: one\r\nX-Twice: 1\r\nx-twice: 2\r\n"));
    ASSERT_TRUE(entry);
    const auto& request = entry->request;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, "{}");
    ASSERT_EQ(request.headers.size(), 5u);
    EXPECT_EQ(request.headers[0].name, "Host");
    EXPECT_EQ(request.headers[2].name, "Mcp-Session-Id");
    EXPECT_EQ(request.header("mcp-session-id"), "one");
    EXPECT_EQ(request.header("X-TWICE"), "1");
    EXPECT_EQ(request.header("X-Absent"), std::nullopt);
}

TEST_F(HeldRequests, PipelinedRequestWaitsForTheOpenResponse) {
    ASSERT_TRUE(start());
    Client client(server->port());
    client.send(post("/first", "") + post("/second", ""));

    auto first = inbox.wait(0);
    ASSERT_TRUE(first);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(inbox.count(), 1u)
        << "the second request reached the handler while the first was open";

    EXPECT_TRUE(first->responder->respond(200, {}, "one"));
    EXPECT_FALSE(first->responder->respond(200, {}, "again"));
    auto second = inbox.wait(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->request.target, "/second");
    EXPECT_TRUE(second->responder->respond(201, {}, "two"));

    auto one = client.response();
    auto two = client.response();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->body(), "one");
    EXPECT_EQ(two->result_int(), 201);
    EXPECT_EQ(two->body(), "two");
}

// A peer's end of stream cannot be told from a half-close, so it leaves an open response open. A
// peer gone entirely shows when a write to it fails: on_close fires then, once, and never for a
// response already made.
TEST_F(HeldRequests, OnCloseFiresOnceWhenTheConnectionIsFoundGone) {
    ASSERT_TRUE(start());

    Client answered(server->port());
    auto done = ask(answered, post("/answered", ""));
    ASSERT_TRUE(done);
    done->responder->respond(204, {}, "");
    ASSERT_TRUE(answered.response());
    answered.close();

    Client left_json(server->port());
    auto json = ask(left_json, post("/json", "call"));
    ASSERT_TRUE(json);
    Client left_stream(server->port());
    auto stream = ask(left_stream, post("/stream", "call"));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->responder->start_stream({}));
    ASSERT_TRUE(left_stream.read_until("\r\n\r\n"));
    left_json.close();
    left_stream.close();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(inbox.closes(), 0u) << "an end of stream alone ended a response";

    // The answer is taken; the failed write that follows only drops the connection.
    EXPECT_TRUE(json->responder->respond(200, {}, "late"));
    // The first write after the close still reaches the socket; one after the peer's reset fails.
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (stream->responder->write("data\n\n") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(inbox.wait_closes(1));
    EXPECT_FALSE(stream->responder->write("data\n\n"));
    EXPECT_FALSE(stream->responder->respond(200, {}, "late"));
    // Neither a second call for the stream nor one for the answered responses.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(inbox.closes(), 1u);
}

// A peer that ends its sending side after its requests (shutdown(SHUT_WR), `nc -N`, scripts)
// still reads: every request it sent whole is answered, in order, whole or streamed, and then the
// connection closes. A request the end of stream cut short is dropped.
TEST_F(HeldRequests, AnswersAPeerThatHalfClosedThenCloses) {
    const std::string cut_body = "POST /cut HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nshort";
    struct Case {
        std::string name;
        std::string sent;
        std::vector<std::string> answered;  // targets; those under /s are streamed
    };
    const Case cases[] = {
        {"one request", post("/json", "call"), {"/json"}},
        {"one request streamed", post("/stream", "call"), {"/stream"}},
        {"pipelined",
         post("/json1", "") + post("/stream2", "") + post("/json3", ""),
         {"/json1", "/stream2", "/json3"}},
        {"a whole request, then one cut in its header",
         post("/json", "") + "POST /cut HTTP/1.1\r\nHo",
         {"/json"}},
        {"a whole request, then one cut in its body", post("/json", "") + cut_body, {"/json"}},
        {"only a cut request", cut_body, {}},
        {"nothing", "", {}},
    };
    ASSERT_TRUE(start());
    std::size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server->port());
        client.send(c.sent);
        client.end_sending();
        for (const auto& target : c.answered) {
            auto entry = inbox.wait(asked++);
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->request.target, target);
            // Answered once the server has surely seen the end of stream.
            std::this_thread::sleep_for(100ms);
            auto& responder = *entry->responder;
            if (target.starts_with("/s")) {
                ASSERT_TRUE(responder.start_stream({}));
                ASSERT_TRUE(responder.write("data: " + target));
                ASSERT_TRUE(responder.write("\n\n"));
                responder.end();
            } else {
                ASSERT_TRUE(responder.respond(200, {}, "data: " + target + "\n\n"));
            }
            auto response = client.response();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body(), "data: " + target + "\n\n");
        }
        EXPECT_TRUE(client.closed()) << "the connection stayed open once all was answered";
        EXPECT_EQ(inbox.count(), asked) << "a cut request reached the handler";
    }
    EXPECT_EQ(inbox.closes(), 0u);
}

// The handler hears of the peer's end of stream while its response is open (at once for a request
// served after it), and may then keep an idle stream written to: a peer that only half-closed
// reads the pieces and its answer; one gone entirely is found by a write, and on_close fires.
TEST_F(HeldRequests, TellsOfTheEndOfStreamAndWritesToAnIdleStreamAfterIt) {
    ASSERT_TRUE(start({.keepalive_interval = 50ms}));
    std::atomic<int> ends = 0;
    const auto count_end = [&] { ++ends; };
    const auto wait_ends = [&](int n) {
        for (int i = 0; i < 1000 && ends < n; ++i) std::this_thread::sleep_for(10ms);
        return ends == n;
    };

    Client half(server->port());
    auto first = ask(half, post("/first", "") + post("/second", ""));
    ASSERT_TRUE(first);
    first->responder->on_end_of_stream(count_end);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ends, 0) << "told of an end of stream that had not come";
    half.end_sending();
    ASSERT_TRUE(wait_ends(1));
    ASSERT_TRUE(first->responder->start_stream({}));
    first->responder->keep_alive("k");
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(half.read_until("1\r\nk\r\n")) << i;
    ASSERT_TRUE(first->responder->write("answer"));
    first->responder->end();
    EXPECT_TRUE(half.read_until("6\r\nanswer\r\n"));
    EXPECT_TRUE(half.read_until("0\r\n\r\n"));
    auto second = ask(half, "");  // sent with the first
    ASSERT_TRUE(second);
    second->responder->on_end_of_stream(count_end);
    EXPECT_TRUE(wait_ends(2)) << "the request served after the end of stream";
    second->responder->respond(200, {}, "two");
    auto two = half.response();
    ASSERT_TRUE(two);
    EXPECT_EQ(two->body(), "two");
    EXPECT_TRUE(half.closed());
    EXPECT_EQ(inbox.closes(), 0u);

    Client gone(server->port());
    auto open = ask(gone, post("/gone", ""));
    ASSERT_TRUE(open);
    open->responder->on_end_of_stream([&] {
        open->responder->start_stream({});
        open->responder->keep_alive("k");
    });
    gone.close();
    EXPECT_TRUE(inbox.wait_closes(1)) << "no write found the peer gone";
    EXPECT_FALSE(open->responder->write("late"));

    // A response made before the end of stream hears nothing of it.
    Client answered(server->port());
    auto done = ask(answered, post("/answered", ""));
    ASSERT_TRUE(done);
    done->responder->respond(200, {}, "");
    ASSERT_TRUE(answered.response());
    answered.end_sending();
    EXPECT_TRUE(answered.closed());
    done->responder->on_end_of_stream(count_end);
    EXPECT_EQ(ends, 2);
}

TEST_F(HeldRequests, StreamsEachPieceAsItIsWrittenThenServesTheNextRequest) {
    ASSERT_TRUE(start());
    Client client(server->port());
    auto entry = ask(client, post("/mcp", "call"));
    ASSERT_TRUE(entry);
    auto& responder = *entry->responder;

    ASSERT_TRUE(responder.start_stream(
        {{"Content-Type", "text/event-stream"}, {"Content-Length", "99"}, {"Bad", "a\r\nb"}}));
    EXPECT_FALSE(responder.respond(200, {}, "whole"));
    auto head = client.read_until("\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *head;
    EXPECT_NE(head->find("Transfer-Encoding: chunked\r\n"), std::string::npos) << *head;
    EXPECT_NE(head->find("Content-Type: text/event-stream\r\n"), std::string::npos) << *head;
    EXPECT_EQ(head->find("Content-Length"), std::string::npos) << *head;
    EXPECT_EQ(head->find("Bad"), std::string::npos) << *head;

    // Each piece arrives before the next is written.
    for (std::string piece : {"data: one\n\n", "data: two\n\n"}) {
        ASSERT_TRUE(responder.write(piece));
        EXPECT_TRUE(client.read_until(piece + "\r\n")) << piece;
    }
    EXPECT_TRUE(responder.write(""));
    responder.end();
    EXPECT_TRUE(client.read_until("0\r\n\r\n"));
    EXPECT_FALSE(responder.write("after the end"));

    auto next = ask(client, post("/next", ""));
    ASSERT_TRUE(next);
    next->responder->respond(200, {}, "next");
    auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "next");
    EXPECT_EQ(inbox.closes(), 0u);
}

TEST(HttpServer, HandlerThatThrowsGets500AndTheConnectionGoesOn) {
    auto server = serve([](http::Request request, std::shared_ptr<http::Responder> responder) {
        if (request.target == "/throw") throw std::runtime_error("handler failed");
        echo(std::move(request), std::move(responder));
    });
    ASSERT_TRUE(server);
    Client client(server->port());
    auto failed = client.round_trip(post("/throw", ""));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->result_int(), 500);
    auto fine = client.round_trip(post("/fine", "x"));
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->body(), "POST /fine x");
}

TEST(HttpServer, RefusesRequestsBeyondTheLimitsAndCloses) {
    const http::Limits limits{.max_body_bytes = 1000, .max_header_bytes = 1024};
    const std::string big_chunk = "3e9\r\n" + std::string(1001, 'x') + "\r\n0\r\n\r\n";
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"not HTTP", "GARBAGE\r\n\r\n", 400},
        {"bad Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: ten\r\n\r\n", 400},
        {"body at the limit", post("/", std::string(1000, 'b')), 200},
        // Refused on the header alone: the body is never sent.
        {"Content-Length over the limit",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n", 413},
        {"chunked body over the limit",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + big_chunk, 413},
        {"header over the limit",
         "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2000, 'h') + "\r\n\r\n", 431},
        // The limit is on the whole header, the request line with the fields.
        {"long target and fields, each under the limit",
         "GET /" + std::string(700, 't') +
             " HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(700, 'h') + "\r\n\r\n",
         431},
        {"many small fields",
         [] {
             std::string many = "GET / HTTP/1.1\r\n";
             for (int i = 0; i < 3000; ++i) many += "a: b\r\n";
             return many + "\r\n";
         }(),
         431},
        // Its body's length cannot be known: it must not be read as the next request.
        {"a last coding other than chunked",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         400},
    };
    std::atomic<int> handled = 0;
    auto server = serve(
        [&](http::Request request, std::shared_ptr<http::Responder> responder) {
            ++handled;
            echo(std::move(request), std::move(responder));
        },
        limits);
    ASSERT_TRUE(server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server->port());
        auto response = client.round_trip(c.request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), c.status);
        if (c.status == 200) continue;
        EXPECT_EQ((*response)["Content-Type"], "text/plain; charset=utf-8");
        EXPECT_EQ((*response)["Connection"], "close");
        EXPECT_FALSE(response->body().empty());
        EXPECT_TRUE(client.closed());
    }
    EXPECT_EQ(handled, 1);
}

TEST_F(HeldRequests, RefusalAfterAnOpenResponseComesAfterIt) {
    ASSERT_TRUE(start());
    Client client(server->port());
    auto first = ask(client, post("/first", "") + "GARBAGE\r\n\r\n");
    ASSERT_TRUE(first);
    first->responder->respond(200, {}, "one");
    auto one = client.response();
    auto refused = client.response();
    ASSERT_TRUE(one && refused);
    EXPECT_EQ(one->body(), "one");
    EXPECT_EQ(refused->result_int(), 400);
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(inbox.closes(), 0u);
}

TEST(HttpServer, TurnsAwayConnectionsBeyondTheLimit) {
    auto server = serve(echo, {.max_connections = 2});
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<Client>> served;
    for (int i = 0; i < 2; ++i) {
        served.push_back(std::make_unique<Client>(server->port()));
        served.back()->send(post("/", "in"));
        ASSERT_TRUE(served.back()->response());
    }

    // A connection takes a place once its request is in, not before.
    Client extra(server->port());
    extra.send(post("/", "in"));
    auto refused = extra.response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 503);
    EXPECT_EQ((*refused)["Retry-After"], "1");
    EXPECT_EQ((*refused)["Connection"], "close");
    EXPECT_TRUE(extra.closed());

    for (auto& client : served) {
        auto response = client->round_trip(post("/", "still"));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body(), "POST / still");
    }

    // A closed connection frees its place.
    served.front()->close();
    bool admitted = false;
    for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
        Client next(server->port());
        auto response = next.round_trip(post("/", "next"));
        admitted = response && response->result_int() == 200;
        if (!admitted) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(admitted);
}

TEST(HttpServer, NewConnectionsPushOutTheOldestThatShowedNothing) {
    auto server = serve(echo, {.max_connections = 4, .max_unproven = 2});
    ASSERT_TRUE(server);
    Client idle_first(server->port());
    Client idle_second(server->port());
    Client half(server->port());
    half.send("POST / HTTP/1.1\r\nHost: a\r\n");  // headers still on their way
    EXPECT_TRUE(idle_first.closed()) << "the oldest unproven connection makes room";

    Client client(server->port());
    auto response = client.round_trip(post("/", "in"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_TRUE(idle_second.closed());
    // A proven connection is never pushed out by newcomers.
    Client later(server->port());
    Client later_still(server->port());
    Client last(server->port());
    response = client.round_trip(post("/", "again"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "POST / again");
}

TEST_F(HeldRequests, GateAnswersOnTheHeadersAloneAndCloses) {
    std::vector<std::pair<std::string, int>> refused;
    std::mutex mutex;
    ASSERT_TRUE(start({.max_body_bytes = 100},
                      {.gate = [](const http::Request& head) -> std::optional<http::Answer> {
                           EXPECT_TRUE(head.body.empty());
                           if (head.header("X-Pass")) return std::nullopt;
                           return http::Answer{401, {{"WWW-Authenticate", "Bearer"}}, "no\n"};
                       },
                       .refused =
                           [&](const http::Request& request, int status) {
                               std::lock_guard lock(mutex);
                               refused.emplace_back(request.method + " " + request.target, status);
                           }}));
    // The body is never sent: the answer comes on the header.
    Client stranger(server->port());
    stranger.send("POST /mcp HTTP/1.1\r\nHost: a\r\nContent-Length: 16777216\r\n\r\n");
    auto response = stranger.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 401);
    EXPECT_EQ((*response)["WWW-Authenticate"], "Bearer");
    EXPECT_EQ((*response)["Connection"], "close");
    EXPECT_TRUE(stranger.closed());

    // One that passes is still held to the body limit, after the gate.
    Client known(server->port());
    response = known.round_trip(
        "POST /mcp HTTP/1.1\r\nHost: a\r\nX-Pass: 1\r\nContent-Length: 101\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 413);
    Client garbage(server->port());
    response = garbage.round_trip("GARBAGE\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(inbox.count(), 0u);
    std::lock_guard lock(mutex);
    const std::vector<std::pair<std::string, int>> expected{{"POST /mcp", 413}, {" ", 400}};
    EXPECT_EQ(refused, expected) << "the gate's answers are its own to log";
}

TEST_F(HeldRequests, DropsAPeerThatPipelinesAndNeverReads) {
    ASSERT_TRUE(start({.write_timeout = 300ms}));
    // Also one that has ended its sending side: its end of stream keeps nothing open.
    for (const bool half_closed : {false, true}) {
        SCOPED_TRACE(half_closed ? "half-closed" : "still sending");
        Client client(server->port());
        auto entry = ask(client, post("/unwatched", ""));
        ASSERT_TRUE(entry);
        if (half_closed) client.end_sending();
        // An answer larger than the socket takes while the peer reads nothing.
        entry->responder->respond(200, {}, std::string(64 * 1024 * 1024, 'r'));
        std::this_thread::sleep_for(1s);  // reading nothing, well past the deadline
        // What the socket had taken still arrives, then the end: nothing more was written.
        EXPECT_TRUE(client.closed()) << "the write that is never taken has a deadline";
    }
}

TEST_F(HeldRequests, StreamsAPieceLargerThanTheBufferWhenNothingWaits) {
    ASSERT_TRUE(start({.max_stream_buffer = 1024}));
    Client client(server->port());
    auto entry = ask(client, post("/mcp", ""));
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->responder->start_stream({}));
    EXPECT_TRUE(entry->responder->write(std::string(100 * 1024, 'e')));
    entry->responder->end();
    auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body().size(), 100u * 1024);
}

TEST(HttpServer, CutsAClientThatSendsItsRequestTooSlowly) {
    auto server = serve(echo, {.read_timeout = 300ms});
    ASSERT_TRUE(server);
    Client client(server->port());
    // One byte every 50 ms: the request would take 5 s.
    const auto request = post("/", std::string(60, 'b'));
    std::optional<std::string> head;
    for (std::size_t i = 0; i < request.size() && !head; ++i) {
        client.send(request.substr(i, 1));
        head = client.read_until("\r\n\r\n", 50ms);
    }
    ASSERT_TRUE(head) << "the slow request was not cut";
    EXPECT_EQ(head->rfind("HTTP/1.1 408 ", 0), 0u) << *head;
    EXPECT_NE(head->find("Connection: close"), std::string::npos) << *head;
    EXPECT_TRUE(client.closed());

    Client silent(server->port());
    EXPECT_TRUE(silent.closed());
}

TEST_F(HeldRequests, ClosesIdleConnectionsButNotOpenResponses) {
    ASSERT_TRUE(start({.idle_timeout = 200ms}));

    Client served(server->port());
    auto quick = ask(served, post("/quick", ""));
    ASSERT_TRUE(quick);
    quick->responder->respond(200, {}, "");
    ASSERT_TRUE(served.response());
    EXPECT_TRUE(served.closed());

    Client client(server->port());
    auto entry = ask(client, post("/slow", ""));
    ASSERT_TRUE(entry);
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(entry->responder->respond(200, {}, "late but kept"));
    auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "late but kept");
    EXPECT_EQ(inbox.closes(), 0u);
    EXPECT_TRUE(client.closed());
}

TEST_F(HeldRequests, DropsAStreamWhoseClientStopsReading) {
    ASSERT_TRUE(start({.max_stream_buffer = 64 * 1024}));
    Client client(server->port());
    auto entry = ask(client, post("/mcp", ""));
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->responder->start_stream({}));

    // The client reads nothing: what the socket takes is bounded, then writes are refused.
    const std::string piece(16 * 1024, 'p');
    std::size_t accepted = 0;
    while (accepted < 256 * 1024 * 1024 && entry->responder->write(piece)) accepted += piece.size();
    EXPECT_LT(accepted, 64u * 1024 * 1024);
    EXPECT_TRUE(inbox.wait_closes(1));
    EXPECT_FALSE(entry->responder->write("x"));
    EXPECT_TRUE(client.closed());
}

TEST_F(HeldRequests, StopsWithResponsesInFlightThatOutliveTheServer) {
    ASSERT_TRUE(start());
    Client streamed(server->port());
    Client waiting(server->port());
    Client idle(server->port());
    auto stream = ask(streamed, post("/stream", ""));
    ASSERT_TRUE(stream);
    auto unwatched = ask(waiting, post("/unwatched", ""));
    ASSERT_TRUE(unwatched);

    ASSERT_TRUE(stream->responder->start_stream({}));
    // Stops writing once the stop refuses its pieces.
    std::jthread writer([&] {
        while (stream->responder->write("data\n\n")) std::this_thread::sleep_for(1ms);
    });

    EXPECT_TRUE(server->stop(std::chrono::steady_clock::now() + kWait));
    EXPECT_EQ(inbox.closes(), 1u);
    writer.join();
    EXPECT_TRUE(streamed.closed());
    EXPECT_TRUE(waiting.closed());
    EXPECT_TRUE(idle.closed());
    EXPECT_TRUE(server->stop(std::chrono::steady_clock::now()));

    server.reset();
    bool fired = false;
    unwatched->responder->on_close([&] { fired = true; });
    EXPECT_TRUE(fired) << "on_close set after the server stopped fires at once";
    EXPECT_FALSE(unwatched->responder->respond(200, {}, "after the server"));
    EXPECT_FALSE(stream->responder->write("after the server"));
    stream->responder->end();
}

TEST(HttpServer, ListensOnNamesAndAddressesOfEitherFamily) {
    struct Case {
        std::string host;
        std::vector<std::string> bound;  // any of these
    };
    const Case cases[] = {
        {"127.0.0.1", {"127.0.0.1"}},
        {"localhost", {"127.0.0.1", "::1"}},
        {"::1", {"::1"}},
        {"[::1]", {"::1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto server = http::Server::listen(c.host, 0, {}, echo);
        if (!server && c.host.find(':') != std::string::npos) {
            std::cerr << "no IPv6 loopback here: " << server.error().message << "\n";
            continue;
        }
        ASSERT_TRUE(server) << server.error().message;
        const auto host = (*server)->host();
        EXPECT_NE(std::ranges::find(c.bound, host), c.bound.end()) << host;
        EXPECT_NE((*server)->port(), 0);
        Client client((*server)->port(), host);
        auto response = client.round_trip(post("/", "hi"));
        ASSERT_TRUE(response);
        const auto peer = std::string((*response)["X-Peer"]);
        EXPECT_EQ(peer.rfind(host == "::1" ? "[::1]:" : "127.0.0.1:", 0), 0u) << peer;
    }
}

TEST(HttpServer, SaysWhyItCannotListen) {
    auto first = serve(echo);
    ASSERT_TRUE(first);
    const auto port = std::to_string(first->port());
    auto second = http::Server::listen("127.0.0.1", first->port(), {}, echo);
    ASSERT_FALSE(second);
    const auto prefix = "could not listen on 127.0.0.1:" + port + ": ";
    const auto& error = second.error();
    EXPECT_EQ(error.cause, http::ListenError::Cause::Address);
    EXPECT_EQ(error.message.rfind(prefix, 0), 0u) << error.message;
    EXPECT_GT(error.message.size(), prefix.size()) << error.message;
}

#ifdef ZENTHO_HAVE_TLS
using TlsClient = BasicClient<TlsStream>;

http::Tls test_tls() {
    const auto& files = TlsFiles::get();
    return {.certificate = files.certificate, .private_key = files.key};
}

// The same server over TLS: the handshake first, then everything as over plain HTTP.
class TlsRequests : public HeldRequests {
  protected:
    void SetUp() override {
        if (!TlsFiles::get().made) GTEST_SKIP() << "the openssl command made no certificate";
    }
    bool start(http::Limits limits = {}) {
        auto listening = http::Server::listen("127.0.0.1", 0, limits, inbox.handler(), test_tls());
        if (!listening) ADD_FAILURE() << listening.error().message;
        server = listening ? std::move(*listening) : nullptr;
        return server != nullptr;
    }
};

TEST_F(TlsRequests, ServesRequestsAndStreamsOnOneConnection) {
    ASSERT_TRUE(start());
    TlsClient client(server->port());
    ASSERT_TRUE(client.handshaken());

    auto first = ask(client, post("/mcp", "first"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->request.body, "first");
    first->responder->respond(200, {{"Content-Type", "text/plain"}}, "one");
    auto one = client.response();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->body(), "one");
    EXPECT_TRUE(one->keep_alive());

    auto streamed = ask(client, post("/mcp", "second"));
    ASSERT_TRUE(streamed);
    ASSERT_TRUE(streamed->responder->start_stream({{"Content-Type", "text/event-stream"}}));
    ASSERT_TRUE(client.read_until("\r\n\r\n"));
    for (std::string piece : {"data: one\n\n", "data: two\n\n"}) {
        ASSERT_TRUE(streamed->responder->write(piece));
        EXPECT_TRUE(client.read_until(piece + "\r\n")) << piece;
    }
    streamed->responder->end();
    EXPECT_TRUE(client.read_until("0\r\n\r\n"));

    auto third = ask(client, post("/mcp", "third"));
    ASSERT_TRUE(third);
    third->responder->respond(200, {}, "three");
    auto three = client.response();
    ASSERT_TRUE(three);
    EXPECT_EQ(three->body(), "three");
    EXPECT_EQ(inbox.count(), 3u);
    EXPECT_EQ(inbox.closes(), 0u);

    // A peer that sends its close_notify still gets its answer.
    TlsClient half(server->port());
    ASSERT_TRUE(half.handshaken());
    auto last = ask(half, post("/mcp", "then close_notify"));
    ASSERT_TRUE(last);
    half.end_sending();
    std::this_thread::sleep_for(100ms);
    last->responder->respond(200, {}, "answered");
    auto answered = half.response();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body(), "answered");
    EXPECT_TRUE(half.closed());

    // A stream whose peer is gone is found by a write over TLS too.
    auto open = ask(client, post("/mcp", "left open"));
    ASSERT_TRUE(open);
    ASSERT_TRUE(open->responder->start_stream({}));
    client.close();
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (open->responder->write("data\n\n") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(inbox.wait_closes(1));
}

TEST_F(TlsRequests, ClosesPlainHttpAndAHandshakeNotFinishedInTime) {
    ASSERT_TRUE(start({.read_timeout = 300ms}));
    Client plain(server->port());
    plain.send(post("/mcp", "in the clear"));
    EXPECT_TRUE(plain.closed());

    // Connected, but no handshake ever starts.
    Client silent(server->port());
    EXPECT_TRUE(silent.closed());

    TlsClient fine(server->port());
    ASSERT_TRUE(fine.handshaken());
    EXPECT_EQ(inbox.count(), 0u) << "a request without TLS reached the handler";
}

TEST(Tls, ListenRefusesFilesThatCannotServe) {
    const auto& files = TlsFiles::get();
    if (!files.made) GTEST_SKIP() << "the openssl command made no certificate";
    struct Case {
        std::string name;
        std::filesystem::path certificate, key;
        std::filesystem::path named;  // the file the message names
    };
    const auto missing = files.dir / "missing.pem";
    const Case cases[] = {
        {"no certificate file", missing, files.key, missing},
        {"no key file", files.certificate, missing, missing},
        {"a certificate that is not PEM", files.not_pem, files.key, files.not_pem},
        {"a key that is not PEM", files.certificate, files.not_pem, files.not_pem},
        {"a key as the certificate", files.key, files.key, files.key},
        {"the key of another certificate", files.certificate, files.other_key, files.other_key},
        // Refused, not asked for on the terminal.
        {"an encrypted key", files.certificate, files.encrypted_key, files.encrypted_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server =
            http::Server::listen("127.0.0.1", 0, {}, echo,
                                 http::Tls{.certificate = c.certificate, .private_key = c.key});
        ASSERT_FALSE(server);
        EXPECT_EQ(server.error().cause, http::ListenError::Cause::Tls);
        EXPECT_NE(server.error().message.find(c.named.string()), std::string::npos)
            << server.error().message;
        // With OpenSSL's reason after the file.
        EXPECT_GT(server.error().message.size(),
                  server.error().message.find(c.named.string()) + c.named.string().size() + 2)
            << server.error().message;
    }
}
#endif

}  // namespace
