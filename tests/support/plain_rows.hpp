// The rows of an export as the format defines them, read line by line: the plain reading that
// the structural scan, parse_export and select_rows are checked against, in tests and fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report.hpp"
#include "text.hpp"

namespace zentho::test {

struct PlainRows {
    std::vector<std::vector<std::string>> rows;
    std::uint64_t unreadable = 0;  // up to the last row read
};

// Lines from `body` on: blank ones skipped, each other through parse_row, at most `limit` rows.
inline PlainRows plain_rows(std::string_view text, std::size_t body, std::size_t limit = SIZE_MAX) {
    PlainRows out;
    for (std::size_t at = body; at < text.size() && out.rows.size() < limit;) {
        std::size_t end = text.find('\n', at);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos)
            end = text.size();
        else if (end > at && text[end - 1] == '\r')
            --end;
        const std::string_view line = text.substr(at, end - at);
        at = next;
        if (trim(line).empty()) continue;
        const auto fields = parse_row(line);
        if (fields.empty())
            ++out.unreadable;
        else
            out.rows.emplace_back(fields.begin(), fields.end());
    }
    return out;
}

}  // namespace zentho::test
