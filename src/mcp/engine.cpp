// The connection holder, and the queue whose worker owns it.
#include "mcp/engine.hpp"

#include <algorithm>
#include <system_error>

#include "core/loader.hpp"

namespace zentho::mcp {

Result<std::shared_ptr<VisaApi>> discover_library(
    const std::optional<std::filesystem::path>& library) {
    auto api = DynVisa::discover(library);
    if (!api) return fail(std::move(api.error()));
    return std::make_shared<DynVisa>(std::move(*api));
}

Engine::Engine(std::optional<std::filesystem::path> library, std::int32_t app_type,
               SessionConfig config, Discover discover, MakeClock make_clock)
    : library_(std::move(library)),
      config_(config),
      app_type_(app_type),
      discover_(std::move(discover)),
      make_clock_(std::move(make_clock)) {}

Result<ZenthoAdapter*> Engine::adapter() {
    if (!api_) {
        auto api = discover_(library_);
        if (!api) return fail(std::move(api.error()));
        api_ = std::move(*api);
    }
    if (!adapter_) {
        auto session = Session::open_with(std::make_unique<SharedVisaApi>(api_), make_clock_(),
                                          app_type_, config_);
        if (!session) return fail(std::move(session.error()));
        adapter_.emplace(std::move(*session));
    }
    return &*adapter_;
}

namespace {

// A connection the library calls lost cannot serve the next call either.
bool shows_connection_dead(const Error::Command& command) {
    return command.status == StatusName::ConnectionNotValid ||
           command.status == StatusName::ConnectionLost;
}

// The write itself found the connection dead: the application never saw this command.
bool refused_on_dead_connection(const Error& error) {
    const auto* command = error.as<Error::Command>();
    return command && command->unsent && shows_connection_dead(*command);
}

}  // namespace

void Engine::note_failure(const Error& error) {
    const auto* command = error.as<Error::Command>();
    if (error.is<Error::ApplicationNotStarted>() || error.is<Error::FailedToConnect>() ||
        (command && shows_connection_dead(*command)))
        adapter_.reset();
}

// ---- EngineQueue

namespace {

// How long the idle worker looks for the next call before it sleeps: calls of a burst arrive
// closer together than this, and each sleep would cost the reader a wake-up of the worker.
constexpr auto kIdleSpin = std::chrono::microseconds(50);
// How long calls that have run wait for the next submit to destroy them before the idle worker
// does: far longer than the gaps within a burst.
constexpr auto kSpentLinger = std::chrono::milliseconds(20);

}  // namespace

EngineQueue::EngineQueue(Engine engine, StartWorker start)
    : state_(std::make_shared<State>(std::move(engine))), start_(std::move(start)) {}

EngineQueue::~EngineQueue() {
    close(std::chrono::steady_clock::now());
}

void EngineQueue::work(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
        if (state.waiting.empty() && !state.closed) {
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + kIdleSpin;
            while (state.pending.load(std::memory_order_relaxed) == 0 &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            lock.lock();
        }
        const auto called = [&] { return !state.waiting.empty() || state.closed; };
        if (!state.spent.empty() && !state.changed.wait_for(lock, kSpentLinger, called)) {
            auto spent = std::exchange(state.spent, {});
            lock.unlock();
            spent.clear();
            lock.lock();
        }
        state.changed.wait(lock, called);
        if (state.waiting.empty()) break;
        Job job = std::move(state.waiting.front().second);
        state.waiting.pop_front();
        state.pending.store(state.waiting.size(), std::memory_order_relaxed);
        lock.unlock();
        Turn turn(state);
        try {
            job(turn);
        } catch (...) {
            // Calls answer their own failures; nothing may end the worker.
        }
        lock.lock();
        try {
            state.spent.push_back(std::move(job));
        } catch (...) {
            job = nullptr;  // no room to hand it back: it goes here
        }
    }
    // A call may hold the last handle on the queue itself: it goes with the lock let go.
    auto spent = std::exchange(state.spent, {});
    state.ended = true;
    state.changed.notify_all();
    lock.unlock();
    spent.clear();
}

EngineQueue::Submitted EngineQueue::submit(std::uint64_t seq, Job call, std::size_t max_waiting) {
    std::vector<Job> spent;  // destroyed once the lock is let go
    {
        std::lock_guard lock(state_->mutex);
        spent.swap(state_->spent);
        if (state_->closed) return Submitted::Failed;
        if (state_->waiting.size() >= max_waiting) return Submitted::Full;
        if (!state_->started) {
            // Under the lock, so no other call can be queued for a worker that never comes; the
            // worker's first act is to take the lock, so it waits for this call.
            try {
                worker_ = start_([state = state_] { work(*state); });
            } catch (const std::system_error&) {
                return Submitted::Failed;
            }
            state_->started = true;
        }
        state_->waiting.emplace_back(seq, std::move(call));
        state_->pending.store(state_->waiting.size(), std::memory_order_relaxed);
    }
    state_->changed.notify_one();
    return Submitted::Queued;
}

bool EngineQueue::cancel(std::uint64_t seq) {
    std::lock_guard lock(state_->mutex);
    auto& waiting = state_->waiting;
    const auto it = std::ranges::find(waiting, seq, &std::pair<std::uint64_t, Job>::first);
    if (it == waiting.end()) return false;
    waiting.erase(it);
    state_->pending.store(waiting.size(), std::memory_order_relaxed);
    return true;
}

bool EngineQueue::close(std::chrono::steady_clock::time_point deadline) {
    std::deque<std::pair<std::uint64_t, Job>> dropped;  // destroyed outside the lock
    std::vector<Job> spent;
    std::thread worker;
    bool ended = false;
    {
        std::unique_lock lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->waiting);
        spent.swap(state_->spent);
        state_->pending.store(0, std::memory_order_relaxed);
        worker = std::move(worker_);
        state_->changed.notify_all();
        ended = state_->changed.wait_until(lock, deadline,
                                           [&] { return !state_->started || state_->ended; });
    }
    if (worker.joinable()) {
        if (ended && worker.get_id() != std::this_thread::get_id())
            worker.join();
        else
            worker.detach();
    }
    return ended;
}

// ---- EngineQueue::Turn

std::expected<void, McpError> EngineQueue::Turn::run(
    bool changes_state, const std::function<Result<void>(ZenthoAdapter&)>& operation,
    std::stop_token stop) {
    {
        std::lock_guard lock(state_.mutex);
        if (state_.poisoned) return std::unexpected(engine_poisoned());
    }
    if (stop.stop_requested()) return std::unexpected(to_mcp_error(Error::Cancelled{}, false));
    const auto poison = [&](std::string why) {
        std::lock_guard lock(state_.mutex);
        state_.poisoned = true;
        return std::unexpected(task_failed(std::move(why)));
    };
    try {
        return attempt(changes_state, operation, stop);
    } catch (const std::exception& e) {
        return poison(std::string("the operation threw ") + e.what());
    } catch (...) {
        return poison("the operation threw an unknown exception");
    }
}

std::expected<void, McpError> EngineQueue::Turn::attempt(
    bool changes_state, const std::function<Result<void>(ZenthoAdapter&)>& operation,
    const std::stop_token& stop) {
    Engine& engine = state_.engine;
    // A connection kept from an earlier call may have died with the application since. An
    // operation that met it dead before any of its commands reached the application runs once
    // more, on a new connection; a new connection's failure is the call's answer.
    for (bool kept = engine.connected();; kept = false) {
        auto adapter = engine.adapter();
        if (!adapter) {
            engine.note_failure(adapter.error());
            return std::unexpected(to_mcp_error(adapter.error(), false));
        }
        const Session& session = (*adapter)->session();
        const std::uint64_t sent = session.commands_sent();
        auto done = operation(**adapter);
        if (done) return {};
        const Error& failure = done.error();
        const bool again =
            kept && refused_on_dead_connection(failure) && session.commands_sent() == sent;
        engine.note_failure(failure);  // drops the dead connection before another try
        if (!again || stop.stop_requested())
            return std::unexpected(to_mcp_error(failure, changes_state));
    }
}

}  // namespace zentho::mcp
