// Any bytes as an export and a page query: the one-pass scan (select_rows) and parse_export must
// give what the plain reading gives (lines split one at a time, parse_row, lower-cased copies),
// whichever unit makes the scan's masks, and both units must make the same masks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/report.hpp"
#include "core/scan.hpp"
#include "core/text.hpp"
#include "plain_rows.hpp"

namespace {

using namespace zentho;
using Rows = std::vector<std::vector<std::string>>;

bool contains(const std::string& field, const std::string& text) {
    return to_caseless(field).find(to_caseless(text)) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    // The query from the first bytes, the export from the rest.
    const std::size_t limit = data[0] == 0xFF ? SIZE_MAX : data[0];
    const bool drop_markers = data[1] & 1;
    const std::size_t skip = data[2] % 8;
    const std::size_t take = data[3] == 0xFF ? SIZE_MAX : data[3] % 16;
    const std::size_t needle_length = data[4] % 5;
    const std::uint8_t column = data[5];
    const std::string text(reinterpret_cast<const char*>(data) + 6, size - 6);
    const std::string needle = text.substr(0, std::min(needle_length, text.size()));

    RowSelection selection{
        .row_limit = limit, .drop_markers = drop_markers, .skip = skip, .take = take};
    // One to four filters, on neighbouring columns after the first: as many as the row tests
    // built for a few column filters take, and one more.
    const std::size_t filters = column == 0xFF ? 0 : 1 + (data[1] >> 1) % 4;
    for (std::size_t i = 0; i < filters; ++i)
        selection.filters.push_back(
            {column == 0xFE && i == 0 ? std::nullopt : std::optional<std::size_t>((column + i) % 8),
             needle});

    const ExportHeader header = read_header(text);
    const test::PlainRows plain = test::plain_rows(text, header.body, limit);

    // parse_export reads the same rows.
    const Report report = parse_export(text, limit);
    if (report.headers != header.headers || report.row_count() != plain.rows.size() ||
        report.unreadable_rows != plain.unreadable)
        std::abort();
    for (std::size_t i = 0; i < report.row_count(); ++i)
        if (report.row(i).texts() != plain.rows[i]) std::abort();

    // select_rows keeps what the plain steps keep.
    const auto timestamp = timestamp_index(header.headers);
    std::uint64_t markers = 0, matched = 0;
    Rows page;
    for (const auto& row : plain.rows) {
        const bool marker = timestamp && *timestamp < row.size() && trim(row[*timestamp]).empty();
        markers += marker ? 1 : 0;
        if (marker && drop_markers) continue;
        bool pass = true;
        for (const auto& filter : selection.filters) {
            bool found = false;
            if (filter.column) {
                found = *filter.column < row.size() &&
                        contains(row[*filter.column], std::string(filter.contains));
            } else {
                for (const auto& field : row)
                    found = found || contains(field, std::string(filter.contains));
            }
            pass = pass && found;
        }
        if (!pass) continue;
        if (matched >= skip && page.size() < take) page.push_back(row);
        ++matched;
    }
    const SelectedRows selected = *select_rows(text, header, selection);
    if (selected.markers != markers || selected.matched != matched ||
        selected.unreadable != plain.unreadable || selected.rows != page)
        std::abort();

    // The portable masks split the same rows, and both units make the same masks, from the start
    // and from inside the text.
    Rows split;
    std::uint64_t unreadable = 0;
    FieldEnds ends;
    if (limit > 0)
        split_rows(
            text, header.body, ends,
            [&](std::size_t line, std::size_t mark) {
                split.push_back(
                    RowView(text.data() + line, ends.data() + mark, ends.size() - mark).texts());
                return split.size() < limit;
            },
            [&](std::size_t) { ++unreadable; }, ScanUnit::Portable);
    if (split != plain.rows || unreadable != plain.unreadable) std::abort();
    for (const std::size_t from : {std::size_t{0}, header.body, text.size() / 2})
        if (scan_masks(text, from, ScanUnit::Fastest) != scan_masks(text, from, ScanUnit::Portable))
            std::abort();
    return 0;
}
