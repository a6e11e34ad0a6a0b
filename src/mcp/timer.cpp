// The timer's one thread and its queue of moments.
#include "mcp/timer.hpp"

#include <system_error>

namespace zentho::mcp {

Timer::~Timer() {
    close();
}

bool Timer::at(TimePoint when, std::function<void()> callback) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                return false;
            }
        }
        due_.emplace(when, std::move(callback));
    }
    changed_.notify_all();
    return true;
}

void Timer::close() {
    std::multimap<TimePoint, std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(due_);
    }
    changed_.notify_all();
    dropped.clear();  // what the callbacks hold goes without the lock
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Timer::run() {
    std::unique_lock lock(mutex_);
    while (!closed_) {
        if (due_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto first = due_.begin();
        // A copy: the wait reads it again after close() may have dropped the entry.
        const TimePoint when = first->first;
        if (std::chrono::steady_clock::now() < when) {
            changed_.wait_until(lock, when);
            continue;
        }
        auto callback = std::move(first->second);
        due_.erase(first);
        lock.unlock();
        try {
            callback();
        } catch (...) {
        }
        callback = nullptr;  // what it holds goes before the lock is taken again
        lock.lock();
    }
}

}  // namespace zentho::mcp
