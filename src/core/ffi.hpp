// VisaApi: the seven operations of the client library, as the rest of the system sees them.
//
// Only the session calls these. An implementation is never called from two threads at once;
// callers serialise (the MCP server holds its engine lock, the command-line program has one
// thread). All integers are the library's 32-bit signed ints.
#pragma once

#include <cstdint>
#include <memory>

namespace zentho {

class VisaApi {
  public:
    virtual ~VisaApi() = default;

    // Non-zero: the library will talk to that kind of application; 0: refused, see err_code.
    virtual std::int32_t select_app_type(std::int32_t app_type) = 0;
    // Non-zero: connected to the running application; 0: failed, see err_code.
    virtual std::int32_t open_rm() = 0;
    // Closes the connection; the result is never examined.
    virtual std::int32_t close_rm() = 0;
    // `command` is NUL-terminated. Non-zero: accepted and now running; 0: failed, see err_code.
    virtual std::int32_t write(const char* command) = 0;
    // Greater than 0: reply bytes placed at the start of `buffer` (may exceed `size`);
    // 0 or less: failed, see err_code. DataBufferTooSmall keeps the reply for a later read.
    virtual std::int32_t read(char* buffer, std::int32_t size) = 0;
    // The status code of the last failed call.
    virtual std::int32_t err_code() = 0;
    // The last written command: 0 finished without reply, 1 reply waiting, 2 failed, 3 running.
    virtual std::int32_t get_command_result() = 0;
};

// A shared handle to a VisaApi is itself a VisaApi: it forwards every operation, so sessions
// opened one after another can use one binding.
class SharedVisaApi final : public VisaApi {
  public:
    explicit SharedVisaApi(std::shared_ptr<VisaApi> inner) : inner_(std::move(inner)) {}

    std::int32_t select_app_type(std::int32_t app_type) override;
    std::int32_t open_rm() override;
    std::int32_t close_rm() override;
    std::int32_t write(const char* command) override;
    std::int32_t read(char* buffer, std::int32_t size) override;
    std::int32_t err_code() override;
    std::int32_t get_command_result() override;

  private:
    std::shared_ptr<VisaApi> inner_;
};

}  // namespace zentho
