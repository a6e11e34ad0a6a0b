// Media-type lists and base64 header values.
#include "mcp/http_headers.hpp"

#include "core/text.hpp"

namespace zentho::mcp {

// Both functions slice views of the header text without copying; only the second allocates, for
// its result.
bool names_media_type(std::string_view list, std::string_view type) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        // Cutting at ';' before trimming also drops space ahead of it: " text/html ; q=0.5" gives
        // "text/html".
        item = trim(item.substr(0, item.find(';')));
        if (ascii_iequal(item, type)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::optional<std::string> decode_header_value(std::string_view value) {
    constexpr std::string_view kPrefix = "=?base64?";
    constexpr std::string_view kSuffix = "?=";
    // "=?base64?=" passes both affix tests by sharing one '?'; at 10 characters, under 9 + 2, it
    // returns unchanged, keeping the length subtraction below from wrapping.
    if (!value.starts_with(kPrefix) || !value.ends_with(kSuffix) ||
        value.size() < kPrefix.size() + kSuffix.size())
        return std::string(value);
    return base64_decode(
        value.substr(kPrefix.size(), value.size() - kPrefix.size() - kSuffix.size()));
}

}  // namespace zentho::mcp
