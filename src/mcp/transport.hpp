// The line transport of the MCP channel: one JSON text per line in, one per line out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

namespace zentho::mcp {

// Longest line taken as a message; longer ones are skipped without being held in memory.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// Bytes of output held for a client that does not read them; a push waits while more are held.
inline constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

// Bytes of output the pushers write themselves before the output queue's thread starts: one
// page, the least a pipe buffers.
inline constexpr std::size_t kWrittenByPushers = 4096;

// Standard input read on a thread of its own, so that another thread can end it early (the
// program does on SIGTERM): the input then ends after the bytes already handed to its reader,
// and what follows is dropped. A reading thread blocked in a read is left to the process end.
// Reading starts at the first look at the input. Until a read would wait, the reader makes it
// itself: what a client sent before the server was ready for it (its first request) is taken
// without starting a thread and waiting for it; the thread starts at the first read that would
// wait.
class EndableInput : public std::streambuf {
  public:
    // Reads up to the size into the buffer, waiting for at least one byte; 0 at the end.
    using ReadSome = std::function<std::size_t(char*, std::size_t)>;
    // Whether a read would return at once.
    using Ready = std::function<bool()>;

    EndableInput();  // standard input
    explicit EndableInput(ReadSome read, Ready ready = {});
    EndableInput(const EndableInput&) = delete;
    EndableInput& operator=(const EndableInput&) = delete;
    ~EndableInput() override;

    // Ends the input; callable from any thread, at any time, more than once. True when it had
    // ended already: its own end was read, or end() was called before.
    bool end();

    // Whether the reader has met an end made by end() rather than the input's own; for the
    // reading thread. A last line without a line feed is then cut off, not whole.
    bool cut() const { return cut_; }

  protected:
    int_type underflow() override;

  private:
    // Shared with the reading thread, which may outlive this object.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::string chunk;    // read, not yet taken
        bool at_end = false;  // the input itself ended
        bool ended = false;   // end() was called
    };
    static void read_all(const ReadSome& read, State& state);

    ReadSome read_;
    Ready ready_;
    std::shared_ptr<State> state_;
    std::string current_;          // the chunk being taken, under the get area
    std::unique_ptr<char[]> own_;  // the reader's own reads, under the get area
    bool started_ = false;
    bool cut_ = false;
};

// Reads lines from a stream; used by one thread.
class LineReader {
  public:
    struct Line {
        std::string text;       // without the line feed and a carriage return before it
        bool too_long = false;  // longer than the limit; `text` then holds nothing
    };

    explicit LineReader(std::istream& in, std::size_t limit = kMaxLineBytes)
        : in_(*in.rdbuf()),
          limit_(limit),
          buffer_(std::make_unique_for_overwrite<char[]>(kReadAheadBytes)) {}

    // The next line; nothing at the end of input. A last line without a line feed counts,
    // unless an EndableInput was ended early under it. Nothing too once reading failed.
    std::optional<Line> next();

    // Why reading failed, if it did (the input's reading thread could not start).
    const std::optional<std::string>& failure() const { return failure_; }

  private:
    static constexpr std::size_t kReadAheadBytes = 64 * 1024;

    std::streambuf& in_;
    std::size_t limit_;
    // Taken from the stream, [taken_, held_) not yet handed out; not cleared first, so only the
    // pages that receive bytes are ever touched.
    std::unique_ptr<char[]> buffer_;
    std::size_t taken_ = 0;
    std::size_t held_ = 0;
    std::optional<std::string> failure_;
};

// The one writer of the output stream: lines pushed from any thread are written whole, in the
// order pushed, by a thread of its own, so nobody else ever blocks on the stream. Its mutex
// guards only the queue and is never held while writing or while the application is called.
// The lines held (queued or being written) stay within a byte limit, though one line longer
// than the limit is still taken when nothing else is held.
// The thread starts at the first line it is needed for. Until then the pusher writes lines
// itself, under the mutex, while they total no more than kWrittenByPushers and the limit: any
// pipe's buffer holds that much, so those writes never wait on the client, and a server's first
// answer (the initialize reply) goes out without a thread started or woken for it.
class OutputQueue {
  public:
    explicit OutputQueue(std::ostream& out, std::size_t limit = kMaxQueuedBytes);
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;
    // Finishes writing what is queued; a writer stuck on the stream is left to the process end.
    ~OutputQueue();

    // Queues one line (without its line feed), waiting while the limit is reached; dropped
    // once writing has failed (or its thread could not start) or the queue is finished.
    void push(std::string line);

    // Queues the line only when that needs no wait; false when it was dropped.
    bool offer(std::string line);

    // Waits until everything pushed so far is written; fails with why writing failed, if it did.
    std::expected<void, std::string> sync();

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
        // The lines queued, each with its line feed, written by one write; copied in by the
        // pusher, so the writer frees nothing another thread allocated.
        std::string queued;
        std::uint64_t queued_lines = 0;
        std::size_t held_bytes = 0;  // of lines queued or being written
        std::size_t limit = 0;
        std::uint64_t pushed = 0;
        std::uint64_t written = 0;
        // Read by the idle writer unlocked, on a line of its own.
        alignas(64) std::atomic<bool> any_queued{false};
        std::atomic<bool> failed{false};  // failure is set, for a look without the lock
        bool writer_waiting = false;
        bool closed = false;
        bool finished = false;
        std::optional<std::string> failure;

        // With the mutex held: keeps the first write failure, for failure().
        void fail(std::string reason);
    };
    static void write_all(std::ostream& out, State& state);
    // With the mutex held: whether the line may join the queue now.
    bool room_for(const std::string& line) const;
    // With the mutex held: writes the line itself when the thread has not started and the
    // pushers' share allows it, or queues it, starting the thread; true when the thread sleeps
    // and must be woken. Without a thread the line is dropped and the failure kept.
    bool append(const std::string& line);

    std::ostream& out_;
    std::shared_ptr<State> state_;
    std::thread writer_;        // started at the first line the pushers may not write
    std::size_t pushers_left_;  // bytes the pushers may still write themselves
};

}  // namespace zentho::mcp
