// Clock: the time source of the session and the adapter.
//
// Every wait and poll of the core goes through a Clock, so tests can drive time by hand.
// A Clock is used by one thread at a time (the thread running the session's command).
#pragma once

#include <chrono>

namespace zentho {

class Clock {
  public:
    virtual ~Clock() = default;

    // Time since the clock was made, from a monotonic source.
    virtual std::chrono::nanoseconds elapsed() const = 0;
    // Blocks the calling thread for the duration.
    virtual void sleep(std::chrono::nanoseconds duration) = 0;
    // Gives up the processor once and returns at once.
    virtual void spin() = 0;
};

// now + span without overflow; a deadline past the representable range never arrives.
constexpr std::chrono::nanoseconds deadline_after(std::chrono::nanoseconds now,
                                                  std::chrono::nanoseconds span) {
    return span > std::chrono::nanoseconds::max() - now ? std::chrono::nanoseconds::max()
                                                        : now + span;
}

// The real clock: the steady clock, thread sleep and thread yield.
class SystemClock final : public Clock {
  public:
    SystemClock() : start_(std::chrono::steady_clock::now()) {}

    std::chrono::nanoseconds elapsed() const override;
    void sleep(std::chrono::nanoseconds duration) override;
    void spin() override;

  private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace zentho
