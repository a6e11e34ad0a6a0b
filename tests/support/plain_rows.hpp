// The rows of an export as the format defines them, read line by line: the plain reading that
// the structural scan, parse_export and select_rows are checked against, in tests and fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/report.hpp"
#include "core/text.hpp"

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

// How far a growing export has got by the plain reading of its whole lines (those ended by a line
// feed), with `finished` its last line too: rows read, records (lines that start as a row does,
// =", and do not follow a line ending inside a field), whether a line ended inside a field (then
// only the finished file tells the rows), and where the export is complete: past the line that
// makes up the `wanted` rows, when no line before it ended inside a field. What ExportScan must
// agree with.
struct PlainCount {
    std::uint64_t rows = 0;
    std::uint64_t records = 0;
    bool doubt = false;
    std::optional<std::size_t> taken;
};

inline PlainCount plain_count(std::string_view text, std::uint64_t wanted, bool finished = false) {
    PlainCount out;
    bool header = false, after_open = false;
    // A byte-order mark before the first line is not part of it.
    for (std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
         at < text.size() && !out.taken;) {
        std::size_t feed = text.find('\n', at);
        if (feed == std::string_view::npos && !finished) break;
        const std::size_t next = feed == std::string_view::npos ? text.size() : feed + 1;
        std::string_view line = text.substr(at, next - at);
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r') && feed != std::string_view::npos) line.remove_suffix(1);
        at = next;
        if (trim(line).empty()) continue;
        if (!header) {
            header = true;
            continue;
        }
        const auto fields = parse_row(line);
        out.records += !after_open && line.starts_with("=\"") ? 1 : 0;
        out.rows += fields.empty() ? 0 : 1;
        std::string_view end = line;
        if (fields.empty() && end.ends_with(',')) end.remove_suffix(1);
        // A readable line ends inside a field when its last one runs to the line's end.
        after_open = fields.empty()
                         ? !end.ends_with('"')
                         : fields.back().data() + fields.back().size() == line.data() + line.size();
        out.doubt = out.doubt || after_open;
        if (!fields.empty() && out.rows == wanted && !out.doubt) out.taken = next;
    }
    return out;
}

}  // namespace zentho::test
