// Any bytes as an exported report: parsing and every report operation must hold up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const zentho::Report report = zentho::parse_export(text);

    std::size_t lines = 0;
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    if (report.row_count() + report.unreadable_rows > lines + 1) std::abort();

    // A readable row has a field; its fields together are no longer than the text.
    for (std::size_t i = 0; i < report.row_count(); ++i) {
        const zentho::RowView row = report.row(i);
        if (row.size() == 0) std::abort();
        std::size_t length = 0;
        for (std::size_t f = 0; f < row.size(); ++f) length += row[f].size();
        if (length > text.size()) std::abort();
    }

    const std::uint64_t markers = report.marker_count();
    const zentho::Report kept = report.without_markers();
    if (kept.row_count() + markers != report.row_count()) std::abort();

    // Filter by a needle taken from the input, in a column and in any.
    const std::string needle = text.substr(0, text.size() % 7);
    const auto any = report.filter_contains(needle, std::nullopt);
    if (any.row_count() > report.row_count()) std::abort();
    if (!report.headers.empty()) {
        const auto column = report.column(report.headers.back());
        if (!column) std::abort();
        (void)report.filter_contains(needle, column).row_count();
    }
    (void)report.timestamp_column();
    return 0;
}
