// Any bytes as a JSON-RPC line: read without throwing, and answered, whatever they hold, with a
// line that is itself valid JSON, its id written back as the client wrote it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.hpp"

namespace {

bool valid_json(const std::string& text) {
    return nlohmann::json::accept(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentho::mcp;
    const Message message =
        read_message(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!valid_json(message.id_text)) std::abort();
    if (message.type == Message::Type::Invalid) {
        if (!valid_json(error_line(message.id_text, message.error))) std::abort();
    } else if (message.type == Message::Type::Request) {
        if (!valid_json(result_line(message.id_text, nlohmann::json::object()))) std::abort();
        if (!message.id.is_string() && !message.id.is_number()) std::abort();
    }
    return 0;
}
