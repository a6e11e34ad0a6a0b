// Any bytes as an export that grows: the count that says it holds the rows asked for must read
// it as the parser does. Fed in two pieces it gives what it gives fed at once; its rows and
// records are the plain reading's; where it takes the file, the page is the one the parser gives
// the whole text whenever it took the file for its rows; once the file is final, the last line
// counts too; and a selection made while the file is read in pieces keeps what the one-pass scan
// of the text as read keeps, which is what the report operations keep.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/report.hpp"
#include "plain_rows.hpp"

namespace {

using namespace zentho;

void check(bool holds) {
    if (!holds) std::abort();
}

// Feeds what the scan has not read of the file's first bytes, as a reader of the growing file does.
void feed(ExportScan& scan, std::string_view text) {
    check(scan.feed(text.substr(std::min<std::size_t>(scan.consumed(), text.size()))).has_value());
}
void finish(ExportScan& scan, std::string_view text) {
    check(
        scan.finish(text.substr(std::min<std::size_t>(scan.consumed(), text.size()))).has_value());
}

bool same(const ExportScan& a, const ExportScan& b) {
    return a.rows() == b.rows() && a.records() == b.records() && a.complete() == b.complete() &&
           (!a.complete() || a.end() == b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint64_t wanted = data[0] % 16 + 1;
    const std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);
    const std::size_t cut = (data[1] | std::size_t{data[2]} << 8) % (text.size() + 1);

    ExportScan whole(wanted);
    feed(whole, text);
    ExportScan pieces(wanted);
    feed(pieces, std::string_view(text).substr(0, cut));
    feed(pieces, text);
    check(same(whole, pieces));

    const test::PlainCount plain = test::plain_count(text, wanted);
    check(whole.complete() == plain.taken.has_value());
    if (whole.complete()) {
        check(whole.end() == *plain.taken);
        // Taken for its rows: the page is the whole text's, whatever follows.
        if (whole.rows() == wanted) {
            const std::size_t body = read_header(text).body;
            const std::string_view kept = std::string_view(text).substr(0, whole.end());
            const auto page = test::plain_rows(kept, body, wanted);
            check(page.rows == test::plain_rows(text, body, wanted).rows);
            check(page.rows.size() == wanted);
        }
    } else {
        check(whole.rows() == plain.rows && whole.records() == plain.records);
        check(whole.in_doubt() == plain.doubt);
    }

    // Final on silence alone: only its whole lines count, and a header cut short fails.
    ExportScan quiet(wanted);
    feed(quiet, std::string_view(text).substr(0, cut));
    const auto ended =
        quiet.finish(std::string_view(text).substr(std::min(quiet.consumed(), text.size())), false);
    if (ended)
        check(same(quiet, whole));
    else
        check(whole.rows() == 0 && whole.records() == 0);

    ExportScan finished(wanted);
    feed(finished, std::string_view(text).substr(0, cut));
    finish(finished, text);
    const test::PlainCount final_count = test::plain_count(text, wanted, true);
    check(finished.complete() == final_count.taken.has_value());
    if (finished.complete())
        check(finished.end() == *final_count.taken);
    else
        check(finished.rows() == final_count.rows && finished.records() == final_count.records);

    // The selection: data[1] picks a column filter (or none), whether markers go, and the skip;
    // data[0] the text looked for: ASCII ones short and long, with quotes that stand around
    // fields, and ones that only lowering finds.
    static constexpr const char* kNeedles[] = {
        "a", "", "\",=\"", "PrIvAtE wRiTe", "sixteen bytes or more", "k", "i\xcc\x87", "\xcf\x82",
    };
    const std::optional<std::size_t> column =
        (data[1] & 2) != 0 ? std::optional<std::size_t>(data[1] >> 6) : std::nullopt;
    const std::string_view needle =
        (data[1] & 4) != 0 ? kNeedles[(data[0] >> 4) % std::size(kNeedles)] : "";
    const RowSelection selection{
        .drop_markers = (data[1] & 1) != 0,
        .filters = {{column, needle}},
        .skip = static_cast<std::size_t>(data[1] >> 3 & 3),
        .take = 3,
    };
    ExportScan selecting(wanted, [&](const std::vector<std::string>&) { return selection; });
    feed(selecting, std::string_view(text).substr(0, cut));
    finish(selecting, text);
    const std::string_view as_read =
        std::string_view(text).substr(0, selecting.complete() ? selecting.end() : text.size());
    RowSelection limited = selection;
    limited.row_limit = wanted;
    const SelectedRows expected = *select_rows(as_read, read_header(as_read), limited);
    const SelectedRows got = selecting.take_selected();
    check(got.rows == expected.rows && got.matched == expected.matched &&
          got.markers == expected.markers && got.unreadable == expected.unreadable);
    check(selecting.headers() == read_header(as_read).headers);

    // The one-pass scan keeps what the report operations keep, which lower every field whole.
    Report report = parse_export(std::string(as_read), wanted);
    check(expected.markers == report.marker_count() &&
          expected.unreadable == report.unreadable_rows);
    if (selection.drop_markers) report = std::move(report).without_markers();
    report = std::move(report).filter_contains(needle, column);
    check(expected.matched == report.row_count());
    std::vector<std::vector<std::string>> page;
    for (std::size_t i = selection.skip; i < report.row_count() && page.size() < selection.take;
         ++i)
        page.push_back(report.row(i).texts());
    check(expected.rows == page);
    return 0;
}
