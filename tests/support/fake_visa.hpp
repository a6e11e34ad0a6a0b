// FakeVisa: a scripted client library that records every call; ManualClock: time that moves
// only when slept.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/ffi.hpp"

namespace zentho::test {

// One scripted answer: the value an export returns and the code err_code reports after it.
struct Step {
    std::int32_t result;
    std::int32_t err = 0;
};

// Each operation takes the next step of its script; an empty script gives the default step.
// `read` copies `reply` when it fits and otherwise fails with DataBufferTooSmall (9), like the
// real library; a scripted read step overrides that. Replies are queued one per command.
class FakeVisa final : public VisaApi {
  public:
    std::deque<Step> select_steps, open_steps, write_steps, result_steps, read_steps;
    Step select_default{1}, open_default{1}, write_default{1}, result_default{1};
    std::deque<std::string> replies;  // one per command whose result is 1
    // Answers by command text, used when `replies` is empty: the reply of the first entry
    // whose command equals the written text.
    std::vector<std::pair<std::string, std::string>> answers;
    // Commands the application refuses, by text: get_command_result answers 2 with this code
    // (while no result step is scripted).
    std::vector<std::pair<std::string, std::int32_t>> refusals;

    std::vector<std::string> calls;     // e.g. "write *IDN?", "read 4096", "close_rm"
    std::vector<std::string> commands;  // texts passed to write, in order

    std::int32_t select_app_type(std::int32_t app_type) override;
    std::int32_t open_rm() override;
    std::int32_t close_rm() override;
    std::int32_t write(const char* command) override;
    std::int32_t read(char* buffer, std::int32_t size) override;
    std::int32_t err_code() override;
    std::int32_t get_command_result() override;

    // How many recorded calls start with the prefix.
    std::size_t count(std::string_view prefix) const;

  private:
    Step take(std::deque<Step>& steps, Step fallback);
    std::int32_t last_err_ = 0;
    std::string current_reply_;
    std::int32_t current_refusal_ = 0;
};

class ManualClock final : public Clock {
  public:
    std::chrono::nanoseconds now{0};
    std::vector<std::chrono::nanoseconds> sleeps;
    std::size_t spins = 0;

    std::chrono::nanoseconds elapsed() const override { return now; }
    void sleep(std::chrono::nanoseconds duration) override {
        sleeps.push_back(duration);
        now += duration;
    }
    void spin() override { ++spins; }
};

// Lets a test keep watching a ManualClock that a session owns (and drops on failure).
class ClockRef final : public Clock {
  public:
    explicit ClockRef(ManualClock& clock) : clock_(clock) {}
    std::chrono::nanoseconds elapsed() const override { return clock_.elapsed(); }
    void sleep(std::chrono::nanoseconds duration) override { clock_.sleep(duration); }
    void spin() override { clock_.spin(); }

  private:
    ManualClock& clock_;
};

}  // namespace zentho::test
