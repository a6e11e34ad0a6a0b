// Reading exported reports: lines, headers, rows, annotation rows and filters.
#include "report.hpp"

#include <gtest/gtest.h>

namespace zentho {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Copies a report into plain strings through row_count, row and texts, so a test can compare the
// whole table with one EXPECT_EQ and a wrong row length shows up as well as a wrong text.
Rows rows_of(const Report& report) {
    Rows rows;
    for (std::size_t i = 0; i < report.row_count(); ++i) rows.push_back(report.row(i).texts());
    return rows;
}

// Pins the field grammar: a field opens with =" and closes at a quote that is followed by a comma
// or the end of the line. So in ="a,b",="c" the first comma is text, because b and not a quote
// stands before it, while the second one separates. A line with one bad field is refused as a
// whole, and ="" gives one empty field, which differs from the empty list expected for a refused
// line.
TEST(ReportTest, ParseRowReadsTheEqualsQuoteForm) {
    using Fields = std::vector<std::string_view>;
    const struct {
        const char* line;
        Fields fields;  // empty: unreadable
    } cases[] = {
        {R"(="a",="b")", {"a", "b"}},
        {R"(="a",="b",)", {"a", "b"}},  // trailing comma accepted
        {R"(="")", {""}},
        {R"(=")", {""}},                   // no closing quote: runs to the end
        {R"(="a,b",="c")", {"a,b", "c"}},  // comma not after a quote stays in the text
        {R"(="say "hi" now")", {"say \"hi\" now"}},
        {R"(="x",y")", {}},  // after the comma the field must start with ="
        {R"(="cut",="rest")", {"cut", "rest"}},
        {R"(="a",b="c")", {}},
        {R"(="a", ="b")", {}},  // white space before a field
        {R"( ="a")", {}},
        {R"(a,b,c)", {}},
        {R"(=)", {}},
        {"", {}},
        {R"(="a"x)", {"a\"x"}},       // quote not before a comma or the end: kept
        {R"(="a",=)", {}},            // one character left over
        {R"(="a"")", {"a\""}},        // the last quote closes
        {R"(="a",="b)", {"a", "b"}},  // final field without closing quote
        {"=\"a\tb\",=\"\xc3\xa4\"", {"a\tb", "\xc3\xa4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_row(c.line), c.fields);
    }
}

// The first line that is not blank becomes the header, and the lines after it become rows. Header
// names are trimmed and a single trailing comma is dropped, so "Time, Type ," gives two names.
// Blank covers the ideographic space (e3 80 80) as well as ASCII white space.
TEST(ReportTest, ParseExportSplitsLinesAndHeaders) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> headers;
        Rows rows;
        std::uint64_t unreadable;
    } cases[] = {
        {"empty", "", {}, {}, 0},
        {"only blank lines", "\n  \r\n\t\n\xe3\x80\x80\n", {}, {}, 0},
        {"blank lines first, header ending in a comma",
         "\n \nTime, Type ,\n=\"1\",=\"Private\"\n",
         {"Time", "Type"},
         {{"1", "Private"}},
         0},
        {"header ending in two commas keeps one empty name", "A,B,,\n", {"A", "B", ""}, {}, 0},
        {"empty names inside stay", ",A,,B", {"", "A", "", "B"}, {}, 0},
        {"header with only blank lines after", "A,B,\n\n  \n", {"A", "B"}, {}, 0},
        {"quotes in the header mean nothing", "\"A\",=\"B\"\n", {"\"A\"", "=\"B\""}, {}, 0},
        {"CR LF",
         "A,B,\r\n=\"1\",=\"2\",\r\n=\"3\",=\"4\",\r\n",
         {"A", "B"},
         {{"1", "2"}, {"3", "4"}},
         0},
        {"last line without a line feed", "A\n=\"1\"\n=\"2\"", {"A"}, {{"1"}, {"2"}}, 0},
        {"blank lines among rows are skipped",
         "A\n=\"1\"\n\n \r\n=\"2\"\n",
         {"A"},
         {{"1"}, {"2"}},
         0},
        {"unreadable lines are counted", "A\n1,2\n=\"1\"\n =\"2\"\n=\"3\",=\n", {"A"}, {{"1"}}, 3},
        {"rows keep their own length",
         "A,B\n=\"1\"\n=\"1\",=\"2\",=\"3\"\n",
         {"A", "B"},
         {{"1"}, {"1", "2", "3"}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Report report = parse_export(c.text);
        EXPECT_EQ(report.headers, c.headers);
        EXPECT_EQ(rows_of(report), c.rows);
        // A line that cannot be read is counted here and leaves no row behind. In the "unreadable
        // lines are counted" case four lines follow the header: 1,2 and the one with a leading
        // space and the one ending in ,= are counted, which leaves one row and a count of 3.
        EXPECT_EQ(report.unreadable_rows, c.unreadable);
    }
    // CR LF and LF give the same report.
    const Report lf = parse_export("A,B,\n=\"1\",=\"2\",\n");
    const Report crlf = parse_export("A,B,\r\n=\"1\",=\"2\",\r\n");
    EXPECT_EQ(lf.headers, crlf.headers);
    EXPECT_EQ(rows_of(lf), rows_of(crlf));
}

TEST(ReportTest, ColumnsMatchIgnoringAsciiCaseOnly) {
    const Report report = parse_export("Timestamp (ps),TYPE,Ärger,Type\n");
    // Two headers match here, TYPE at 1 and Type at 3, and the lower index wins.
    EXPECT_EQ(report.column("type"), 1u);
    EXPECT_EQ(report.column("TyPe"), 1u);
    EXPECT_EQ(report.column("typ"), std::nullopt);
    EXPECT_EQ(report.column("\xc3\xa4rger"), std::nullopt);  // ä does not fold to Ä
    // The two bytes of the first letter match exactly and only RGER needs ASCII folding, so this
    // finds column 2 where the line above finds nothing.
    EXPECT_EQ(report.column("\xc3\x84RGER"), 2u);
    EXPECT_EQ(report.timestamp_column(), 0u);
    // The timestamp header is recognised by its beginning, whatever its case and whatever follows,
    // so a unit or a plural s does no harm. A space inside the word, as on the next line, breaks
    // the match.
    EXPECT_EQ(parse_export("Index,TIMESTAMPS\n").timestamp_column(), 1u);
    EXPECT_EQ(parse_export("Index,Time stamp\n").timestamp_column(), std::nullopt);
    // Full lower-casing: the Kelvin sign lowers to k.
    EXPECT_EQ(parse_export("TIMESTAMP\xe2\x84\xaa\n").timestamp_column(), 0u);
}

TEST(ReportTest, MarkersAreRowsWithABlankTimestamp) {
    const std::string body =
        "=\"100\",=\"Private\"\n=\"   \",=\"** Trigger\"\n=\"\",=\"** Capture Stopped\"\n"
        "=\"200\",=\"IBI\"\n";
    // Of the four rows, the second has a timestamp of three spaces and the third an empty one;
    // both count as blank, hence two markers.
    const Report with = parse_export("Timestamp,Type\n" + body);
    EXPECT_TRUE(with.is_marker(with.row(1)));
    EXPECT_FALSE(with.is_marker(with.row(0)));
    EXPECT_EQ(with.marker_count(), 2u);
    const Report kept = with.without_markers();
    EXPECT_EQ(rows_of(kept), (Rows{{"100", "Private"}, {"200", "IBI"}}));
    EXPECT_EQ(with.row_count(), 4u);  // the original is unchanged
    EXPECT_EQ(kept.headers, with.headers);

    // Time is not recognised as a timestamp column. Without such a column no row can be a marker,
    // so the same body keeps its four rows, blank cells included.
    const Report without = parse_export("Time,Type\n" + body);
    EXPECT_EQ(without.marker_count(), 0u);
    EXPECT_EQ(without.without_markers().row_count(), 4u);

    // A row too short to reach the timestamp column is not a marker.
    const Report late = parse_export("Type,Timestamp\n=\"** Note\"\n=\"x\",=\" \"\n");
    // This row has one field while the timestamp column has index 1. A missing cell must not be
    // treated as a blank one, or short rows would vanish from without_markers.
    EXPECT_FALSE(late.is_marker(late.row(0)));
    EXPECT_TRUE(late.is_marker(late.row(1)));
}

TEST(ReportTest, FiltersMatchUnicodeLowerCaseSubstrings) {
    const Report report = parse_export(
        "Timestamp,Type,Data\n"
        "=\"1\",=\"Private Write\",=\"0x1A\"\n"
        "=\"2\",=\"Broadcast CCC\",=\"\xc3\x84PFEL\"\n"
        "=\"3\"\n"
        "=\"4\",=\"IBI\",=\"\xc4\xb0stanbul\"\n");
    // Identifies rows by their first field, which needs at least one field in each row; the row
    // "3" has exactly one.
    const auto ids = [](const Report& r) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < r.row_count(); ++i) out.emplace_back(r.row(i)[0]);
        return out;
    };
    using Ids = std::vector<std::string>;
    EXPECT_EQ(ids(report.filter_contains("VATE W", 1)), Ids{"1"});
    EXPECT_EQ(ids(report.filter_contains("\xc3\xa4pf", 2)), Ids{"2"});  // ä matches Ä
    EXPECT_EQ(ids(report.filter_contains("\xc3\x84pF", std::nullopt)), Ids{"2"});
    EXPECT_EQ(ids(report.filter_contains("i\xcc\x87stan", 2)), Ids{"4"});  // İ lowers to i + dot
    EXPECT_EQ(ids(report.filter_contains("c", std::nullopt)), (Ids{"2"}));
    EXPECT_EQ(ids(report.filter_contains("x1a", std::nullopt)), Ids{"1"});
    // An empty search text is found in any cell, but the cell has to exist: row 3 ends after its
    // timestamp and drops out for column 1. With no column given, on the next line, it stays.
    EXPECT_EQ(ids(report.filter_contains("", 1)), (Ids{"1", "2", "4"}));  // rows with the column
    EXPECT_EQ(ids(report.filter_contains("", std::nullopt)), (Ids{"1", "2", "3", "4"}));
    // No row reaches column 7, so the result is empty and not an error.
    EXPECT_EQ(ids(report.filter_contains("1", 7)), Ids{});
    EXPECT_EQ(report.row_count(), 4u);
    // The first filter keeps rows 1 and 4, the second only row 1. The report between them is a
    // temporary that is gone after this statement, so the result must not point into it.
    const Report two = report.filter_contains("i", 1).filter_contains("0X", 2);
    EXPECT_EQ(ids(two), Ids{"1"});
    EXPECT_EQ(two.headers, report.headers);
}

}  // namespace
}  // namespace zentho
