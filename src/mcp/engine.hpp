// Engine: the one connection to the application, opened on first use, kept between calls and
// dropped when a failure shows it dead; SharedEngine: the Engine behind the program's one lock;
// EngineQueue: the calls waiting for it, first come first served.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/adapter.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/ffi.hpp"
#include "core/session.hpp"
#include "mcp/mcp_error.hpp"
#include "mcp/work_queue.hpp"

namespace zentho::mcp {

// Binds the client library: the explicit path alone, or the fallbacks of DynVisa::discover.
using Discover = std::function<Result<std::shared_ptr<VisaApi>>(
    const std::optional<std::filesystem::path>& library)>;
using MakeClock = std::function<std::unique_ptr<Clock>()>;

// DynVisa::discover, shared once bound.
Result<std::shared_ptr<VisaApi>> discover_library(
    const std::optional<std::filesystem::path>& library);

// Used only with its lock held (SharedEngine), from whichever thread holds it.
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

// The Engine inside its lock. The lock carries a poisoned mark: an exception escaping an
// operation while the lock is held marks it for good, and no later operation reaches the Engine.
class SharedEngine {
  public:
    explicit SharedEngine(Engine engine) : engine_(std::move(engine)) {}
    SharedEngine(const SharedEngine&) = delete;
    SharedEngine& operator=(const SharedEngine&) = delete;

    // Takes the lock (blocking), opens what is missing and runs `operation` on the adapter.
    // When a connection kept from an earlier call turns out dead at a write before the library
    // accepted any command of the operation, so that the application saw nothing, `operation`
    // runs once more on a new connection, unless a stop was requested meanwhile. Failures come
    // back converted: binding and connecting as harmless to repeat, the operation's own with
    // `changes_state`; note_failure sees each error first. An exception from `operation`
    // poisons the lock and propagates. A stop requested by the time the lock is taken runs
    // nothing and answers as Error::Cancelled.
    std::expected<void, McpError> run(bool changes_state,
                                      const std::function<Result<void>(ZenthoAdapter&)>& operation,
                                      std::stop_token stop = {});

    // For tests: a look at the Engine with the lock held.
    template <typename F>
    auto inspect(F&& look) {
        std::lock_guard lock(mutex_);
        return look(std::as_const(engine_));
    }

  private:
    std::mutex mutex_;
    bool poisoned_ = false;
    Engine engine_;
};

// Calls waiting for the engine, run one at a time in the order they came by one worker thread
// of its own. At most `max_waiting` wait, so a client flooding calls cannot grow the server's
// memory without bound; a call still waiting can be taken out, and never runs.
class EngineQueue {
  public:
    using Submitted = WorkQueue::Submitted;

    explicit EngineQueue(std::size_t max_waiting) : work_(1, max_waiting) {}

    // A number for a call to come, unique for the life of the queue.
    std::uint64_t number() { return ++numbered_; }

    Submitted submit(std::uint64_t seq, WorkQueue::Job call) {
        return work_.submit(seq, std::move(call));
    }
    // False when the call has started or is unknown.
    bool cancel(std::uint64_t seq) { return work_.cancel(seq); }
    // Drops the waiting calls and gives the running one until the deadline; true when it ended.
    bool close(std::chrono::steady_clock::time_point deadline) { return work_.close(deadline); }

  private:
    WorkQueue work_;
    std::atomic<std::uint64_t> numbered_{0};
};

}  // namespace zentho::mcp
