// Threads that each run one job to its end: joined once they have finished (the next start
// reaps them), or all at once. Thread-safe.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zentho::sim {

class ThreadSet {
  public:
    ThreadSet() = default;
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;
    ~ThreadSet() { join_all(); }

    template <typename Job>
    void start(Job job) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mutex_);
        running_.remove_if([](Running& running) {
            if (!*running.done) return false;
            running.thread.join();
            return true;
        });
        running_.push_back(Running{std::thread([job = std::move(job), done]() mutable {
                                       job();
                                       *done = true;
                                   }),
                                   done});
    }

    // Waits for every thread started so far.
    void join_all() {
        std::list<Running> running;
        {
            std::lock_guard lock(mutex_);
            running.swap(running_);
        }
        for (auto& each : running) each.thread.join();
    }

  private:
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::mutex mutex_;
    std::list<Running> running_;
};

}  // namespace zentho::sim
