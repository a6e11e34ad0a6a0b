// The simulator's time source. Captures, slow commands and faults are timed against it, so tests
// can move time by hand. Called from any thread; implementations must be thread-safe.
#pragma once

#include <chrono>

namespace zentho::sim {

using Duration = std::chrono::nanoseconds;

class Clock {
  public:
    virtual ~Clock() = default;
    // Time since an arbitrary fixed start; never goes backwards.
    virtual Duration now() const = 0;
};

class SystemClock final : public Clock {
  public:
    Duration now() const override {
        return std::chrono::duration_cast<Duration>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
};

}  // namespace zentho::sim
