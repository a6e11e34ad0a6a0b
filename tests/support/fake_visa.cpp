// FakeVisa's scripted behaviour.
#include "fake_visa.hpp"

#include <algorithm>
#include <cstring>

namespace zentho::test {

// Plays the client library from scripts. Most operations record their call, take the next step of
// their own queue or its default, and leave that step's code for err_code to report. A write that
// succeeds also sets up the reply and the refusal that later read and get_command_result calls
// use, so the order of calls matters as it would with a device.
Step FakeVisa::take(std::deque<Step>& steps, Step fallback) {
    if (steps.empty()) return fallback;
    Step step = steps.front();
    steps.pop_front();
    return step;
}

std::int32_t FakeVisa::select_app_type(std::int32_t app_type) {
    calls.push_back("select_app_type " + std::to_string(app_type));
    const Step step = take(select_steps, select_default);
    last_err_ = step.err;
    return step.result;
}

std::int32_t FakeVisa::open_rm() {
    calls.emplace_back("open_rm");
    const Step step = take(open_steps, open_default);
    last_err_ = step.err;
    return step.result;
}

// Has no script and leaves the last error code as it was.
std::int32_t FakeVisa::close_rm() {
    calls.emplace_back("close_rm");
    return 1;
}

std::int32_t FakeVisa::write(const char* command) {
    calls.push_back(std::string("write ") + command);
    const Step step = take(write_steps, write_default);
    last_err_ = step.err;
    // A write that returns 0 is recorded in calls but not in commands, and the reply and refusal
    // of the command before it stay in force.
    if (step.result != 0) {
        commands.emplace_back(command);
        const auto refused = std::ranges::find(refusals, std::string(command),
                                               &std::pair<std::string, std::int32_t>::first);
        // Set anew by each accepted command, so one without a refusal clears the last one.
        current_refusal_ = refused == refusals.end() ? 0 : refused->second;
        // A queued reply wins over answers and is used up by this command, whether or not it is
        // read.
        if (!replies.empty()) {
            current_reply_ = std::move(replies.front());
            replies.pop_front();
        } else {
            const auto it = std::ranges::find(answers, std::string(command),
                                              &std::pair<std::string, std::string>::first);
            current_reply_ = it == answers.end() ? std::string() : it->second;
        }
    }
    return step.result;
}

std::int32_t FakeVisa::read(char* buffer, std::int32_t size) {
    calls.push_back("read " + std::to_string(size));
    if (!read_steps.empty()) {
        const Step step = take(read_steps, {});
        last_err_ = step.err;
        // The scripted result is returned as it stands, while the copy is limited by the reply and
        // the buffer: with result 10 and reply "abc", 3 bytes are copied and 10 is returned.
        if (step.result > 0)
            std::memcpy(
                buffer, current_reply_.data(),
                std::min<std::size_t>(current_reply_.size(), static_cast<std::size_t>(size)));
        return step.result;
    }
    // Nothing is copied and the reply is kept, so a second read with a larger buffer can still
    // fetch it. A reply of exactly size bytes fits.
    if (current_reply_.size() > static_cast<std::size_t>(size)) {
        last_err_ = 9;
        return 0;
    }
    std::memcpy(buffer, current_reply_.data(), current_reply_.size());
    last_err_ = 0;
    return static_cast<std::int32_t>(current_reply_.size());
}

std::int32_t FakeVisa::err_code() {
    calls.emplace_back("err_code");
    return last_err_;
}

std::int32_t FakeVisa::get_command_result() {
    calls.emplace_back("get_command_result");
    // A scripted step comes first; the refusal replaces just the default.
    const Step step =
        take(result_steps, current_refusal_ ? Step{2, current_refusal_} : result_default);
    last_err_ = step.err;
    return step.result;
}

std::size_t FakeVisa::count(std::string_view prefix) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        calls, [&](const std::string& call) { return call.starts_with(prefix); }));
}

}  // namespace zentho::test
