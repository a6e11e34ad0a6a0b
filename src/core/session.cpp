// Sending a command: retries while the library cannot communicate, polling to a deadline,
// reading the reply into a growing buffer, and naming every failure.
#include "core/session.hpp"

#include <algorithm>
#include <limits>

#include "core/app_type.hpp"
#include "core/text.hpp"

namespace zentho {

using std::chrono::nanoseconds;

SessionConfig SessionConfig::standard(nanoseconds command_timeout) {
    using namespace std::chrono_literals;
    return {
        .backoff_initial = 250us,
        .backoff_max = 10ms,
        .command_timeout = command_timeout,
        .ready_timeout = 5s,
        .read_buffer_initial = 4096,
        .read_buffer_max = 67108864,
        .spin_polls = 64,
        .write_attempts = 4,
    };
}

Error command_error(Status status) {
    switch (status.name()) {
        case StatusName::FailedToCommunicate:
        case StatusName::PreviousCmdProcessing:
        case StatusName::SwBusy:
        case StatusName::DecodeExportNotReady:
        case StatusName::WaveformNotReady:
        case StatusName::DllNotReady:
            return Error::Busy{status};
        case StatusName::SubWndCntExceed:
            return Error::PageLimitReached{};
        case StatusName::SubWndInvalid:
            return Error::PreconditionFailed{"any"};
        case StatusName::LaSubWndInvalid:
            return Error::PreconditionFailed{"LA"};
        case StatusName::PaSubWndInvalid:
            return Error::PreconditionFailed{"PA"};
        case StatusName::PxSubWndInvalid:
            return Error::PreconditionFailed{"PX"};
        // While a command runs, code 2 is a bare refusal, not a missing application.
        case StatusName::ApplicationNotStarted:
            return Error::UnspecifiedFailure{};
        default:
            return Error::Command{status};
    }
}

Error connect_error(Status status, std::int32_t app_type) {
    if (status == StatusName::ApplicationNotStarted)
        return Error::ApplicationNotStarted{server_name(app_type)};
    if (status == StatusName::FailedToConnect) return Error::FailedToConnect{status};
    return command_error(status);
}

namespace {

// A refused write left the application untouched; a Command error says so, for an owner that
// may send the command again on a new connection.
Error write_error(Status status) {
    Error error = command_error(status);
    if (error.is<Error::Command>()) return Error::Command{.status = status, .unsent = true};
    return error;
}

}  // namespace

Result<Session> Session::open_with(std::unique_ptr<VisaApi> api, std::unique_ptr<Clock> clock,
                                   std::int32_t app_type, const SessionConfig& config) {
    const nanoseconds deadline = deadline_after(clock->elapsed(), config.ready_timeout);
    while (api->select_app_type(app_type) == 0) {
        const Status status = Status::from_code(api->err_code());
        if (status != StatusName::DllNotReady) return fail(command_error(status));
        if (clock->elapsed() >= deadline) return fail(Error::Busy{status});
        clock->sleep(config.backoff_max);
    }
    if (api->open_rm() == 0)
        return fail(connect_error(Status::from_code(api->err_code()), app_type));
    return Session(std::move(api), std::move(clock), app_type, config);
}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        close();
        clock_ = std::move(other.clock_);
        config_ = other.config_;
        api_ = std::move(other.api_);
        app_type_ = other.app_type_;
        commands_sent_ = other.commands_sent_;
    }
    return *this;
}

Session::~Session() {
    close();
}

void Session::close() {
    if (api_) api_->close_rm();
    api_.reset();
}

Result<std::optional<std::string>> Session::command(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return fail(Error::InteriorNul{});
    const std::string command(text);  // c_str() supplies the one NUL the library expects

    const std::uint32_t attempts = std::max<std::uint32_t>(config_.write_attempts, 1);
    nanoseconds delay = config_.backoff_initial;
    for (std::uint32_t attempt = 1;; ++attempt) {
        if (api_->write(command.c_str()) != 0) break;
        const Status status = last_status();
        if (attempt == attempts || status != StatusName::FailedToCommunicate)
            return fail(write_error(status));
        clock_->sleep(delay);
        delay = std::min(delay * 4, config_.backoff_max);
    }
    ++commands_sent_;

    const nanoseconds deadline = deadline_after(clock_->elapsed(), config_.command_timeout);
    std::uint32_t polls = 0;
    nanoseconds poll_sleep = config_.backoff_initial;
    for (;;) {
        const std::int32_t state = api_->get_command_result();
        if (state == 0) return std::optional<std::string>{};
        if (state == 1) break;
        if (state == 2) return fail(command_error(last_status()));
        // Not a status code: a result of 4 is Other(4), not ConnectionNotValid.
        if (state != 3) return fail(Error::Command{Status::other(state)});
        if (clock_->elapsed() >= deadline) {
            // Start the next command on a fresh connection.
            api_->close_rm();
            api_->open_rm();
            return fail(Error::Timeout{config_.command_timeout});
        }
        if (polls < config_.spin_polls) {
            clock_->spin();
        } else {
            clock_->sleep(poll_sleep);
            poll_sleep = std::min(poll_sleep * 2, config_.backoff_max);
        }
        if (polls < std::numeric_limits<std::uint32_t>::max()) ++polls;
    }

    for (std::uint64_t size = config_.read_buffer_initial;;) {
        std::string buffer(size, '\0');
        const std::int32_t n = api_->read(buffer.data(), static_cast<std::int32_t>(size));
        if (n > 0) {
            buffer.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), size));
            if (auto failure = check_utf8(buffer))
                return fail(Error::NotUtf8{std::move(buffer), *failure});
            return std::optional<std::string>(std::move(buffer));
        }
        const Status status = last_status();
        if (status == StatusName::DataBufferTooSmall) {
            if (size >= config_.read_buffer_max) return fail(Error::Command{status});
            size = std::min(size * 2, config_.read_buffer_max);
            continue;
        }
        if (status == StatusName::NoError) return std::optional<std::string>(std::string());
        return fail(command_error(status));
    }
}

}  // namespace zentho
