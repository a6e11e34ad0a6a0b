// Any bytes as an export that grows: the count that says it holds the rows asked for must read
// it as the parser does. Fed in two pieces it gives what it gives fed at once; its rows and
// records are the plain reading's; where it takes the file, the page is the one the parser gives
// the whole text whenever it took the file for its rows; and once the file is final, the last
// line counts too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plain_rows.hpp"
#include "report.hpp"

namespace {

using namespace zentho;

void check(bool holds) {
    if (!holds) std::abort();
}

bool same(const ExportCount& a, const ExportCount& b) {
    return a.rows() == b.rows() && a.records() == b.records() && a.complete() == b.complete() &&
           (!a.complete() || a.end() == b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint64_t wanted = data[0] % 16 + 1;
    const std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);
    const std::size_t cut = (data[1] | std::size_t{data[2]} << 8) % (text.size() + 1);

    ExportCount whole(wanted);
    whole.feed(text);
    ExportCount pieces(wanted);
    pieces.feed(std::string_view(text).substr(0, cut));
    pieces.feed(text);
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
    }

    ExportCount finished(wanted);
    finished.feed(std::string_view(text).substr(0, cut));
    finished.finish(text);
    const test::PlainCount final_count = test::plain_count(text, wanted, true);
    check(finished.complete() == final_count.taken.has_value());
    if (finished.complete())
        check(finished.end() == *final_count.taken);
    else
        check(finished.rows() == final_count.rows && finished.records() == final_count.records);
    return 0;
}
