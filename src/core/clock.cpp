// SystemClock over the standard library's steady clock and thread calls.
#include "core/clock.hpp"

#include <thread>

namespace zentho {

std::chrono::nanoseconds SystemClock::elapsed() const {
    return std::chrono::steady_clock::now() - start_;
}

void SystemClock::sleep(std::chrono::nanoseconds duration) {
    std::this_thread::sleep_for(duration);
}

void SystemClock::spin() {
    std::this_thread::yield();
}

}  // namespace zentho
