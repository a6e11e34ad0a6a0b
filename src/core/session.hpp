// Session: one open connection to the application, running one command at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/ffi.hpp"

namespace zentho {

struct SessionConfig {
    std::chrono::nanoseconds backoff_initial;  // first retry delay and first poll sleep
    std::chrono::nanoseconds backoff_max;      // largest retry delay and poll sleep
    std::chrono::nanoseconds command_timeout;  // how long a sent command may run
    std::chrono::nanoseconds ready_timeout;    // how long opening waits for the library
    std::uint64_t read_buffer_initial;         // first reply buffer, bytes
    std::uint64_t read_buffer_max;             // largest reply buffer; fits in a 32-bit int
    std::uint32_t spin_polls;                  // polls that only yield before sleeping starts
    std::uint32_t write_attempts;              // sends while the library cannot communicate

    // The settings both programs use, with their --timeout.
    static SessionConfig standard(std::chrono::nanoseconds command_timeout);
};

// A Session exists only while its connection is open; destroying it closes the connection.
// It is used by one thread at a time and may be moved between threads between commands.
class Session {
  public:
    // Selects the application type (waiting up to ready_timeout while the library answers
    // DllNotReady) and connects. On failure nothing is left to close.
    static Result<Session> open_with(std::unique_ptr<VisaApi> api, std::unique_ptr<Clock> clock,
                                     std::int32_t app_type, const SessionConfig& config);

    Session(Session&& other) noexcept = default;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Sends the text unchanged, waits for the command to finish or pass its deadline, and
    // returns its reply: absent when it produced none, present (maybe empty) otherwise.
    // After a Timeout the connection has been closed and reopened.
    Result<std::optional<std::string>> command(std::string_view text);

    // How many commands the library has accepted for sending on this session. Only a command
    // counted here can have reached the application.
    std::uint64_t commands_sent() const { return commands_sent_; }

    std::int32_t app_type() const { return app_type_; }
    const SessionConfig& config() const { return config_; }
    Clock& clock() { return *clock_; }

  private:
    Session(std::unique_ptr<VisaApi> api, std::unique_ptr<Clock> clock, std::int32_t app_type,
            const SessionConfig& config)
        : clock_(std::move(clock)), config_(config), api_(std::move(api)), app_type_(app_type) {}

    Status last_status() { return Status::from_code(api_->err_code()); }
    void close();

    std::unique_ptr<Clock> clock_;
    SessionConfig config_;
    std::unique_ptr<VisaApi> api_;  // null once moved from
    std::int32_t app_type_;
    std::uint64_t commands_sent_ = 0;
};

// How a library status reads while a command runs (and while selecting the application type).
Error command_error(Status status);
// How a library status reads when connecting fails.
Error connect_error(Status status, std::int32_t app_type);

}  // namespace zentho
