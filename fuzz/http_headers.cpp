// Any bytes as HTTP header values: the `=?base64?…?=` form decoded, checked against encoding
// back, and media-type lists matched, checked against their parts. The input is up to three
// texts separated by NUL bytes: a list, a second list and a type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "mcp/http_headers.hpp"

namespace {

std::string_view next_part(std::string_view& input) {
    const auto end = input.find('\0');
    const std::string_view part = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return part;
}

std::string encoded(std::string_view bytes) {
    return "=?base64?" + zentho::base64_encode(bytes) + "?=";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentho;
    using mcp::decode_header_value;
    using mcp::names_media_type;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view whole = input;

    // Decoding: any bytes encoded come back; whatever decodes encodes back to the same bytes.
    if (decode_header_value(encoded(whole)) != std::string(whole)) std::abort();
    if (const auto decoded = decode_header_value(whole)) {
        if (decode_header_value(encoded(*decoded)) != *decoded) std::abort();
        constexpr std::string_view kPrefix = "=?base64?";
        constexpr std::string_view kSuffix = "?=";
        const bool framed = whole.starts_with(kPrefix) && whole.ends_with(kSuffix) &&
                            whole.size() >= kPrefix.size() + kSuffix.size();
        if (!framed && *decoded != whole) std::abort();
    }

    // Media types: a list names a type when one of its items does (an empty item names no
    // type, and an empty list has no item at all).
    const std::string_view first = next_part(input);
    const std::string_view second = next_part(input);
    const std::string_view type = next_part(input);
    const std::string joined = std::string(first) + "," + std::string(second);
    if (!type.empty() && names_media_type(joined, type) !=
                             (names_media_type(first, type) || names_media_type(second, type)))
        std::abort();
    // A bare type names itself, with parameters after it too.
    if (!type.empty() && type.find_first_of(",;") == std::string_view::npos && trim(type) == type) {
        if (!names_media_type(type, type)) std::abort();
        if (!names_media_type(std::string(type) + ";" + std::string(second), type)) std::abort();
    }
    return 0;
}
