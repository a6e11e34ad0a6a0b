// SharedVisaApi: forwarding to the shared binding.
#include "core/ffi.hpp"

namespace zentho {

// Each call goes straight to the VisaApi held in inner_ and returns its result unchanged, so
// handles made from one binding share whatever state it keeps; inner_ must be non-null, since each
// call dereferences it.
std::int32_t SharedVisaApi::select_app_type(std::int32_t app_type) {
    return inner_->select_app_type(app_type);
}
std::int32_t SharedVisaApi::open_rm() {
    return inner_->open_rm();
}
std::int32_t SharedVisaApi::close_rm() {
    return inner_->close_rm();
}
std::int32_t SharedVisaApi::write(const char* command) {
    return inner_->write(command);
}
std::int32_t SharedVisaApi::read(char* buffer, std::int32_t size) {
    return inner_->read(buffer, size);
}
std::int32_t SharedVisaApi::err_code() {
    return inner_->err_code();
}
std::int32_t SharedVisaApi::get_command_result() {
    return inner_->get_command_result();
}

}  // namespace zentho
