// EndableInput: everything read arrives in order until the end, reads that would not wait made
// by the reader itself, and end() ends a reader waiting on input that never comes, from another
// thread, as a signal does; the line reader (line ends, lines too long); the output queue
// (order, the lines its pushers write, its byte limit, a failed stream).
#include "mcp/transport.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <istream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "gated.hpp"

using namespace std::chrono_literals;

namespace zentho::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// Each call hands out the next piece; after the last, the input ends.
EndableInput::ReadSome scripted(std::vector<std::string> pieces) {
    return [pieces = std::move(pieces), next = std::size_t{0}](char* buffer,
                                                               std::size_t size) mutable {
        if (next == pieces.size()) return std::size_t{0};
        const std::string& piece = pieces[next++];
        EXPECT_LE(piece.size(), size);
        std::memcpy(buffer, piece.data(), piece.size());
        return piece.size();
    };
}

std::vector<std::string> read_lines(EndableInput& input) {
    std::istream in(&input);
    LineReader reader(in);
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(line->text);
    return lines;
}

TEST(EndableInput, HandsOnEveryPieceInOrderUntilTheEnd) {
    EndableInput input(scripted({"{\"a\":1}\n{\"b\"", ":2}\r\n", "\n", "last"}));
    EXPECT_EQ(read_lines(input), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "", "last"}));
    EXPECT_TRUE(input.end()) << "the input had ended by itself";
}

TEST(EndableInput, EndingIt) {
    // A read that blocks until the test lets it go, with whatever it is given.
    std::promise<std::string> release;
    auto late = release.get_future().share();
    std::atomic<int> reads{0};
    EndableInput::ReadSome blocking = [late, &reads](char* buffer, std::size_t) {
        ++reads;
        const std::string piece = late.get();
        std::memcpy(buffer, piece.data(), piece.size());
        return piece.size();
    };

    {
        SCOPED_TRACE("before any reading: nothing is read at all");
        EndableInput input(blocking);
        EXPECT_FALSE(input.end());
        EXPECT_TRUE(input.end()) << "a second end finds it ended";
        EXPECT_EQ(read_lines(input), std::vector<std::string>{});
        EXPECT_EQ(reads, 0);
    }
    {
        SCOPED_TRACE("while a reader waits: it sees the end, and what comes later is dropped");
        EndableInput input(blocking);
        auto lines = std::async(std::launch::async, [&] { return read_lines(input); });
        while (reads == 0) std::this_thread::yield();
        input.end();
        EXPECT_EQ(lines.get(), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("in the middle of a line: the part that came is dropped, not taken whole");
        // The third read starts once the first piece has been taken.
        std::atomic<int> reads_made{0};
        EndableInput input([&reads_made, late](char* buffer, std::size_t) {
            const int read = reads_made++;
            if (read >= 2) late.wait();
            const std::string piece = read == 0 ? "{\"a\":1}\n{\"b\":" : "2";
            std::memcpy(buffer, piece.data(), piece.size());
            return piece.size();
        });
        auto lines = std::async(std::launch::async, [&] { return read_lines(input); });
        while (reads_made < 3) std::this_thread::yield();
        input.end();
        EXPECT_EQ(lines.get(), std::vector<std::string>{"{\"a\":1}"});
    }
    release.set_value("too late\n");
}

TEST(EndableInput, ReadsThatWouldNotWaitAreMadeByTheReaderUntilOneWould) {
    // Pieces 0 and 1 are waiting when asked for, 2 and 3 are not.
    const auto reader = std::this_thread::get_id();
    std::vector<bool> on_reader;
    std::size_t asked = 0;
    auto pieces = scripted({"{\"a\":1}\n{\"b\"", ":2}\n", "{\"c\":3}\n", "{\"d\":4}\n"});
    EndableInput input(
        [&](char* buffer, std::size_t size) {
            on_reader.push_back(std::this_thread::get_id() == reader);
            return pieces(buffer, size);
        },
        [&] { return asked++ < 2; });
    EXPECT_EQ(read_lines(input),
              (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}", "{\"d\":4}"}));
    EXPECT_EQ(on_reader, (std::vector<bool>{true, true, false, false, false}))
        << "the reader's own reads, then the thread's, up to the end";

    SCOPED_TRACE("an input that ends before a read would wait needs no thread at all");
    on_reader.clear();
    asked = 0;
    pieces = scripted({"{\"a\":1}\n"});
    EndableInput ready(
        [&](char* buffer, std::size_t size) {
            on_reader.push_back(std::this_thread::get_id() == reader);
            return pieces(buffer, size);
        },
        [] { return true; });
    EXPECT_EQ(read_lines(ready), std::vector<std::string>{"{\"a\":1}"});
    EXPECT_EQ(on_reader, (std::vector<bool>{true, true}));
    EXPECT_TRUE(ready.end()) << "the input had ended by itself";
}

// An input whose reading cannot start (no thread for it) ends the lines with the reason.
TEST(LineReader, AFailedStartOfTheReadingIsReported) {
    struct Unstartable : std::streambuf {
        int_type underflow() override {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
    } unstartable;
    std::istream in(&unstartable);
    LineReader reader(in);
    EXPECT_EQ(reader.next(), std::nullopt);
    ASSERT_TRUE(reader.failure());
    EXPECT_EQ(reader.next(), std::nullopt);
}

// A stream buffer that fails after a number of bytes, or holds writers while closed.
class Sink final : public std::streambuf, public test::Gated {
  public:
    std::size_t fail_after = SIZE_MAX;
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !held_; });
        if (text_.size() + static_cast<std::size_t>(n) > fail_after) return 0;
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::string text_;
};

TEST(OutputQueue, WritesWholeLinesInTheOrderPushedFromEveryThread) {
    Sink sink;
    std::ostream out(&sink);
    {
        OutputQueue queue(out, 64);  // small, so pushes wait on the writer
        std::vector<std::thread> pushers;
        for (int t = 0; t < 4; ++t)
            pushers.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i)
                    queue.push(std::to_string(t) + ":" + std::to_string(i) +
                               std::string(static_cast<std::size_t>(i % 7), '.'));
            });
        for (auto& p : pushers) p.join();
        ASSERT_TRUE(queue.sync());
    }
    std::istringstream lines(sink.text());
    std::array<int, 4> next{};
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const int t = line[0] - '0';
        const int i = std::stoi(line.substr(2));
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "each thread's lines in its order";
        EXPECT_EQ(line.size(), line.find_first_of('.') == std::string::npos
                                   ? line.size()
                                   : line.find_first_of('.') + static_cast<std::size_t>(i % 7))
            << "whole";
    }
    EXPECT_EQ(count, 800);
}

TEST(OutputQueue, OfferRefusesWhatWouldWaitAndAFailedStreamDropsTheRest) {
    {
        SCOPED_TRACE("a client that stops reading: offers are dropped, pushes wait");
        Sink sink;
        std::ostream out(&sink);
        OutputQueue queue(out, 10);
        sink.hold();
        queue.push("0123456789");  // held by the writer
        EXPECT_FALSE(queue.offer("progress")) << "the limit is reached";
        auto late = std::async(std::launch::async, [&] { queue.push("answer"); });
        EXPECT_EQ(late.wait_for(50ms), std::future_status::timeout) << "the push waits";
        sink.release();
        late.get();
        ASSERT_TRUE(queue.sync());
        EXPECT_EQ(sink.text(), "0123456789\nanswer\n");
    }
    {
        SCOPED_TRACE("a stream that fails: the reason stays, later lines are dropped");
        Sink sink;
        sink.fail_after = 3;
        std::ostream out(&sink);
        OutputQueue queue(out);
        queue.push("too long for it");
        EXPECT_FALSE(queue.sync());
        EXPECT_TRUE(queue.failure());
        queue.push("dropped");
        EXPECT_FALSE(queue.offer("dropped"));
        EXPECT_TRUE(queue.finish(Clock::now() + 1s));
    }
}

// The first answers (the initialize reply) need no thread: their pusher writes them, within a
// share any pipe buffers; past it the thread writes, and a client that stops reading holds
// nobody else.
TEST(OutputQueue, ThePushersWriteTheFirstLinesThenTheThreadTakesOver) {
    Sink sink;
    std::ostream out(&sink);
    OutputQueue queue(out);
    queue.push("first");
    EXPECT_EQ(sink.text(), "first\n") << "written by the push itself";
    EXPECT_TRUE(queue.offer("second"));
    EXPECT_EQ(sink.text(), "first\nsecond\n");

    sink.hold();
    const std::string large(kWrittenByPushers, 'x');
    auto pushed = std::async(std::launch::async, [&] {
        queue.push(large);
        return queue.offer("progress");
    });
    ASSERT_EQ(pushed.wait_for(10s), std::future_status::ready)
        << "past the pushers' share the thread writes, and waits on the stream alone";
    EXPECT_TRUE(pushed.get());
    sink.release();
    ASSERT_TRUE(queue.sync());
    EXPECT_EQ(sink.text(), "first\nsecond\n" + large + "\nprogress\n");
    EXPECT_TRUE(queue.finish(Clock::now() + 1s));
}

TEST(LineReader, SplitsLinesAndSkipsThoseTooLongWithoutLosingTheNext) {
    struct Case {
        std::string_view input;
        std::vector<std::pair<std::string, bool>> lines;  // text, too long
    };
    const std::vector<Case> cases{
        {"a\nb\r\nc", {{"a", false}, {"b", false}, {"c", false}}},
        {"\n\r\n", {{"", false}, {"", false}}},
        {"a\rb\n", {{"a\rb", false}}},  // a lone CR is part of the line
        {"0123456789\nshort\n", {{"", true}, {"short", false}}},
        {"01234567890123456789", {{"", true}}},
        {"01234567\r\nx\n", {{"01234567", false}, {"x", false}}},  // the CR counts, not the LF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        std::istringstream in{std::string(c.input)};
        LineReader reader(in, 9);
        std::vector<std::pair<std::string, bool>> lines;
        while (auto line = reader.next()) lines.emplace_back(line->text, line->too_long);
        EXPECT_EQ(lines, c.lines);
    }
}

// Remembers how a call ended.
}  // namespace
}  // namespace zentho::mcp
