// The MCP session in-process: handshake, answers while a call holds the engine, serialised
// calls, cancellation, duplicate ids, tool results, the drain at the end of input, and the
// pacing of one call's progress over a hand-driven clock.
#include "mcp/protocol.hpp"
#include "mcp/stdio_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "fake_visa.hpp"
#include "gated.hpp"
#include "tool_list.hpp"

using namespace std::chrono_literals;

namespace zentho::mcp {
namespace {

// Input that the test writes while serve() reads it.
class ScriptedInput final : public std::streambuf {
  public:
    // The newline ends the message for a reader that takes its input line by line. Line and
    // newline are added under one lock, so the reader never gets half a line.
    void send(const std::string& line) {
        std::lock_guard lock(mutex_);
        pending_ += line + "\n";
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    // Bytes sent that the reader has not yet asked for.
    std::size_t pending() {
        // Counts only what underflow() has not taken yet. Lines already swapped into current_ are
        // not included, even if the server has not handled them.
        std::lock_guard lock(mutex_);
        return pending_.size();
    }

  private:
    // Runs on the reading thread when the get area is used up, and blocks there as a quiet pipe
    // would. Text sent before close() is still delivered: end of file is reported only once
    // pending_ is empty.
    int_type underflow() override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !pending_.empty() || closed_; });
        if (pending_.empty()) return traits_type::eof();
        // The swap hands all waiting lines over at once. The get area then points into current_,
        // which send() never touches, so pending_ may grow and reallocate while the reader works
        // through its batch.
        current_.swap(pending_);
        pending_.clear();
        setg(current_.data(), current_.data(), current_.data() + current_.size());
        // to_int_type keeps a byte above 0x7F from turning into a negative value that could be
        // taken for end of file.
        return traits_type::to_int_type(current_[0]);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    // pending_ is shared and needs the mutex; current_ is used by the reading thread alone.
    std::string pending_, current_;
    bool closed_ = false;
};

using test::Gated;

// Output that the test can wait on, line by line; while held, writing blocks, as it does for a
// client that stops reading.
class CapturedOutput final : public std::streambuf, public Gated {
  public:
    // Gives complete lines only; text after the last newline is left out until its newline
    // arrives.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_of(text_);
    }
    // The nth answer to the request with this id; fails the test after a while.
    Json wait_for(const Json& id, std::size_t nth = 1) {
        // Ids compare as JSON values, so 1 and "1" are different requests. With nth = 2 the first
        // message with that id is passed over, which a test needs when a refused duplicate was
        // answered under the same id.
        std::unique_lock lock(mutex_);
        Json found;
        changed_.wait_for(lock, 10s, [&] {
            // The whole output is counted afresh at each wake-up, so the count has to start from
            // zero inside the predicate.
            std::size_t seen = 0;
            for (const auto& line : lines_of(text_)) {
                Json message = Json::parse(line);
                if (message.contains("id") && message["id"] == id && ++seen == nth) {
                    found = std::move(message);
                    return true;
                }
            }
            return false;
        });
        // On a timeout found is still null. The test is marked as failed but goes on with the null
        // value.
        EXPECT_FALSE(found.is_null()) << "no answer to " << id;
        return found;
    }
    // Waits until the output holds at least n lines; false after a while.
    bool wait_for_lines(std::size_t n, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            // Counts newlines without parsing, which keeps each wake-up cheap when a thousand
            // answers come in. Progress notifications count as lines too, so n is a lower bound on
            // the output and not a number of answers.
            return static_cast<std::size_t>(std::ranges::count(text_, '\n')) >= n;
        });
    }
    // The progress notifications sent so far, in order.
    std::vector<Json> progress() {
        std::vector<Json> found;
        for (const auto& line : lines()) {
            Json message = Json::parse(line);
            // An answer has no "method", so it falls back to the empty string and is skipped.
            if (message.value("method", "") == "notifications/progress")
                found.push_back(std::move(message["params"]));
        }
        return found;
    }
    // Does not wait: it counts what has been written so far. A count that must be final is taken
    // after finish(), when serve() has returned.
    std::size_t answers_to(const Json& id) {
        std::size_t n = 0;
        for (const auto& line : lines())
            if (Json::parse(line).value("id", Json()) == id) ++n;
        return n;
    }

  private:
    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> lines;
        // Each turn cuts from start up to the next newline, then steps over it: "a\nb\nc" gives
        // "a" and "b", and the unfinished "c" is dropped.
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }
    // No put area is ever set, so written text comes straight here or to xsputn(), and both block
    // while the gate is held. That is how a test stalls the server's writer.
    int_type overflow(int_type c) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !held_; });
        text_.push_back(traits_type::to_char_type(c));
        changed_.notify_all();
        return c;
    }
    // Appends the chunk whole under one lock, so a waiting test never sees part of it.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !held_; });
        text_.append(s, static_cast<std::size_t>(n));
        changed_.notify_all();
        return n;
    }

    std::string text_;
};

// The fake library behind a gate: while held, a written command waits before it is accepted.
class GatedVisa final : public VisaApi, public Gated {
  public:
    test::FakeVisa fake;

    // Waits until `n` commands have reached the gate (written or waiting at it).
    bool wait_for_arrivals(std::size_t n) {
        // Returns false after 10 s, so tests wrap it in ASSERT_TRUE. Once it is true for a held
        // gate, a call is known to occupy the engine, and what is sent next has to queue behind
        // it.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return arrived_.size() >= n; });
    }
    std::vector<std::string> arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

    std::int32_t select_app_type(std::int32_t app_type) override {
        return fake.select_app_type(app_type);
    }
    std::int32_t open_rm() override { return fake.open_rm(); }
    std::int32_t close_rm() override { return fake.close_rm(); }
    std::int32_t write(const char* command) override {
        std::unique_lock lock(mutex_);
        // The command is recorded and announced before the wait, not after it. Otherwise
        // wait_for_arrivals() could not see a command that is stuck at the gate.
        arrived_.emplace_back(command);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        // The gate's mutex is let go before the fake runs, so it covers the gate and the arrival
        // list but not the fake's own state.
        lock.unlock();
        return fake.write(command);
    }
    std::int32_t read(char* buffer, std::int32_t size) override { return fake.read(buffer, size); }
    std::int32_t err_code() override { return fake.err_code(); }
    std::int32_t get_command_result() override { return fake.get_command_result(); }

  private:
    std::vector<std::string> arrived_;
};

// A null params leaves the member out altogether, which is how a request without parameters looks;
// an empty object would be sent as such.
Json request(const Json& id, std::string_view method, Json params = nullptr) {
    Json r{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) r["params"] = std::move(params);
    return r;
}

// Null arguments are left out, so a test can tell "no arguments" from an empty object.
Json call(const Json& id, std::string_view tool, Json arguments = nullptr) {
    Json params{{"name", tool}};
    if (!arguments.is_null()) params["arguments"] = std::move(arguments);
    return request(id, "tools/call", std::move(params));
}

// A call that asks for progress under the token.
Json watched(const Json& id, std::string_view tool, Json arguments, const Json& token) {
    Json r = call(id, tool, std::move(arguments));
    // Creates _meta or replaces it whole, so this has to come before anything else is added to
    // _meta.
    r["params"]["_meta"] = {{"progressToken", token}};
    return r;
}

// A notification: it has no id of its own and gets no answer. The id inside params names the
// request to drop.
Json cancelled(const Json& id) {
    return {
        {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}};
}

constexpr std::string_view kWaitingForEngine = "waiting for the engine: busy with another call";

class ProtocolTest : public ::testing::Test {
  protected:
    // Shared with the sessions the server opens, so the test can hold the gate and read the
    // arrivals on the same object the engine writes to.
    std::shared_ptr<GatedVisa> visa = std::make_shared<GatedVisa>();
    test::ManualClock clock;
    // Both factories reach the fixture through this and look at its members when they are called.
    // A test therefore sets real_time and the fake's answers before it sends the call that needs
    // them.
    ZenthoMcpServer server{Engine(
        std::nullopt, 0, SessionConfig::standard(300s),
        [this](const auto&) -> Result<std::shared_ptr<VisaApi>> {
            return std::shared_ptr<VisaApi>(visa);
        },
        [this]() -> std::unique_ptr<Clock> {
            if (real_time) return std::make_unique<SystemClock>();
            return std::make_unique<test::ClockRef>(clock);
        })};
    bool real_time = false;  // sessions sleep for real rather than on the manual clock
    ScriptedInput input;
    std::istream in{&input};
    CapturedOutput output;
    std::ostream out{&output};
    std::thread serving;
    // Written by the serving thread. Read it only through finish(), whose join makes the write
    // visible.
    ServeOutcome outcome;

    void SetUp() override {
        // The order matters: tests change entries by position, [0] being the state, [1] the idle
        // flag, and [3] the progress text. "*STB?" answering "1" means idle, so by default a wait
        // settles; with "0" it runs into its limit.
        visa->fake.answers = {{"*LA:CAPTURE:STATUS?", "Analysis Finished"},
                              {"*STB?", "1"},
                              {"*LA:CAPTURE:TRIGGERED?", "1"},
                              {"*LA:CAPTURE:PROGRESS?", ""},
                              {"*IDN?", "Orlex,RQ5000,SN1,1.0"}};
    }
    void TearDown() override {
        // A test that already called finish() has joined the thread and is skipped here. One that
        // did not must be joined now, because destroying a joinable std::thread ends the program.
        if (serving.joinable()) finish();
    }

    // Runs serve() on its own thread and completes the handshake before returning. Id 0 is used up
    // by initialize, so tests number their requests from elsewhere.
    void start(ServeOptions options = {}, const std::string& version = "2025-06-18") {
        // options is copied into the lambda because start() returns while the thread is still
        // running; the streams and the server are members and outlive it.
        serving = std::thread([this, options] { outcome = serve(server, in, out, options); });
        send(request(0, "initialize", {{"protocolVersion", version}}));
        EXPECT_EQ(output.wait_for(0)["result"]["protocolVersion"], version);
        send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    }
    void send(const Json& message) { input.send(message.dump()); }
    ServeOutcome finish() {
        // Closing the input is what lets serve() return, after it has read the remaining lines and
        // waited for the calls in flight up to its drain limit. Without it the join would hang.
        input.close();
        serving.join();
        return outcome;
    }
};

// Compares the whole line as text, so key order and escaping count as well. The text content is
// the same object as structuredContent, serialised into a string.
TEST_F(ProtocolTest, AToolResultCarriesTheObjectTwice) {
    start();
    send(call(1, "start_capture"));
    EXPECT_EQ(
        output.wait_for(1).dump(),
        R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"detail\":\"started a capture\",)"
        R"(\"ok\":true}","type":"text"}],"isError":false,"structuredContent":{"detail":"started a )"
        R"(capture","ok":true}}})");
    send(call(2, "capture_status"));
    // The empty progress answer becomes null rather than 0, and the "1" answers become true.
    EXPECT_EQ(
        output.wait_for(2)["result"]["structuredContent"],
        Json::parse(
            R"({"progress_percent":null,"ready":true,"state":"Analysis Finished","triggered":true})"));
    const auto result = finish();
    EXPECT_FALSE(result.failure);
    EXPECT_FALSE(result.abandoned);
}

// Runs on the manual clock, so waits of 600 s and 30 s take no such time for real. Asking for 3600
// s gives 600, leaving the limit out gives 30, and 0 is kept as 0.
TEST_F(ProtocolTest, TheWaitIsCappedAndDefaulted) {
    visa->fake.answers[1].second = "0";  // never idle
    start();
    const std::pair<Json, double> cases[] = {
        {{{"timeout_seconds", 3600}}, 600}, {Json::object(), 30}, {{{"timeout_seconds", 0}}, 0}};
    int id = 10;
    for (const auto& [arguments, limit] : cases) {
        send(call(id, "wait_for_capture", arguments));
        // The id moves on only after the answer is fetched, so the cases use 10, 11 and 12, each
        // for both its request and its answer.
        const Json result = output.wait_for(id++)["result"]["structuredContent"];
        EXPECT_FALSE(result["settled"]);
        EXPECT_GE(result["waited_seconds"].get<double>(), limit) << arguments;
        // A wait may overrun its limit by a little over a second: for the 600 s case anything from
        // 600 up to, but not including, 601.001 passes.
        EXPECT_LT(result["waited_seconds"].get<double>(), limit + 1.001) << arguments;
    }
}

TEST_F(ProtocolTest, PathsThatCannotBeSentAreRefusedWithoutTheEngine) {
    start();
    // One path is empty and the other has no file extension. Both are refused as invalid
    // parameters (-32602) before a library call is made.
    send(call(1, "open_capture", {{"path", ""}}));
    send(call(2, "export_waveform_image", {{"path", "D:/shots/run1"}}));
    for (const int id : {1, 2}) {
        const Json error = output.wait_for(id)["error"];
        EXPECT_EQ(error["code"], -32602);
        EXPECT_EQ(error["data"]["kind"], "invalid_parameter");
    }
    // Ends the serving thread before the fake's call list is read, so nothing can still be added
    // to it.
    finish();
    EXPECT_TRUE(visa->fake.calls.empty()) << "no connection was opened";
}

TEST_F(ProtocolTest, TheProtocolAnswersWhileACallHoldsTheEngine) {
    start();
    visa->hold();
    send(call(1, "wait_for_capture", {{"timeout_seconds", 5}}));
    // Makes sure call 1 has the engine before call 2 is sent; without this the two could arrive in
    // either order and the command order checked below would mean nothing.
    ASSERT_TRUE(visa->wait_for_arrivals(1));
    send(call(2, "capture_status"));
    send(request(3, "tools/list"));
    send(request(4, "ping"));
    EXPECT_EQ(test::tool_names(output.wait_for(3)["result"]["tools"]), test::expected_tool_names());
    EXPECT_EQ(output.wait_for(4)["result"], Json::object());

    // The second call waits at the lock: its first command is not sent before the first call ends.
    send(call(1, "capture_status"));
    // This refusal is the first answer under id 1. The wait's own answer is therefore the second,
    // and is fetched below with nth = 2.
    EXPECT_EQ(output.wait_for(1)["error"]["message"],
              "invalid request: the id is already in use by a request in flight");
    // Only the wait's first command has arrived, though capture_status was sent long before: it
    // has not reached the library.
    EXPECT_EQ(visa->arrived(), (std::vector<std::string>{"*STB?"}));
    visa->release();
    EXPECT_TRUE(output.wait_for(2)["result"]["structuredContent"]["ready"]);
    EXPECT_TRUE(output.wait_for(1, 2)["result"]["structuredContent"]["settled"]);
    const auto arrived = visa->arrived();
    // Indexes 0 to 3 belong to the wait and 4 to 7 to capture_status. Interleaved calls would put
    // some other command at index 4.
    ASSERT_EQ(arrived.size(), 8u);
    EXPECT_EQ(arrived[4], "*LA:CAPTURE:STATUS?")
        << "capture_status ran after the wait had finished";
}

TEST_F(ProtocolTest, ACancelledCallIsNotAnswered) {
    start();
    visa->hold();
    send(call("a", "start_capture"));
    // The command has to be at the gate before the cancellation is sent; a call cancelled while
    // still queued would not run at all.
    ASSERT_TRUE(visa->wait_for_arrivals(1));
    send({{"jsonrpc", "2.0"},
          {"method", "notifications/cancelled"},
          {"params", {{"requestId", "a"}}}});
    send(call("a", "capture_status"));  // the id is free again once cancelled
    send(request(9, "ping"));
    output.wait_for(9);  // the lines before it have been read
    visa->release();
    // The first answer under "a" must already be that of capture_status. A "state" member shows
    // this, since the answer of start_capture has only "detail" and "ok".
    EXPECT_EQ(output.wait_for("a")["result"]["structuredContent"]["state"], "Analysis Finished");
    finish();
    // Counted after finish(), so a late answer to the cancelled call would be included and make it
    // two.
    EXPECT_EQ(output.answers_to("a"), 1u);
    EXPECT_EQ(visa->arrived().front(), "*LA:CAPTURE:START") << "the cancelled call still ran";
}

TEST_F(ProtocolTest, CallsInFlightAtTheEndOfInputAreAnswered) {
    start();
    visa->hold();
    send(call(1, "stop_capture"));
    ASSERT_TRUE(visa->wait_for_arrivals(1));
    // finish() blocks this thread until the call is done, so another thread has to open the gate.
    // The 100 ms let the input end while the call is still held.
    std::thread releaser([this] {
        std::this_thread::sleep_for(100ms);
        visa->release();
    });
    const auto result = finish();
    releaser.join();
    EXPECT_FALSE(result.abandoned);
    // The answer is the last line written, so it came out during the drain and nothing followed
    // it.
    EXPECT_EQ(
        output.lines().back(),
        R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"detail\":\"stopped the capture\",)"
        R"(\"ok\":true}","type":"text"}],"isError":false,"structuredContent":{"detail":"stopped )"
        R"(the capture","ok":true}}})");
}

TEST_F(ProtocolTest, ACallStillRunningAtTheDeadlineIsLetGo) {
    ServeOptions options;
    // The gate stays closed throughout finish(), so serve() can return only by giving up on the
    // call after these 200 ms.
    options.drain_limit = 200ms;
    start(options);
    visa->hold();
    send(call(1, "stop_capture"));
    ASSERT_TRUE(visa->wait_for_arrivals(1));
    const auto started = std::chrono::steady_clock::now();
    const auto result = finish();
    // 5 s is far above the 200 ms limit to allow for a slow machine, yet far below a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(result.abandoned);
    EXPECT_EQ(output.answers_to(1), 0u);
    // Let the call finish: the worker let go touches the fixture until then.
    visa->release();
    EXPECT_TRUE(server.engine()->close(std::chrono::steady_clock::now() + 10s));
}

// A call with a token hears how it goes while it waits for the engine and while it runs, and
// nothing once answered; a call without one hears nothing.
TEST_F(ProtocolTest, ProgressGoesToCallsWithATokenUntilTheyAreAnswered) {
    // On the manual clock the one-second wait would be over at once; real sleeping leaves time for
    // notifications while it runs.
    real_time = true;
    visa->fake.answers[0].second = "Capturing";
    visa->fake.answers[1].second = "0";  // never idle
    visa->fake.answers[3].second = "40%";
    ServeOptions options;
    options.heartbeat = 50ms;
    start(options);
    visa->hold();
    send(call(1, "capture_status"));
    // Call 1 must own the engine first, so that the watched wait is certain to start out queued.
    ASSERT_TRUE(visa->wait_for_arrivals(1));
    send(watched(2, "wait_for_capture", {{"timeout_seconds", 1}}, "w"));
    send(call(3, "capture_status"));
    // Queued behind call 1, the wait is told so at least every heartbeat.
    for (int i = 0; i < 100 && output.progress().size() < 2; ++i) std::this_thread::sleep_for(20ms);
    visa->release();
    output.wait_for(1);
    const Json answer = output.wait_for(2);
    EXPECT_FALSE(answer["result"]["structuredContent"]["settled"]);
    output.wait_for(3);
    // Four heartbeats' worth of time after the answers, in which a notification sent too late
    // would show up in the output.
    std::this_thread::sleep_for(200ms);
    finish();

    const auto progress = output.progress();
    // At least two came while the call was queued, and at least one more is expected from the time
    // it ran.
    ASSERT_GE(progress.size(), 3u);
    double last = 0;
    bool queued = false, running = false;
    for (const auto& p : progress) {
        EXPECT_EQ(p["progressToken"], "w") << "only the watched call hears progress";
        // Starting from 0, this also requires the first value to be above zero. The values have to
        // keep rising across the change from queued to running.
        EXPECT_GT(p["progress"].get<double>(), last) << p;
        last = p["progress"];
        queued = queued || p["message"] == kWaitingForEngine;
        if (p["message"] == "Capturing") {
            running = true;
            // 100 goes with the percentages, here the "40%" answer.
            EXPECT_EQ(p["total"], 100);
        }
    }
    EXPECT_TRUE(queued);
    EXPECT_TRUE(running);
    // Everything for the call precedes its answer.
    const auto lines = output.lines();
    // Finds the answer to the wait; from there to the end of the output no progress line may
    // appear. Only call 2 has a token, so a match could only be its own.
    const auto answered = std::ranges::find_if(
        lines, [](const std::string& line) { return Json::parse(line).value("id", Json()) == 2; });
    EXPECT_TRUE(std::none_of(answered, lines.end(), [](const std::string& line) {
        return line.find("notifications/progress") != std::string::npos;
    }));
}

TEST_F(ProtocolTest, UnderTheFirstRevisionProgressHasNoMessage) {
    ServeOptions options;
    options.heartbeat = 50ms;
    // The "message" member of a progress notification came with a later revision, so a client that
    // agreed on this one must not be sent it.
    start(options, "2024-11-05");
    visa->hold();
    send(call(1, "stop_capture"));
    ASSERT_TRUE(visa->wait_for_arrivals(1));
    // Queued behind call 1, the call gets heartbeats although it would be quick once it runs. The
    // numeric token has to come back as the number 7, not as a string.
    send(watched(2, "capture_status", Json::object(), 7));
    for (int i = 0; i < 100 && output.progress().empty(); ++i) std::this_thread::sleep_for(20ms);
    visa->release();
    output.wait_for(2);
    finish();
    const auto progress = output.progress();
    ASSERT_FALSE(progress.empty());
    for (const auto& p : progress) {
        EXPECT_EQ(p["progressToken"], 7);
        EXPECT_FALSE(p.contains("message")) << p;
    }
}

TEST_F(ProtocolTest, ACancelledCallStillWaitingForTheEngineNeverRuns) {
    start();
    visa->hold();
    send(call(1, "start_capture"));
    ASSERT_TRUE(visa->wait_for_arrivals(1));
    send(call(2, "stop_capture"));
    send(cancelled(2));
    send(cancelled(2));       // twice: the second is for a call no longer known
    send(cancelled("none"));  // unknown
    send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", 5}});  // malformed
    send(request(9, "ping"));
    // The ping is read after the cancellations, so its answer shows that they have been handled.
    // Only then may the gate open; earlier, call 2 could start first.
    output.wait_for(9);
    visa->release();
    output.wait_for(1);
    // A later call that gets its answer shows that the engine has moved past the place call 2 had
    // in the queue. Without it the check could come too early.
    send(call(3, "capture_status"));
    output.wait_for(3);
    finish();
    EXPECT_EQ(output.answers_to(2), 0u);
    const auto arrived = visa->arrived();
    EXPECT_EQ(std::ranges::count(arrived, std::string("*LA:CAPTURE:STOP")), 0)
        << "nothing of the cancelled call reached the application";
}

TEST_F(ProtocolTest, ACancelledWaitStopsAtItsNextPollAndFreesTheEngine) {
    // With the manual clock the 600 s would pass at once, and the wait could end before the
    // cancellation arrived.
    real_time = true;
    visa->fake.answers[1].second = "0";  // never idle
    start();
    send(watched(1, "wait_for_capture", {{"timeout_seconds", 600}}, 1));
    // Up to 5 s for the first notification, which shows that the call is under way before it is
    // cancelled.
    for (int i = 0; i < 250 && output.progress().empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(output.progress().empty()) << "the wait is running";
    send(cancelled(1));
    send(call(2, "capture_status"));
    // The answer has to come within the 10 s of wait_for(), far less than the 600 s the wait would
    // otherwise keep the engine. "ready" is false because the fake still answers "0" to "*STB?".
    EXPECT_FALSE(output.wait_for(2)["result"]["structuredContent"]["ready"]);
    const auto result = finish();
    EXPECT_FALSE(result.abandoned);
    EXPECT_EQ(output.answers_to(1), 0u);
}

TEST_F(ProtocolTest, AThousandCallsWaitingForTheEngineHoldNoThreadOfTheirOwn) {
    const std::filesystem::path tasks = "/proc/self/task";
    if (!std::filesystem::exists(tasks)) GTEST_SKIP() << "no /proc to count threads in";
    const auto threads = [&] {
        return std::distance(std::filesystem::directory_iterator(tasks),
                             std::filesystem::directory_iterator());
    };
    start();
    // Taken after start(), so the serving side's own threads are in the baseline and only what the
    // queued calls add is measured.
    const auto before = threads();
    visa->hold();
    // The fractional id keeps this call apart from 0, used by initialize, and from 1 to 1000
    // below.
    send(call(0.5, "capture_status"));
    ASSERT_TRUE(visa->wait_for_arrivals(1));
    for (int id = 1; id <= 1000; ++id) send(watched(id, "capture_status", Json::object(), id));
    send(request("p", "ping"));
    // Once the ping is answered, the thousand calls before it have been read, so the thread count
    // is taken with them waiting.
    output.wait_for("p");
    // Leaves room for a few shared threads but not for one per call, which would add about a
    // thousand.
    EXPECT_LE(threads(), before + 8);
    visa->release();
    EXPECT_TRUE(output.wait_for_lines(1003));  // initialize, ping, and 1001 answers at least
    finish();
    // Progress lines count towards the 1003 as well, so the wait above may end before the last
    // answer; finish() drains the rest before these samples are checked.
    for (const int id : {1, 500, 1000}) EXPECT_EQ(output.answers_to(id), 1u) << id;
}

// The progress of one call over a hand-driven clock, with the heartbeat run as the server runs
// it: woken by each report, it sleeps until the next notification is due.
class CallProgressTest : public ::testing::Test {
  protected:
    struct Sent {
        CallProgress::TimePoint at;
        double progress;
        std::optional<double> total;
        std::string message;
    };
    // The clock's zero point. Time in these tests is a plain value passed in, so they never sleep
    // and give the same result each run.
    const CallProgress::TimePoint start{};
    CallProgress progress{start};
    std::vector<Sent> sent;

    // next() tells what to send and sent() records that it went out, with its time. They belong
    // together: without sent() the pacing would not know that a notification was made.
    void send(CallProgress::TimePoint now) {
        const auto notice = progress.next();
        // The message is copied into a string of its own, so the record does not depend on what
        // the progress object holds later.
        sent.push_back({now, notice.progress, notice.total, std::string(notice.message)});
        progress.sent(notice, now);
    }
    void report(CallProgress::TimePoint now, std::string message, std::optional<double> percent) {
        // report() says whether the notification may go out now. If not, the report stays inside
        // and a later beat() sends it.
        if (progress.report({std::move(message), percent}, now)) send(now);
    }
    // Runs the heartbeat from `from` (a report or the start) to `to`.
    void beat(CallProgress::TimePoint from, CallProgress::TimePoint to,
              std::chrono::nanoseconds quiet) {
        // Jumps from one due time to the next instead of ticking. The end is exclusive: something
        // due exactly at `to` is left for the next call.
        for (auto now = from; now < to; now = progress.next_due(quiet)) {
            if (progress.due(now, quiet)) send(now);
            // If the next due time did not move past now, this loop would never end, just as the
            // real heartbeat would keep waking without sleeping. The assertion leaves beat() at
            // once.
            ASSERT_GT(progress.next_due(quiet), now) << "the heartbeat would spin";
        }
    }
    // Every notification goes up and comes at least 100 ms after the one before.
    void expect_paced() {
        // Starts at 1 because each entry is compared with the one before; an empty list or a
        // single entry passes.
        for (std::size_t i = 1; i < sent.size(); ++i) {
            EXPECT_GT(sent[i].progress, sent[i - 1].progress) << i;
            EXPECT_GE(sent[i].at - sent[i - 1].at, 100ms) << i;
        }
    }
};

// Polls every 1.0017 s, a heartbeat after 1.0013 s of quiet: the heartbeat keeps just ahead of
// each poll, yet every percentage reaches the client within 100 ms of its poll.
TEST_F(CallProgressTest, ThePercentageFollowsAPollJustBehindTheHeartbeat) {
    constexpr auto kPoll = std::chrono::microseconds(1001700);
    constexpr auto kHeartbeat = std::chrono::microseconds(1001300);
    // The first heartbeat goes out at 1001.3 ms and the first poll comes at 1003.3 ms, too soon
    // after it. The gap ends at 1101.3 ms, so the 5 % is heard 98 ms after its poll.
    auto poll = start + kHeartbeat + 2ms;  // 2 ms after the first heartbeat
    beat(start, poll, kHeartbeat);
    for (double percent = 5; percent <= 40; ++percent, poll += kPoll) {
        report(poll, "Capturing", percent);
        beat(poll, poll + kPoll, kHeartbeat);
        // Takes the first notification that reached this percentage. The equality check after it
        // fails if the value jumped past, for instance because a heartbeat counted up by a whole
        // number.
        const auto heard =
            std::ranges::find_if(sent, [&](const Sent& s) { return s.progress >= percent; });
        ASSERT_NE(heard, sent.end()) << percent << "% was never sent";
        EXPECT_EQ(heard->progress, percent);
        EXPECT_LE(heard->at - poll, 100ms) << percent;
    }
    expect_paced();
    // 36 is the number of polls from 5 to 40. Each allows its own notification and one heartbeat,
    // and the heartbeat before the first poll adds one: 73 at most.
    EXPECT_LE(sent.size(), 2 * 36u + 1) << "one heartbeat at most between two polls";
}

// A report held back is carried whole by the next notification; the progress never goes back,
// and "total" comes with percentages only.
TEST_F(CallProgressTest, AReportHeldBackIsCarriedWhole) {
    // Only the heartbeat at 400 ms falls in this span; the next would be at 800 ms. It sends 1
    // with an empty message.
    beat(start, start + 500ms, 400ms);  // before any report: plain counting
    // 600 ms after the last notification, so it goes out at once, counting on to 2 because there
    // is no percentage.
    report(start + 1s, "Wait For Trigger", std::nullopt);
    report(start + 1s + 10ms, "Capturing", 30.0);  // too soon: held
    report(start + 1s + 20ms, "Capturing", 35.0);  // held, and the 30 % with it
    // The gap after the notification at 1 s ends at 1.1 s, when the held 35 % goes out; the 30 %
    // is never sent by itself. The next heartbeat, at 1.5 s, lies outside the span.
    beat(start + 1s, start + 1s + 150ms, 400ms);
    report(start + 2s, "Capturing", 20.0);  // lower than sent: a nudge
    report(start + 3s, "Analysing", std::nullopt);
    beat(start + 3s, start + 3s + 500ms, 400ms);
    report(start + 4s, "Capturing", 250.0);  // not a share of 100

    // Where no higher percentage comes, the value rises by 1/64, so it keeps growing and stays
    // below the next whole percent. 64 is a power of two, so these sums are exact in a double and
    // can be compared with ==.
    const std::vector<std::tuple<double, std::optional<double>, std::string>> expected{
        {1, std::nullopt, ""},
        {2, std::nullopt, "Wait For Trigger"},
        {35, 100, "Capturing"},
        {35 + 1.0 / 64, 100, "Capturing"},
        {35 + 2.0 / 64, 100, "Analysing"},
        {35 + 3.0 / 64, 100, "Analysing"},
        {250, std::nullopt, "Capturing"},
    };
    // An assertion rather than an expectation: the loop indexes both lists, and so does the check
    // of sent[2] after it.
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(std::tuple(sent[i].progress, sent[i].total, sent[i].message), expected[i]) << i;
    }
    EXPECT_EQ(sent[2].at, start + 1s + 100ms) << "held back no longer than the 100 ms gap";
    expect_paced();
}

// A client that stops reading its input is not queued for without limit: the server stops
// reading until the output moves again.
TEST_F(ProtocolTest, AClientThatStopsReadingStopsTheReading) {
    ServeOptions options;
    // A small limit, so that the answers to 200 tool lists go well past it while the output is
    // held.
    options.max_queued_output = 64 * 1024;
    start(options);
    output.wait_for(0);
    output.hold();
    for (int id = 1; id <= 200; ++id) send(request(id, "tools/list"));
    std::this_thread::sleep_for(300ms);
    // Sent only after the server has had time to fill its queue. The reader takes all waiting
    // lines in one swap, so this late line is what shows that it has stopped asking for more.
    send(request("last", "ping"));
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(input.pending(), 0u) << "the server went on reading";
    output.release();
    // One line for initialize, 200 tool lists and the last ping make 202.
    EXPECT_TRUE(output.wait_for_lines(202));
    finish();
    // Each is answered exactly once, so the stall neither lost nor repeated these requests.
    for (const Json& id : {Json(1), Json(200), Json("last")}) EXPECT_EQ(output.answers_to(id), 1u);
}

// ---- Tasks, in both eras, through the protocol with peers the test holds.

// A request's channel (an HTTP request's stream, a stdio connection): what was offered on it and
// how it ended, waited on by the test.
class Channel final : public CallSink {
  public:
    // Takes every line it is offered. The line has to be valid JSON, as parse() throws otherwise.
    bool offer(std::string line) override {
        std::lock_guard lock(mutex_);
        offered_.push_back(Json::parse(line));
        changed_.notify_all();
        return true;
    }
    // An empty answer also ends the channel, so ended_ is kept apart from answer_: "ended without
    // an answer" is not "still open".
    void finish(std::optional<std::string> answer) override {
        std::lock_guard lock(mutex_);
        ended_ = true;
        answer_ = std::move(answer);
        changed_.notify_all();
    }
    // The answer it ended with; fails the test after a while.
    Json answer() {
        // ended_ is never reset. On a connection shared by several requests a second call would
        // return at once with the latest answer, so a test waits here for one answer per
        // connection.
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] { return ended_; })) << "no answer";
        return answer_ ? Json::parse(*answer_) : Json();
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // The notifications offered so far, once at least `n` have come.
    std::vector<Json> offered(std::size_t n) {
        std::unique_lock lock(mutex_);
        // On a timeout the list is returned as it stands, with fewer than n entries.
        changed_.wait_for(lock, 10s, [&] { return offered_.size() >= n; });
        return offered_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> offered_;
    bool ended_ = false;
    std::optional<std::string> answer_;
};

class TestPeer final : public Peer {
  public:
    // A lasting peer stands for a connection: its requests share one channel. Otherwise each
    // request that needs a channel gets a new one, as with separate HTTP requests.
    TestPeer(PeerState settled, std::string caller, bool lasting = false) : lasting_(lasting) {
        state = std::move(settled);
        // Owner and scope are both the caller's name, so peers "a" and "b" count as different
        // callers.
        owner = caller;
        scope = caller;
    }
    // Collects the answers given while handle() is still running; ask() tells these apart from
    // answers that come later on a channel.
    void reply(std::string line, const McpError*) override { replies.push_back(std::move(line)); }
    std::shared_ptr<CallSink> call_sink() override {
        channel = lasting_ ? connection : std::make_shared<Channel>();
        return channel;
    }
    std::shared_ptr<CallSink> lasting_sink() override { return lasting_ ? connection : nullptr; }

    std::vector<std::string> replies;
    std::shared_ptr<Channel> channel;  // of the last request that got one
    const std::shared_ptr<Channel> connection = std::make_shared<Channel>();

  private:
    const bool lasting_;
};

const Json kTasksDeclared = {{"extensions", {{"io.modelcontextprotocol/tasks", Json::object()}}}};

// The stateless envelope, declaring the given capabilities.
Json stateless(Json message, const Json& capabilities = Json::object()) {
    message["params"]["_meta"]["io.modelcontextprotocol/protocolVersion"] = "2026-07-28";
    message["params"]["_meta"]["io.modelcontextprotocol/clientCapabilities"] = capabilities;
    return message;
}

// The default empty object asks for a task without naming a ttl. Other values can be passed to
// build malformed requests.
Json as_task(Json message, Json task = Json::object()) {
    message["params"]["task"] = std::move(task);
    return message;
}

Json task_request(const Json& id, std::string_view method, const std::string& task) {
    return request(id, method, {{"taskId", task}});
}

// Drives Protocol directly on the test's thread. start() is not used here, so the serving thread,
// input and output of the base fixture stay idle.
class TaskProtocolTest : public ProtocolTest {
  protected:
    // Long enough that a quick call ends first on a slow machine (sanitizers, Wine).
    ProtocolOptions options{.heartbeat = 20ms, .promote_after = 500ms};
    std::unique_ptr<Protocol> protocol;
    TestPeer current{Handshake{"2025-11-25"}, "a", true};
    TestPeer older{Handshake{"2025-06-18"}, "a", true};
    TestPeer other{Handshake{"2025-11-25"}, "b", true};
    TestPeer modern{Stateless{}, "token"};

    void SetUp() override {
        ProtocolTest::SetUp();
        protocol = std::make_unique<Protocol>(server, options);
    }
    void TearDown() override {
        // The gate opens first; a call still held at it could not end, and close() would use up
        // its 10 s. The base TearDown() is not needed, as there is no serving thread.
        visa->release();
        protocol->close(std::chrono::steady_clock::now() + 10s);
    }

    // The answer made at once, or null when the request is answered later on its channel.
    Json ask(TestPeer& peer, const Json& message) {
        // Comparing the count before and after shows whether this message was answered at once;
        // looking at the last reply alone could return an older one.
        const auto before = peer.replies.size();
        // The message goes through text and read_message(), so the tests cover the reading of it
        // as well.
        protocol->handle(read_message(message.dump()), peer);
        return peer.replies.size() > before ? Json::parse(peer.replies.back()) : Json();
    }
    // Polls tasks/get until the task has ended.
    Json ended_task(TestPeer& peer, const Json& get) {
        // At most 1000 polls 5 ms apart, so about 5 s before the test is failed. Any status other
        // than "working" counts as the end, "cancelled" included.
        for (int i = 0; i < 1000; ++i) {
            Json task = ask(peer, get)["result"];
            if (task["status"] != "working") return task;
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "the task never ended";
        return {};
    }
};

TEST_F(TaskProtocolTest, HandshakeClientsSeeTasksFrom2025_11_25AndOlderOnesSeeNoChange) {
    ask(older, request(1, "tools/list"));
    // The expected line is built from the plain tool list, so a single added member for older
    // clients would show.
    EXPECT_EQ(older.replies.back(), result_line("1", server.list_tools())) << "byte for byte";
    const Json listed = ask(current, request(1, "tools/list"))["result"]["tools"];
    std::vector<std::string> optional;
    for (const auto& tool : listed)
        if (tool.contains("execution")) {
            EXPECT_EQ(tool["execution"], Json({{"taskSupport", "optional"}}));
            optional.push_back(tool["name"]);
        }
    EXPECT_EQ(optional, (std::vector<std::string>{"export_report", "export_waveform_image",
                                                  "open_capture", "query_transactions",
                                                  "summarize_transactions", "wait_for_capture"}));

    // An older session's call with params.task is a plain call, and the methods are unknown.
    EXPECT_TRUE(ask(older, as_task(call(2, "wait_for_capture"))).is_null());
    EXPECT_TRUE(older.channel->answer()["result"]["structuredContent"]["settled"]);
    // -32601 is "method not found": the session does not learn that tasks exist, although the same
    // server offers them to others.
    EXPECT_EQ(ask(older, task_request(3, "tasks/get", "x"))["error"]["code"], -32601);
}

TEST_F(TaskProtocolTest, ACoreTaskRunsOnAndItsResultIsFetchedLater) {
    visa->hold();
    // Asks for a ttl of 500, which is raised to 1000 in the task that comes back, and for progress
    // under token 7.
    Json asked = as_task(watched(1, "wait_for_capture", Json::object(), 7), {{"ttl", 500}});
    const Json created = ask(current, asked)["result"]["task"];
    const std::string id = created["taskId"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(created["status"], "working");
    EXPECT_EQ(created["ttl"], 1000) << "the least ttl kept";
    EXPECT_EQ(created["pollInterval"], 1000);
    EXPECT_EQ(created["createdAt"], created["lastUpdatedAt"]);
    ASSERT_TRUE(visa->wait_for_arrivals(1));

    EXPECT_EQ(ask(current, task_request(2, "tasks/get", id))["result"]["status"], "working");
    const Json listed = ask(current, request(3, "tasks/list"))["result"];
    ASSERT_EQ(listed["tasks"].size(), 1u);
    EXPECT_EQ(listed["tasks"][0]["taskId"], id);
    // The whole list fits in one answer, so no cursor is offered.
    EXPECT_FALSE(listed.contains("nextCursor"));

    // Progress goes on the connection, naming the task and the original token.
    const Json progress = current.connection->offered(1).front()["params"];
    EXPECT_EQ(progress["progressToken"], 7);
    EXPECT_EQ(progress["_meta"]["io.modelcontextprotocol/related-task"]["taskId"], id);

    // With the gate still held the task cannot have ended, so there is no answer yet; it comes on
    // the connection once the call is done.
    EXPECT_TRUE(ask(current, task_request(4, "tasks/result", id)).is_null()) << "it waits";
    visa->release();
    const Json result = current.connection->answer();
    EXPECT_EQ(result["id"], 4);
    EXPECT_TRUE(result["result"]["structuredContent"]["settled"]);
    EXPECT_EQ(result["result"]["_meta"]["io.modelcontextprotocol/related-task"]["taskId"], id);
    const Json done = ended_task(current, task_request(5, "tasks/get", id));
    EXPECT_EQ(done["status"], "completed");
    EXPECT_FALSE(done.contains("result")) << "the handshake era's task carries no outcome";
    // Fetched a second time, now at once and with the same content: reading a result does not use
    // it up.
    EXPECT_EQ(ask(current, task_request(6, "tasks/result", id))["result"], result["result"]);
}

TEST_F(TaskProtocolTest, MisusedTasksAreRefused) {
    // Each row gives the peer that asks, the request, the error code and a part of the message. A
    // part is enough to show which check refused the request.
    const struct {
        TestPeer* peer;
        Json message;
        int code;
        std::string_view says;
    } cases[] = {
        {&current, as_task(call(1, "capture_status")), -32602, "does not run as a task"},
        {&current, as_task(call(1, "wait_for_capture"), 5), -32602, "params.task"},
        {&current, as_task(call(1, "wait_for_capture"), {{"ttl", "long"}}), -32602, "ttl"},
        {&current, request(1, "tasks/get"), -32602, "taskId"},
        {&current, request(1, "tasks/list", {{"cursor", "nowhere"}}), -32602, "cursor"},
        {&modern, stateless(task_request(1, "tasks/get", "x")), -32021, "capability"},
        {&modern, stateless(task_request(1, "tasks/result", "x"), kTasksDeclared), -32601,
         "method not found"},
        {&modern, stateless(request(1, "tasks/list"), kTasksDeclared), -32601, "method not found"},
    };
    for (const auto& [peer, message, code, says] : cases) {
        const Json error = ask(*peer, message)["error"];
        EXPECT_EQ(error["code"], code) << message;
        EXPECT_NE(error["message"].get<std::string>().find(says), std::string::npos) << error;
    }
    // The capability is checked before the task id: "x" names no task, yet the error is about the
    // missing extension and carries what the client would have to declare.
    const Json missing = ask(modern, stateless(task_request(1, "tasks/get", "x")))["error"];
    EXPECT_EQ(missing["data"]["requiredCapabilities"], kTasksDeclared);
}

TEST_F(TaskProtocolTest, AnotherCallersTaskIsAnsweredAsAnUnknownOne) {
    visa->hold();
    const std::string id =
        ask(current, as_task(call(1, "wait_for_capture")))["result"]["task"]["taskId"];
    const std::string unknown(32, '0');
    for (const std::string_view method : {"tasks/get", "tasks/result", "tasks/cancel"}) {
        const Json foreign = ask(other, task_request(2, method, id));
        // The request id is 2 in both, so the whole answers can be compared. As the two task ids
        // differ, equal answers also mean that the message does not repeat the id.
        EXPECT_EQ(foreign, ask(other, task_request(2, method, unknown))) << method;
        EXPECT_EQ(foreign["error"]["code"], -32602) << method;
        EXPECT_EQ(foreign["error"]["message"].get<std::string>().rfind("unknown task", 0), 0u);
    }
    EXPECT_TRUE(ask(other, request(3, "tasks/list"))["result"]["tasks"].empty());
    // The attempt to cancel from the other caller left the task running.
    EXPECT_EQ(ask(current, task_request(4, "tasks/get", id))["result"]["status"], "working");
}

TEST_F(TaskProtocolTest, CancellingATaskCancelsItsCallAsACancelledRequestDoes) {
    visa->hold();
    const std::string running =
        ask(current, as_task(call(1, "wait_for_capture")))["result"]["task"]["taskId"];
    // With the first task at the gate, the export created next is sure to be still waiting for the
    // engine when it is cancelled.
    ASSERT_TRUE(visa->wait_for_arrivals(1));
    const std::string queued =
        ask(current, as_task(call(2, "export_report",
                                  {{"path", "D:/logs/run.csv"}})))["result"]["task"]["taskId"];
    // Covers both situations with the same expectations: a call that has sent nothing yet, and one
    // with a command already at the gate.
    for (const auto& id : {queued, running}) {
        const Json cancelled = ask(current, task_request(3, "tasks/cancel", id))["result"];
        EXPECT_EQ(cancelled["status"], "cancelled");
        EXPECT_EQ(cancelled["taskId"], id);
        // The second cancellation is refused because the task has already ended, and the message
        // names the state it ended in.
        const Json again = ask(current, task_request(4, "tasks/cancel", id))["error"];
        EXPECT_EQ(again["code"], -32602);
        EXPECT_NE(again["message"].get<std::string>().find("(cancelled)"), std::string::npos);
        EXPECT_EQ(ask(current, task_request(5, "tasks/result", id))["error"]["data"]["kind"],
                  "cancelled");
    }
    visa->release();
    // The engine is free again, and the queued export never reached the application.
    EXPECT_TRUE(ask(current, call(6, "capture_status")).is_null());
    EXPECT_TRUE(current.connection->answer()["result"]["structuredContent"]["ready"]);
    for (const auto& command : visa->arrived())
        EXPECT_EQ(command.find("REPORT:SAVE"), std::string::npos) << command;
    // The running call was let go at the gate after its cancellation; whatever came of it must not
    // replace the status.
    EXPECT_EQ(ask(current, task_request(7, "tasks/get", running))["result"]["status"], "cancelled");
}

TEST_F(TaskProtocolTest, StatelessCallsBecomeTasksOnlyForClientsWithTheExtension) {
    // Without the extension: the call is answered as always, on its own channel.
    EXPECT_TRUE(ask(modern, stateless(call(1, "wait_for_capture"))).is_null());
    const Json plain = modern.channel->answer()["result"];
    EXPECT_EQ(plain["resultType"], "complete");
    EXPECT_TRUE(plain["structuredContent"]["settled"]);

    // With it, a wait is a task at once; its outcome comes with tasks/get.
    const Json created =
        ask(modern, stateless(call(2, "wait_for_capture"), kTasksDeclared))["result"];
    // In this era the task's fields lie directly in the result, marked by resultType, and not
    // under a "task" member as in the handshake era.
    EXPECT_EQ(created["resultType"], "task");
    EXPECT_EQ(created["status"], "working");
    // The ttl kept when the client names none: 300000 ms, or 5 minutes.
    EXPECT_EQ(created["ttlMs"], 300000);
    EXPECT_EQ(created["pollIntervalMs"], 1000);
    EXPECT_EQ(created["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "zentho-mcp");
    const Json get = stateless(task_request(3, "tasks/get", created["taskId"]), kTasksDeclared);
    const Json done = ended_task(modern, get);
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["resultType"], "complete");
    // There are two markers: the outer one belongs to the tasks/get answer and the inner one to
    // the tool result it carries.
    EXPECT_EQ(done["result"]["resultType"], "complete");
    EXPECT_TRUE(done["result"]["structuredContent"]["settled"]);

    // A quick call is answered as a call; one still waiting after the moment becomes a task.
    EXPECT_TRUE(ask(modern, stateless(call(4, "capture_status"), kTasksDeclared)).is_null());
    EXPECT_EQ(modern.channel->answer()["result"]["resultType"], "complete");
    // Holding the gate keeps the call past promote_after, set to 500 ms here, so its channel ends
    // with a task instead of a tool result.
    visa->hold();
    EXPECT_TRUE(ask(modern, stateless(call(5, "capture_status"), kTasksDeclared)).is_null());
    const Json promoted = modern.channel->answer();
    EXPECT_EQ(promoted["id"], 5);
    EXPECT_EQ(promoted["result"]["resultType"], "task");
    visa->release();
    const Json status = ended_task(
        modern,
        stateless(task_request(6, "tasks/get", promoted["result"]["taskId"]), kTasksDeclared));
    EXPECT_TRUE(status["result"]["structuredContent"]["ready"]);

    // tasks/update takes nothing (no input is ever asked for); cancel acknowledges.
    const std::string id = promoted["result"]["taskId"];
    const Json update =
        stateless(request(7, "tasks/update", {{"taskId", id}, {"inputResponses", Json::object()}}),
                  kTasksDeclared);
    EXPECT_EQ(ask(modern, update)["result"]["resultType"], "complete");
    // Although an update has no effect, the task id is still checked: an unknown one is an invalid
    // parameter (-32602).
    EXPECT_EQ(ask(modern, stateless(task_request(8, "tasks/update", std::string(32, 'f')),
                                    kTasksDeclared))["error"]["code"],
              -32602);
    // A cancel the task's end overtook is acknowledged, and the outcome stays.
    EXPECT_EQ(ask(modern, stateless(task_request(9, "tasks/cancel", id),
                                    kTasksDeclared))["result"]["resultType"],
              "complete");
    EXPECT_EQ(ask(modern,
                  stateless(task_request(10, "tasks/get", id), kTasksDeclared))["result"]["status"],
              "completed");
    EXPECT_EQ(ask(modern, stateless(task_request(11, "tasks/cancel", std::string(32, 'f')),
                                    kTasksDeclared))["error"]["code"],
              -32602);
}

TEST_F(TaskProtocolTest, TasksEndWithTheServer) {
    // On the manual clock the 600 s would be over at once, and the test would not show that
    // close() ends the wait.
    real_time = true;
    visa->fake.answers[1].second = "0";  // never idle: the wait would run its whole 600 s
    ask(current, as_task(call(1, "wait_for_capture", {{"timeout_seconds", 600}})));
    ASSERT_TRUE(visa->wait_for_arrivals(1));
    const auto start = std::chrono::steady_clock::now();
    // The deadline is 30 s but the close has to be done within 10, so it must end the wait early
    // and not merely sit out its time.
    EXPECT_TRUE(protocol->close(start + 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(current.connection->ended()) << "nobody is answered";
}

}  // namespace
}  // namespace zentho::mcp
