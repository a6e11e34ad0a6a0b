// Reading lines under a length limit, and the writer thread.
#include "mcp/transport.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/platform.hpp"

namespace zentho::mcp {

namespace {
constexpr std::size_t kInputChunkBytes = 64 * 1024;
// How long the idle writer looks for the next line before it sleeps.
constexpr auto kIdleSpin = std::chrono::microseconds(50);
// A batch buffer grown past this is let go after its write rather than kept.
constexpr std::size_t kKeptBatchBytes = 1024 * 1024;

// Writes the text and flushes; why not, if that failed.
std::optional<std::string> write_out(std::ostream& out, const std::string& text) {
    errno = 0;
    if (out.write(text.data(), static_cast<std::streamsize>(text.size()))) out.flush();
    if (out) return std::nullopt;
    return errno != 0 ? std::strerror(errno) : "the stream refused the write";
}
}  // namespace

EndableInput::EndableInput()
    : EndableInput(platform::read_standard_input, platform::standard_input_ready) {}

EndableInput::EndableInput(ReadSome read, Ready ready)
    : read_(std::move(read)), ready_(std::move(ready)), state_(std::make_shared<State>()) {}

EndableInput::~EndableInput() {
    end();
}

bool EndableInput::end() {
    bool already = false;
    {
        std::lock_guard lock(state_->mutex);
        already = state_->at_end || state_->ended;
        state_->ended = true;
    }
    state_->changed.notify_all();
    return already;
}

void EndableInput::read_all(const ReadSome& read, State& state) {
    std::string buffer(kInputChunkBytes, '\0');
    for (;;) {
        const std::size_t n = read(buffer.data(), buffer.size());
        std::unique_lock lock(state.mutex);
        // One chunk waits at a time, so a client that writes faster than we serve is held back.
        state.changed.wait(lock, [&] { return state.chunk.empty() || state.ended; });
        if (state.ended) return;
        if (n == 0) {
            state.at_end = true;
            state.changed.notify_all();
            return;
        }
        state.chunk.assign(buffer.data(), n);
        state.changed.notify_all();
    }
}

EndableInput::int_type EndableInput::underflow() {
    std::unique_lock lock(state_->mutex);
    if (!started_ && !state_->ended && !state_->at_end && ready_ && ready_()) {
        // Under the lock, so that an end() waits for this read, which returns at once.
        if (!own_) own_ = std::make_unique_for_overwrite<char[]>(kInputChunkBytes);
        const std::size_t n = read_(own_.get(), kInputChunkBytes);
        if (n == 0) {
            state_->at_end = true;
            return traits_type::eof();
        }
        setg(own_.get(), own_.get(), own_.get() + n);
        return traits_type::to_int_type(own_[0]);
    }
    if (!started_ && !state_->ended && !state_->at_end) {
        // A thread that cannot start throws through sbumpc, to LineReader, which reports it.
        std::thread([read = read_, state = state_] { read_all(read, *state); }).detach();
        started_ = true;
    }
    state_->changed.wait(lock,
                         [&] { return !state_->chunk.empty() || state_->at_end || state_->ended; });
    if (state_->ended || state_->chunk.empty()) {
        cut_ = state_->ended && !(state_->at_end && state_->chunk.empty());
        return traits_type::eof();
    }
    current_.swap(state_->chunk);
    state_->chunk.clear();
    state_->changed.notify_all();
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    return traits_type::to_int_type(current_.front());
}

std::optional<LineReader::Line> LineReader::next() {
    if (failure_) return std::nullopt;
    Line line;
    std::size_t length = 0;
    bool any = false;
    bool whole = false;
    try {
        // What the stream holds already is taken in one piece, and each line copied out of it
        // once, rather than byte by byte.
        for (;;) {
            if (taken_ == held_) {
                if (in_.sgetc() == std::char_traits<char>::eof()) break;
                const auto ready = std::clamp<std::streamsize>(
                    in_.in_avail(), 1, static_cast<std::streamsize>(kReadAheadBytes));
                held_ = static_cast<std::size_t>(in_.sgetn(buffer_.get(), ready));
                taken_ = 0;
                if (held_ == 0) break;
            }
            any = true;
            const char* start = buffer_.get() + taken_;
            const std::size_t left = held_ - taken_;
            const auto* feed = static_cast<const char*>(std::memchr(start, '\n', left));
            const std::size_t n = feed ? static_cast<std::size_t>(feed - start) : left;
            length += n;
            if (length > limit_) {
                line.too_long = true;
                line.text.clear();
                line.text.shrink_to_fit();
            } else {
                line.text.append(start, n);
            }
            taken_ += n;
            if (feed) {
                ++taken_;
                whole = true;
                break;
            }
        }
    } catch (const std::system_error& e) {
        failure_ = e.what();
        return std::nullopt;
    }
    if (!any) return std::nullopt;
    // Part of a line the client was still sending when the input was ended: not a message.
    if (!whole)
        if (const auto* endable = dynamic_cast<const EndableInput*>(&in_);
            endable && endable->cut())
            return std::nullopt;
    if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
    return line;
}

OutputQueue::OutputQueue(std::ostream& out, std::size_t limit)
    : out_(out),
      state_(std::make_shared<State>()),
      pushers_left_(std::min(kWrittenByPushers, limit)) {
    state_->limit = limit;
}

OutputQueue::~OutputQueue() {
    bool finished = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        finished = state_->finished;
    }
    state_->changed.notify_all();
    if (!writer_.joinable()) return;
    if (finished)
        writer_.join();
    else
        writer_.detach();
}

void OutputQueue::write_all(std::ostream& out, State& state) {
    std::string batch;
    std::unique_lock lock(state.mutex);
    for (;;) {
        if (state.queued.empty() && !state.closed) {
            // Answers of a burst come closer together than this; sleeping between them would
            // cost each pusher a wake-up of this thread.
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + kIdleSpin;
            while (!state.any_queued.load(std::memory_order_relaxed) &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            lock.lock();
        }
        state.writer_waiting = true;
        state.changed.wait(lock, [&] { return !state.queued.empty() || state.closed; });
        state.writer_waiting = false;
        if (state.queued.empty()) break;
        batch.clear();
        batch.swap(state.queued);
        const auto lines = state.queued_lines;
        const std::size_t bytes = batch.size() - lines;  // the limit counts no line feeds
        state.queued_lines = 0;
        state.any_queued.store(false, std::memory_order_relaxed);
        lock.unlock();
        const auto failure = write_out(out, batch);
        // Keeps the larger buffer for the next batch, within reason.
        if (batch.capacity() > kKeptBatchBytes) std::string().swap(batch);
        lock.lock();
        state.written += lines;
        state.held_bytes -= bytes;
        if (failure) state.fail(*failure);
        state.changed.notify_all();
    }
    state.finished = true;
    state.changed.notify_all();
}

bool OutputQueue::room_for(const std::string& line) const {
    return state_->held_bytes == 0 || state_->held_bytes + line.size() <= state_->limit;
}

void OutputQueue::State::fail(std::string reason) {
    if (failure) return;
    failure = std::move(reason);
    failed.store(true, std::memory_order_release);
}

bool OutputQueue::append(const std::string& line) {
    auto& state = *state_;
    if (!writer_.joinable() && line.size() + 1 <= pushers_left_) {
        pushers_left_ -= line.size() + 1;
        std::string text;
        text.reserve(line.size() + 1);
        text += line;
        text += '\n';
        ++state.pushed;
        if (auto failure = write_out(out_, text)) state.fail(std::move(*failure));
        ++state.written;
        return false;
    }
    if (!writer_.joinable()) {
        try {
            writer_ = std::thread([&out = out_, state = state_] { write_all(out, *state); });
        } catch (const std::system_error& e) {
            state.fail(std::string("Failed building the Runtime: ") + e.what());
            return false;
        }
    }
    state.held_bytes += line.size();
    state.queued.reserve(state.queued.size() + line.size() + 1);
    state.queued += line;
    state.queued += '\n';
    ++state.queued_lines;
    ++state.pushed;
    state.any_queued.store(true, std::memory_order_relaxed);
    return state.writer_waiting;
}

void OutputQueue::push(std::string line) {
    bool wake = false;
    {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock,
                             [&] { return state_->closed || state_->failure || room_for(line); });
        if (state_->closed || state_->failure) return;
        wake = append(line);
    }
    if (wake) state_->changed.notify_all();
}

bool OutputQueue::offer(std::string line) {
    bool wake = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed || state_->failure || !room_for(line)) return false;
        wake = append(line);
    }
    if (wake) state_->changed.notify_all();
    return true;
}

std::expected<void, std::string> OutputQueue::sync() {
    std::unique_lock lock(state_->mutex);
    const auto target = state_->pushed;
    state_->changed.wait(
        lock, [&] { return state_->written >= target || state_->failure || state_->finished; });
    if (state_->failure) return std::unexpected(*state_->failure);
    return {};
}

bool OutputQueue::finish(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    if (!writer_.joinable()) state_->finished = true;  // everything went out by the pushers
    state_->changed.notify_all();
    return state_->changed.wait_until(lock, deadline, [&] { return state_->finished; });
}

std::optional<std::string> OutputQueue::failure() const {
    // Asked after every line read: the lock, which the writer and every pusher take, only once
    // there is something to tell.
    if (!state_->failed.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return state_->failure;
}

}  // namespace zentho::mcp
