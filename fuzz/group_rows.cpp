// Any bytes as an export and a summary's query: the groups select_rows counts (values, counts,
// first rows, first and last timestamps) must be those of the plain reading, and the scan of the
// export read in two pieces must count the same; with little memory for the groups, both must
// refuse with TooManyGroups, having counted fewer groups than the plain reading has.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/report.hpp"
#include "core/text.hpp"
#include "plain_rows.hpp"

namespace {

using namespace zentho;

void check(bool holds) {
    if (!holds) std::abort();
}

bool same_groups(const SelectedRows& a, const SelectedRows& b) {
    if (a.groups.size() != b.groups.size() || a.matched != b.matched ||
        a.first_timestamp != b.first_timestamp || a.last_timestamp != b.last_timestamp)
        return false;
    for (std::size_t i = 0; i < a.groups.size(); ++i) {
        const RowGroup &x = a.groups[i], &y = b.groups[i];
        if (x.values != y.values || x.count != y.count || x.first_row != y.first_row ||
            x.first_timestamp != y.first_timestamp || x.last_timestamp != y.last_timestamp)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    // The query from the first bytes, the export from the rest.
    const std::size_t limit = data[0] == 0xFF ? SIZE_MAX : data[0];
    const bool drop_markers = data[1] & 1;
    const std::size_t columns = 1 + (data[1] >> 1) % 3;
    const std::size_t cut_at = data[2];
    // Little room for the groups now and then, so that the refusal is reached too.
    const std::size_t memory = data[3] < 16 ? std::size_t{data[3]} << 9 : MAX_GROUP_MEMORY;
    const std::string text(reinterpret_cast<const char*>(data) + 5, size - 5);

    RowSelection selection{
        .row_limit = limit, .drop_markers = drop_markers, .group_memory = memory};
    for (std::size_t i = 0; i < columns; ++i)
        selection.group_by.push_back((data[4] >> (3 * i)) % 6);
    const std::string filter = text.substr(0, 1);  // over any field, now and then
    if (data[4] >> 7) selection.filters.push_back({std::nullopt, filter});

    const ExportHeader header = read_header(text);
    const auto selected = select_rows(text, header, selection);

    // The plain reading's groups.
    const test::PlainRows plain = test::plain_rows(text, header.body, limit);
    const auto timestamp = timestamp_index(header.headers);
    const std::string needle = selection.filters.empty() ? "" : to_caseless(filter);
    SelectedRows expected;
    for (const auto& row : plain.rows) {
        const bool marker = timestamp && *timestamp < row.size() && trim(row[*timestamp]).empty();
        if (marker && drop_markers) continue;
        if (!needle.empty() && std::ranges::none_of(row, [&](const std::string& field) {
                return to_caseless(field).find(needle) != std::string::npos;
            }))
            continue;
        std::vector<std::string> values;
        for (const std::size_t column : selection.group_by)
            values.push_back(column < row.size() ? row[column] : std::string());
        auto group = std::ranges::find(expected.groups, values, &RowGroup::values);
        if (group == expected.groups.end())
            group = expected.groups.insert(expected.groups.end(),
                                           RowGroup{values, 0, expected.matched, "", ""});
        ++group->count;
        ++expected.matched;
        if (!timestamp || *timestamp >= row.size() || !reads_as_number(row[*timestamp])) continue;
        const std::string& stamp = row[*timestamp];
        if (group->first_timestamp.empty()) group->first_timestamp = stamp;
        group->last_timestamp = stamp;
        if (expected.first_timestamp.empty()) expected.first_timestamp = stamp;
        expected.last_timestamp = stamp;
    }
    if (selected) {
        check(same_groups(*selected, expected));
    } else {
        const auto* refused = selected.error().as<Error::TooManyGroups>();
        check(refused && refused->limit_bytes == memory &&
              refused->groups < expected.groups.size());
    }

    // The scan of the export fed in two pieces, each in memory of its own, and then finished:
    // where it reads the same rows, it counts the same groups. At the bound the two may part, as
    // the scan keeps a long last timestamp once a piece rather than once.
    ExportScan scan(limit == SIZE_MAX ? UINT64_MAX : limit,
                    [&](const std::vector<std::string>&) { return selection; });
    std::string piece(text, 0, std::min(text.size(), cut_at * 64));
    auto read = scan.feed(piece);
    if (read && !scan.complete()) {
        piece.assign(text, std::min<std::size_t>(scan.consumed(), text.size()));
        read = scan.finish(piece);
    }
    if (!read) {
        check(read.error().is<Error::TooManyGroups>() && memory != MAX_GROUP_MEMORY);
    } else if (selected && scan.rows() == plain.rows.size()) {
        check(same_groups(scan.take_selected(), *selected));
    }
    return 0;
}
