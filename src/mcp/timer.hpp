// Timer: callbacks run at their time, earliest first, by one thread of its own started with the
// first, for the moments the protocol waits for (a call turning into a task, tasks expiring),
// so that nothing waiting for its moment holds a thread. Any thread may use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace zentho::mcp {

class Timer {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();  // closes

    // Runs `callback` on the timer's thread at `when` (at once when it has passed), unless the
    // timer is closed first. False when closed, or when its thread could not be started. An
    // exception escaping a callback is swallowed: callbacks report their own failures.
    bool at(TimePoint when, std::function<void()> callback);

    // Drops the callbacks still to come and ends the thread, after the one running, if any.
    void close();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<TimePoint, std::function<void()>> due_;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace zentho::mcp
