// The worker loop of WorkQueue.
#include "mcp/work_queue.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace zentho::mcp {

WorkQueue::WorkQueue(std::size_t threads, std::size_t max_waiting)
    : threads_(std::max<std::size_t>(threads, 1)),
      max_waiting_(max_waiting),
      state_(std::make_shared<State>()) {}

WorkQueue::~WorkQueue() {
    close(std::chrono::steady_clock::now());
}

void WorkQueue::work(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.changed.wait(lock, [&] { return !state.waiting.empty() || state.closed; });
        // The wait ended with nothing queued, so the queue is closed; jobs still waiting would be
        // run first.
        if (state.waiting.empty()) break;
        Job job = std::move(state.waiting.front().second);
        state.waiting.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // Tasks answer their own failures; nothing may end the worker.
        }
        // Destroys what the job captured while the mutex is free, and before the worker sleeps, so
        // an idle worker keeps nothing alive.
        job = nullptr;
        lock.lock();
    }
    ++state.ended;
    state.changed.notify_all();
}

WorkQueue::Submitted WorkQueue::submit(std::uint64_t key, Job job) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return Submitted::Failed;
        // Running jobs have left the deque and do not count towards the limit.
        if (state_->waiting.size() >= max_waiting_) return Submitted::Full;
        state_->waiting.emplace_back(key, std::move(job));
    }
    state_->changed.notify_one();
    // Taken only after the state mutex is released: close() locks this one first, and the opposite
    // order could deadlock.
    std::lock_guard workers(workers_mutex_);
    try {
        while (workers_.size() < threads_)
            workers_.emplace_back([state = state_] { work(*state); });
    } catch (const std::system_error&) {
        // Fewer workers than wanted still serve the queue; the next submit tries again for the
        // rest.
        if (!workers_.empty()) return Submitted::Queued;
        // Only this job is taken back: one another thread queued meanwhile stays, for its
        // submitter's own start to run or take back.
        std::lock_guard lock(state_->mutex);
        auto& waiting = state_->waiting;
        const auto ours = std::ranges::find(waiting.rbegin(), waiting.rend(), key,
                                            &std::pair<std::uint64_t, Job>::first);
        // Keys may repeat, so the search ran from the back. With keys 5, 7, 5 it stops at index 2,
        // and next().base() turns that into the forward iterator to index 2.
        if (ours != waiting.rend()) waiting.erase(std::next(ours).base());
        return Submitted::Failed;
    }
    return Submitted::Queued;
}

bool WorkQueue::cancel(std::uint64_t key) {
    std::lock_guard lock(state_->mutex);
    const auto it = std::ranges::find(state_->waiting, key, &std::pair<std::uint64_t, Job>::first);
    if (it == state_->waiting.end()) return false;
    state_->waiting.erase(it);
    return true;
}

bool WorkQueue::close(std::chrono::steady_clock::time_point deadline) {
    // Declared before the locks, so the dropped jobs are destroyed after both mutexes are
    // released.
    std::deque<std::pair<std::uint64_t, Job>> dropped;
    bool all_ended = false;
    std::lock_guard workers(workers_mutex_);
    {
        std::unique_lock lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->waiting);
        state_->changed.notify_all();
        all_ended = state_->changed.wait_until(lock, deadline,
                                               [&] { return state_->ended >= workers_.size(); });
    }
    // One worker still busy at the deadline means all are detached, since joining could block past
    // it and destroying a joinable thread terminates the program.
    for (auto& worker : workers_) {
        if (all_ended)
            worker.join();
        else
            worker.detach();
    }
    workers_.clear();
    return all_ended;
}

}  // namespace zentho::mcp
