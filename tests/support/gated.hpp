// A mutex and its condition, with a gate that holds whoever passes it while closed: fakes that
// stand for a client or an application that stops answering.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zentho::test {

class Gated {
  public:
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

  protected:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
};

}  // namespace zentho::test
