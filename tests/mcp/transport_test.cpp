// EndableInput: everything read arrives in order until the end, and end() ends a reader waiting
// on input that never comes, from another thread, as a signal does.
#include "mcp/transport.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <istream>
#include <system_error>

namespace zentho::mcp {
namespace {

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

}  // namespace
}  // namespace zentho::mcp
