// The transactions subcommand's argument reader and summary line.
#include "cli/transactions.hpp"

#include <gtest/gtest.h>

namespace zentho::cli {
namespace {

// Checks two text helpers of the transactions subcommand by calling them directly: how a filter
// argument splits into a column name and the text to find, and how a page of rows is described in
// one line.
TEST(ParseFilter, NamesAColumnBeforeTheFirstEquals) {
    const struct {
        const char* arg;
        // When absent, the whole argument is the text to find, including an "=" that has no name
        // before it.
        std::optional<std::string> column;
        std::string contains;
    } cases[] = {
        {"Type=Private", "Type", "Private"},
        {"  Type \t= Private", "Type", " Private"},
        {"Private", std::nullopt, "Private"},
        {"=Private", std::nullopt, "=Private"},
        {" \xe3\x80\x80=x", std::nullopt, " \xe3\x80\x80=x"},  // only white space before "="
        {"a=b=c", "a", "b=c"},
        {"Type=", "Type", ""},
        {"", std::nullopt, ""},
        {"\xc3\x84rger=\xc3\xa4", "\xc3\x84rger", "\xc3\xa4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        const ColumnFilter filter = parse_filter(c.arg);
        EXPECT_EQ(filter.column, c.column);
        EXPECT_EQ(filter.contains, c.contains);
    }
}

TEST(PageSummary, FourWordings) {
    // The last row is offset plus rows shown minus one: 0 + 50 - 1 gives 49. The final flag
    // selects the wording with matched and scanned counts.
    EXPECT_EQ(page_summary(0, 50, 5000, 120, true), "rows 0-49 of 120 matched (5000 scanned)");
    EXPECT_EQ(page_summary(7, 0, 5000, 3, true), "no rows matched of 5000 scanned");
    EXPECT_EQ(page_summary(1000, 200, 1200, 1200, false), "rows 1000-1199 of 1200");
    EXPECT_EQ(page_summary(6000, 0, 5000, 5000, false), "no rows at offset 6000 of 5000");
    EXPECT_EQ(page_summary(4, 1, 5, 5, false), "rows 4-4 of 5");
}

}  // namespace
}  // namespace zentho::cli
