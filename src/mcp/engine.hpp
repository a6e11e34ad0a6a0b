// Engine: the one connection to the application, opened on first use, kept between calls and
// dropped when a failure shows it dead; EngineQueue: the calls waiting for it, first come first
// served, run by the one thread that owns it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/adapter.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/ffi.hpp"
#include "core/session.hpp"
#include "mcp/mcp_error.hpp"

namespace zentho::mcp {

// Binds the client library: the explicit path alone, or the fallbacks of DynVisa::discover.
using Discover = std::function<Result<std::shared_ptr<VisaApi>>(
    const std::optional<std::filesystem::path>& library)>;
using MakeClock = std::function<std::unique_ptr<Clock>()>;

// DynVisa::discover, shared once bound.
Result<std::shared_ptr<VisaApi>> discover_library(
    const std::optional<std::filesystem::path>& library);

// Used by one thread at a time: the engine queue's worker.
class Engine {
  public:
    // Nothing bound, nothing open. Tests replace the discovery and the clock of new sessions.
    Engine(
        std::optional<std::filesystem::path> library, std::int32_t app_type, SessionConfig config,
        Discover discover = discover_library,
        MakeClock make_clock = [] { return std::make_unique<SystemClock>(); });

    // The open adapter, binding the library and opening a session first when missing. A failure
    // keeps nothing, so the next call tries again.
    Result<ZenthoAdapter*> adapter();

    // Drops the connection when the error shows it unusable; the bound library stays.
    void note_failure(const Error& error);

    bool bound() const { return api_ != nullptr; }
    bool connected() const { return adapter_.has_value(); }

  private:
    std::optional<std::filesystem::path> library_;
    std::shared_ptr<VisaApi> api_;
    std::optional<ZenthoAdapter> adapter_;
    SessionConfig config_;
    std::int32_t app_type_;
    Discover discover_;
    MakeClock make_clock_;
};

// Calls waiting for the engine, run one at a time in the order they came by one worker thread
// of the queue's own, which alone touches the Engine the queue owns. The worker starts with the
// first call, and ends at close. A call still waiting can be taken out, and never runs. One lock
// guards the waiting calls, the worker's state and the poisoned mark (an exception escaping an
// operation marks the engine for good, and no later operation reaches it). Any thread may use
// the queue.
class EngineQueue {
  public:
    class Turn;
    // Runs on the worker, given the call's turn at the engine. An exception escaping a job is
    // swallowed: jobs answer their own failures.
    using Job = std::function<void(Turn&)>;
    // Starts the worker thread running `work`; throws std::system_error when it cannot.
    using StartWorker = std::function<std::thread(std::function<void()> work)>;
    enum class Submitted { Queued, Full, Failed };

    explicit EngineQueue(Engine engine, StartWorker start = start_thread);
    EngineQueue(const EngineQueue&) = delete;
    EngineQueue& operator=(const EngineQueue&) = delete;
    // Closes at once: a busy worker runs on by itself, with the Engine, to the end of its call.
    ~EngineQueue();

    // A number for a call to come, unique for the life of the queue.
    std::uint64_t number() { return ++numbered_; }

    // Queues the call under its number: Full when `max_waiting` calls wait already, Failed
    // after close or when the worker could not be started (then nothing was queued, and the
    // next call tries to start it again).
    Submitted submit(std::uint64_t seq, Job call,
                     std::size_t max_waiting = std::numeric_limits<std::size_t>::max());
    // Takes a call that has not started out of the queue. False when it has started, has
    // finished or was never queued.
    bool cancel(std::uint64_t seq);
    // Takes no more calls, drops the waiting ones and gives the running one until the deadline;
    // true when the worker has ended. Callable again, to wait for a worker let go before.
    bool close(std::chrono::steady_clock::time_point deadline);

    // Runs `call` on the worker, behind the calls already waiting, and waits for its value: for
    // callers outside the protocol (tests). Nothing when the queue took no call.
    template <typename F>
    auto call(F call) -> std::optional<std::invoke_result_t<F, Turn&>>;

    static std::thread start_thread(std::function<void()> work) {
        return std::thread(std::move(work));
    }

  private:
    // Shared with the worker, so a worker left running keeps the Engine and its state.
    struct State {
        explicit State(Engine e) : engine(std::move(e)) {}
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::pair<std::uint64_t, Job>> waiting;
        // Calls that have run, handed back to be destroyed by the next submit, on the thread
        // that made them: memory and shared handles let go where they were taken, rather than
        // passed between two threads' caches and allocators at every call. The worker destroys
        // what is left once idle for a while.
        std::vector<Job> spent;
        // waiting.size(), read by the idle worker unlocked; on a line of its own, so that looking
        // does not pull the lock's line away from the submitter.
        alignas(64) std::atomic<std::size_t> pending{0};
        bool started = false;
        bool ended = false;
        bool closed = false;
        bool poisoned = false;
        Engine engine;  // the worker's alone
    };
    static void work(State& state);

    std::shared_ptr<State> state_;
    StartWorker start_;
    std::thread worker_;  // set under the lock, by the submit that starts it
    std::atomic<std::uint64_t> numbered_{0};
};

// A call's turn at the engine: what the worker hands the job it runs, for that job only.
class EngineQueue::Turn {
  public:
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // Opens what is missing and runs `operation` on the adapter. When a connection kept from
    // an earlier call turns out dead at a write before the library accepted any command of the
    // operation, so that the application saw nothing, `operation` runs once more on a new
    // connection, unless a stop was requested meanwhile. Failures come back converted: binding
    // and connecting as harmless to repeat, the operation's own with `changes_state`;
    // note_failure sees each error first. An exception escaping `operation` poisons the engine
    // and is answered as "the command task failed: the operation threw ..."; a poisoned engine
    // answers every later call so. A stop requested before it starts runs nothing and answers
    // as Error::Cancelled.
    std::expected<void, McpError> run(bool changes_state,
                                      const std::function<Result<void>(ZenthoAdapter&)>& operation,
                                      std::stop_token stop = {});

    // The same for an operation that returns a Result<T>: its value, from the run that
    // succeeded (the engine may run it twice).
    template <typename F>
    auto run_for(bool changes_state, F operation, std::stop_token stop = {})
        -> std::expected<typename std::invoke_result_t<F, ZenthoAdapter&>::value_type, McpError>;

    // For tests: a look at the Engine.
    const Engine& engine() const { return state_.engine; }

  private:
    friend class EngineQueue;
    explicit Turn(State& state) : state_(state) {}
    std::expected<void, McpError> attempt(bool changes_state,
                                          const std::function<Result<void>(ZenthoAdapter&)>& op,
                                          const std::stop_token& stop);
    State& state_;
};

template <typename F>
auto EngineQueue::Turn::run_for(bool changes_state, F operation, std::stop_token stop)
    -> std::expected<typename std::invoke_result_t<F, ZenthoAdapter&>::value_type, McpError> {
    using T = typename std::invoke_result_t<F, ZenthoAdapter&>::value_type;
    if constexpr (std::is_void_v<T>) {
        return run(
            changes_state, [&](ZenthoAdapter& adapter) { return operation(adapter); }, stop);
    } else {
        std::optional<T> value;
        auto ran = run(
            changes_state,
            [&](ZenthoAdapter& adapter) -> Result<void> {
                auto result = operation(adapter);
                if (!result) return fail(std::move(result.error()));
                value = std::move(*result);
                return {};
            },
            stop);
        if (!ran) return std::unexpected(std::move(ran.error()));
        return std::move(*value);
    }
}

template <typename F>
auto EngineQueue::call(F call) -> std::optional<std::invoke_result_t<F, Turn&>> {
    using R = std::invoke_result_t<F, Turn&>;
    auto done = std::make_shared<std::promise<R>>();
    auto answer = done->get_future();
    const auto submitted = submit(number(), [done, call = std::move(call)](Turn& turn) mutable {
        try {
            done->set_value(call(turn));
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (submitted != Submitted::Queued) return std::nullopt;
    return answer.get();
}

}  // namespace zentho::mcp
