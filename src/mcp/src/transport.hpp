// The line transport of the MCP channel: one JSON text per line in, one per line out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace zentho::mcp {

// Longest line taken as a message; longer ones are skipped without being held in memory.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// Bytes of output held for a client that does not read them; a push waits while more are held.
inline constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

// Reads lines from a stream; used by one thread.
class LineReader {
  public:
    struct Line {
        std::string text;       // without the line feed and a carriage return before it
        bool too_long = false;  // longer than the limit; `text` then holds nothing
    };

    explicit LineReader(std::istream& in, std::size_t limit = kMaxLineBytes)
        : in_(*in.rdbuf()), limit_(limit) {}

    // The next line; nothing at the end of input. A last line without a line feed counts.
    std::optional<Line> next();

  private:
    std::streambuf& in_;
    std::size_t limit_;
};

// The one writer of the output stream: lines pushed from any thread are written whole, in the
// order pushed, by a thread of its own, so nobody else ever blocks on the stream. Its mutex
// guards only the queue and is never held while writing or while the application is called.
// The lines held (queued or being written) stay within a byte limit, though one line longer
// than the limit is still taken when nothing else is held.
class OutputQueue {
  public:
    explicit OutputQueue(std::ostream& out, std::size_t limit = kMaxQueuedBytes);
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;
    // Finishes writing what is queued; a writer stuck on the stream is left to the process end.
    ~OutputQueue();

    // Queues one line (without its line feed), waiting while the limit is reached; dropped
    // once writing has failed or the queue is finished.
    void push(std::string line);

    // Queues the line only when that needs no wait; false when it was dropped.
    bool offer(std::string line);

    // Waits until everything pushed so far is written. Returns why writing failed, if it did.
    std::optional<std::string> sync();

    // Takes no more lines and waits until the queue is written, up to the deadline. True when
    // the writer has finished.
    bool finish(std::chrono::steady_clock::time_point deadline);

    // Why writing failed, if it did.
    std::optional<std::string> failure() const;

  private:
    // Shared with the writer thread, so a writer left running never outlives its state.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::string> lines;
        std::size_t held_bytes = 0;  // of lines queued or being written
        std::size_t limit = 0;
        std::uint64_t pushed = 0;
        std::uint64_t written = 0;
        bool closed = false;
        bool finished = false;
        std::optional<std::string> failure;
    };
    static void write_all(std::ostream& out, State& state);
    // With the mutex held: whether the line may join the queue now.
    bool room_for(const std::string& line) const;
    // With the mutex held: queues the line.
    void append(std::string line);

    std::shared_ptr<State> state_;
    std::thread writer_;
};

}  // namespace zentho::mcp
