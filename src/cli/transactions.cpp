// parse_filter and page_summary.
#include "cli/transactions.hpp"

#include "core/text.hpp"

namespace zentho::cli {

ColumnFilter parse_filter(std::string_view text) {
    if (const auto equals = text.find('='); equals != std::string_view::npos) {
        const std::string_view name = trim(text.substr(0, equals));
        if (!name.empty()) return {std::string(name), std::string(text.substr(equals + 1))};
    }
    return {std::nullopt, std::string(text)};
}

std::string page_summary(std::uint64_t offset, std::uint64_t shown, std::uint64_t total_rows,
                         std::uint64_t total_matched, bool filtered) {
    const auto n = [](std::uint64_t value) { return std::to_string(value); };
    if (shown == 0)
        return filtered ? "no rows matched of " + n(total_rows) + " scanned"
                        : "no rows at offset " + n(offset) + " of " + n(total_rows);
    std::string text = "rows " + n(offset) + "-" + n(offset + shown - 1) + " of ";
    if (filtered) return text + n(total_matched) + " matched (" + n(total_rows) + " scanned)";
    return text + n(total_rows);
}

}  // namespace zentho::cli
