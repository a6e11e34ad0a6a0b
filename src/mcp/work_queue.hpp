// WorkQueue: jobs run first in first out by a fixed number of worker threads of its own, started
// with the first job. Waiting jobs hold no thread, at most a set number wait, and one still
// waiting can be taken out. Any thread may use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zentho::mcp {

class WorkQueue {
  public:
    using Job = std::function<void()>;
    enum class Submitted { Queued, Full, Failed };

    explicit WorkQueue(std::size_t threads,
                       std::size_t max_waiting = std::numeric_limits<std::size_t>::max());
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;
    // Drops what still waits; joins idle workers and lets a busy one run on by itself.
    ~WorkQueue();

    // Queues the job under its key: Full when as many jobs wait as may, Failed when no worker
    // thread could be started, or after close. An exception escaping a job is swallowed: jobs
    // report their own failures.
    Submitted submit(std::uint64_t key, Job job);

    // Takes a job that has not started out of the queue: it never runs. False when it has
    // started, has finished or was never queued.
    bool cancel(std::uint64_t key);

    // Takes no more jobs, drops those still waiting and waits for running ones up to the
    // deadline. True when every worker has ended.
    bool close(std::chrono::steady_clock::time_point deadline);

  private:
    // Shared with the workers, so a worker left running never outlives its state.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::pair<std::uint64_t, Job>> waiting;
        std::size_t ended = 0;  // workers that have returned
        bool closed = false;
    };
    static void work(State& state);

    std::size_t threads_;
    std::size_t max_waiting_;
    std::shared_ptr<State> state_;
    std::mutex workers_mutex_;
    std::vector<std::thread> workers_;
};

}  // namespace zentho::mcp
