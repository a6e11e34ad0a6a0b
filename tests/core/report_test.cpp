// Reading exported reports: lines, headers, rows, annotation rows and filters.
#include "core/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "core/scan.hpp"
#include "core/text.hpp"
#include "plain_rows.hpp"

// Counts allocations while a test watches, to show what parsing reserves and that a scan spends
// nothing on the rows it drops.
namespace {
std::atomic<bool> watching{false};
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> largest{0};
}  // namespace

// Not inlined, so the compiler never pairs the malloc inside with a delete outside.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (watching.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
        std::size_t seen = largest.load(std::memory_order_relaxed);
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
// The form temporary buffers (std::stable_sort's) take, which the deletes above free.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace zentho {
namespace {

// What the allocations of `run` came to: their number and the largest.
template <typename F>
std::pair<std::size_t, std::size_t> allocations_of(F&& run) {
    allocations = 0;
    largest = 0;
    watching = true;
    run();
    watching = false;
    return {allocations.load(), largest.load()};
}

using Rows = std::vector<std::vector<std::string>>;

Rows rows_of(const Report& report) {
    Rows rows;
    for (std::size_t i = 0; i < report.row_count(); ++i) rows.push_back(report.row(i).texts());
    return rows;
}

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
        // As Windows programs often start a CSV file; only before the first line.
        {"a byte-order mark is not part of the header",
         "\xef\xbb\xbfTimestamp,Type\n=\"\",=\"** Trigger\"\n",
         {"Timestamp", "Type"},
         {{"", "** Trigger"}},
         0},
        {"a byte-order mark before blank lines", "\xef\xbb\xbf\r\nA\n", {"A"}, {}, 0},
        {"a byte-order mark later is text", "A\n\xef\xbb\xbf=\"1\"\n", {"A"}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Report report = parse_export(c.text);
        EXPECT_EQ(report.headers, c.headers);
        EXPECT_EQ(rows_of(report), c.rows);
        EXPECT_EQ(report.unreadable_rows, c.unreadable);
    }
    // Without the mark the annotation row's timestamp column is found again.
    EXPECT_EQ(parse_export("\xef\xbb\xbfTimestamp,Type\n=\"\",=\"** Trigger\"\n").marker_count(),
              1u);
    // CR LF and LF give the same report.
    const Report lf = parse_export("A,B,\n=\"1\",=\"2\",\n");
    const Report crlf = parse_export("A,B,\r\n=\"1\",=\"2\",\r\n");
    EXPECT_EQ(lf.headers, crlf.headers);
    EXPECT_EQ(rows_of(lf), rows_of(crlf));
}

TEST(ReportTest, ColumnsMatchIgnoringAsciiCaseOnly) {
    const Report report = parse_export("Timestamp (ps),TYPE,Ärger,Type\n");
    EXPECT_EQ(report.column("type"), 1u);
    EXPECT_EQ(report.column("TyPe"), 1u);
    EXPECT_EQ(report.column("typ"), std::nullopt);
    EXPECT_EQ(report.column("\xc3\xa4rger"), std::nullopt);  // ä does not fold to Ä
    EXPECT_EQ(report.column("\xc3\x84RGER"), 2u);
    EXPECT_EQ(report.timestamp_column(), 0u);
    EXPECT_EQ(parse_export("Index,TIMESTAMPS\n").timestamp_column(), 1u);
    EXPECT_EQ(parse_export("Index,Time stamp\n").timestamp_column(), std::nullopt);
    // Full lower-casing: the Kelvin sign lowers to k.
    EXPECT_EQ(parse_export("TIMESTAMP\xe2\x84\xaa\n").timestamp_column(), 0u);
}

TEST(ReportTest, MarkersAreRowsWithABlankTimestamp) {
    const std::string body =
        "=\"100\",=\"Private\"\n=\"   \",=\"** Trigger\"\n=\"\",=\"** Capture Stopped\"\n"
        "=\"200\",=\"IBI\"\n";
    const Report with = parse_export("Timestamp,Type\n" + body);
    EXPECT_TRUE(with.is_marker(with.row(1)));
    EXPECT_FALSE(with.is_marker(with.row(0)));
    EXPECT_EQ(with.marker_count(), 2u);
    const Report kept = with.without_markers();
    EXPECT_EQ(rows_of(kept), (Rows{{"100", "Private"}, {"200", "IBI"}}));
    EXPECT_EQ(with.row_count(), 4u);  // the original is unchanged
    EXPECT_EQ(kept.headers, with.headers);

    const Report without = parse_export("Time,Type\n" + body);
    EXPECT_EQ(without.marker_count(), 0u);
    EXPECT_EQ(without.without_markers().row_count(), 4u);

    // A row too short to reach the timestamp column is not a marker.
    const Report late = parse_export("Type,Timestamp\n=\"** Note\"\n=\"x\",=\" \"\n");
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
    EXPECT_EQ(ids(report.filter_contains("", 1)), (Ids{"1", "2", "4"}));  // rows with the column
    EXPECT_EQ(ids(report.filter_contains("", std::nullopt)), (Ids{"1", "2", "3", "4"}));
    EXPECT_EQ(ids(report.filter_contains("1", 7)), Ids{});
    EXPECT_EQ(report.row_count(), 4u);
    const Report two = report.filter_contains("i", 1).filter_contains("0X", 2);
    EXPECT_EQ(ids(two), Ids{"1"});
    EXPECT_EQ(two.headers, report.headers);
}

TEST(ReportTest, ReservesNoMoreThanTheBytesCanHold) {
    // Many columns over many empty lines: reserving a field per column for every line would ask
    // for gigabytes.
    std::string bomb;
    for (int i = 0; i < 40000; ++i) bomb += "c,";
    bomb += std::string(80000, '\n');
    Report report;
    const auto [count, most] = allocations_of([&] { report = parse_export(bomb); });
    EXPECT_EQ(report.headers.size(), 40000u);
    EXPECT_EQ(report.row_count(), 0u);
    // A name costs a string object (32 bytes) per comma; the tables cost less than that.
    EXPECT_LE(most, 32 * bomb.size());

    // The same header over rows that each hold one short field.
    std::string rows = bomb.substr(0, 80000) + "\n";
    for (int i = 0; i < 20000; ++i) rows += "=\"\"\n";
    const auto [rows_count, rows_most] = allocations_of([&] { report = parse_export(rows); });
    EXPECT_EQ(report.row_count(), 20000u);
    EXPECT_LE(rows_most, 32 * rows.size());
}

TEST(ReportTest, StopsAtTheRowLimit) {
    const std::string text = "A\n=\"1\"\nx\n=\"2\"\n=\"3\"\ny\n=\"4\"\n";
    const struct {
        std::size_t limit;
        std::size_t rows;
        std::uint64_t unreadable;  // only lines before the last row read count
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 2, 1}, {3, 3, 1}, {4, 4, 2}, {99, 4, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const Report report = parse_export(text, c.limit);
        EXPECT_EQ(report.row_count(), c.rows);
        EXPECT_EQ(report.unreadable_rows, c.unreadable);
        const SelectedRows selected = *select_rows(text, read_header(text),
                                                   {.row_limit = c.limit,
                                                    .drop_markers = false,
                                                    .filters = {},
                                                    .skip = 0,
                                                    .take = SIZE_MAX});
        EXPECT_EQ(selected.matched, c.rows);
        EXPECT_EQ(selected.unreadable, c.unreadable);
    }

    // A file far longer than asked for costs no more than the rows asked for.
    std::string longer = "A\n";
    for (int i = 0; i < 1000; ++i) longer += "=\"" + std::to_string(i) + "\"\n";
    const auto few = allocations_of([&] { (void)parse_export(longer.substr(0, 50), 10); });
    const auto many = allocations_of([&] { (void)parse_export(longer, 10); });
    EXPECT_LE(many.second, few.second + longer.size());  // the text itself, and no more
}

// The masks themselves, bit i under byte i as in scan.hpp's example (its first case), from both
// units: which quotes end fields, which send a line to the careful reading.
TEST(ReportTest, StructuralScanMarksFieldEnds) {
    const struct {
        const char* text;
        const char* fields;
        const char* odd;
        const char* lines;
    } cases[] = {
        {"=\"12\",=\"Wr\",\r\n=\"3\",=\"\"\n=\"4\",,\n", "____1_____1______1___1________",
         "__________________________1___", "_____________1________1______1"},
        // A first field's opening quote before ,=" looks like a field's end; the splitter drops it.
        {"=\",=\"b\",\n", "_1____1__", "_________", "________1"},
        // The next field's opening quote closes it at once, so cannot be its end.
        {"=\"a\",=\",\n", "___1__1__", "___1_____", "________1"},
        {"=\"a\",=\"\r\n", "___1__1__", "___1_____", "________1"},
        // A carriage return with no line feed ends no line.
        {"=\"a\",\rx\n", "________", "___1____", "_______1"},
        {"=\"a\",\r\r\n", "________", "___1____", "_______1"},
    };
    const auto bits = [](const std::vector<BlockMasks>& masks, std::uint64_t BlockMasks::*mask,
                         std::size_t size) {
        std::string shown;
        for (std::size_t i = 0; i < size; ++i)
            shown += (masks[i / 64].*mask >> (i % 64)) & 1 ? '1' : '_';
        return shown;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string_view text = c.text;
        for (const ScanUnit unit : {ScanUnit::Fastest, ScanUnit::Portable}) {
            const auto masks = scan_masks(text, 0, unit);
            EXPECT_EQ(bits(masks, &BlockMasks::fields, text.size()), c.fields);
            EXPECT_EQ(bits(masks, &BlockMasks::odd, text.size()), c.odd);
            EXPECT_EQ(bits(masks, &BlockMasks::lines, text.size()), c.lines);
        }
    }
}

// Lines cut at every offset around the scan's 64-byte blocks and four-kilobyte windows read the
// same as the plain reading of each line, whichever unit makes the masks. The pieces make plain
// rows, with and without a trailing comma, and every kind of line that needs the careful reading.
TEST(ReportTest, StructuralScanAgreesWithParseRowAcrossBlocks) {
    const std::string pieces[] = {
        "=\"a\",",     "=\"\",",      "=\"x,y\",", "=\"q\"q\",", "=\"\"\"",    "=\"open",
        "\r\n",        "\n",          " ",         "=\",\"\",",  "=\"\r\",",   "=\"\xc3\xa4\",",
        "=\",=\"b\",", "=\"c\",\r\n", "\",=\"",    "=\"d\"\r\n", "=\"\"\n",    "=\"e\",=\"\",\n",
        "\",\n",       "\",\r\n",     ",,\n",      ",\r",        "=\"f,\",\n", "=\"g\"\",\r\n"};
    const auto check = [&](const std::string& part) {
        const test::PlainRows plain = test::plain_rows(part, 2);
        const Report report = parse_export(part);
        EXPECT_EQ(rows_of(report), plain.rows);
        EXPECT_EQ(report.unreadable_rows, plain.unreadable);

        for (const ScanUnit unit : {ScanUnit::Fastest, ScanUnit::Portable}) {
            Rows split;
            std::uint64_t unread = 0;
            FieldEnds ends;
            split_rows(
                part, 2, ends,
                [&](std::size_t line, std::size_t mark) {
                    const RowView row(part.data() + line, ends.data() + mark, ends.size() - mark);
                    split.push_back(row.texts());
                    return true;
                },
                [&](std::size_t) { ++unread; }, unit);
            EXPECT_EQ(split, plain.rows);
            EXPECT_EQ(unread, plain.unreadable);
            // The same rows seen where they lie, the careful ones' room left empty.
            Rows seen;
            FieldEnds room;
            split_row_views(
                part, 2, room,
                [&](std::size_t start, const std::uint32_t* at, std::size_t count,
                    std::uint32_t first) {
                    seen.push_back(RowView(part.data() + start, at, count, first).texts());
                    return true;
                },
                [](std::size_t) {}, unit);
            EXPECT_EQ(seen, plain.rows);
            EXPECT_EQ(room.size(), 0u);
        }
        // Both units make the same masks.
        for (const std::size_t from : {std::size_t{0}, std::size_t{2}, std::size_t{63}})
            EXPECT_EQ(scan_masks(part, from, ScanUnit::Fastest),
                      scan_masks(part, from, ScanUnit::Portable));
    };
    // Lines at every offset of two blocks and around the first window's end, ended by LF and by
    // CR LF, each followed by a row with a trailing comma: lines whose first quote could close a
    // field, after one read carefully; rows that end in a comma; and lines that only look so.
    const char* const lines[] = {"=\",=\"b\",=\"c\"", "=\"",        "=\",x\"",
                                 "=\"a\",=\"b\",",    "=\"a\",",    "=\"\",",
                                 "=\"a\"\",",         "=\"a,\",",   "=\"a\",=\"b,\"",
                                 "=\"a\",=\"b,\",",   "=\",",       "=\"a\",=\",",
                                 "=\"a\",,",          "=\"a\",\rx", "=\"a\",\r\r",
                                 "=\"a\",=\"\",",     "=\"a\",\"",  "=\"a\",x"};
    for (std::size_t pad = 0; pad < 4120; pad = pad == 130 ? 4030 : pad + 1)
        for (const char* line : lines)
            for (const char* end : {"\n", "\r\n"})
                check("H\n" + std::string(pad, 'x') + "\n" + line + end + "=\"d\",\n");
    // Rows of as many fields as the row before and of other counts, the last few fewer than the
    // row before them still has.
    const auto row_of = [](int fields) {
        std::string row;
        for (int i = 0; i < fields; ++i) row += (i ? ",=\"" : "=\"") + std::to_string(i) + "\"";
        return row + "\r\n";
    };
    std::string counts = "H\n";
    for (const int fields : {3, 3, 1, 5, 5, 5, 2, 2, 20, 1}) counts += row_of(fields);
    check(counts);
    check(counts + row_of(2));
    // Rows longer than a window, one of them a window and a byte: read carefully, the same.
    for (const std::size_t length : {4000, 4094, 4095, 4096, 5000, 9000})
        check("H\n=\"" + std::string(length, 'a') + "\",=\"b\",\r\n=\"c\"\n=\"" +
              std::string(length, 'd') + "\"\n=\"e\",\n");
    for (std::uint64_t seed = 1; seed <= 16; ++seed) {
        for (const std::size_t cut : {20000, 1023, 1024, 1025, 4097, 4100, 4102, 8195}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", cut " << cut);
            std::uint64_t state = seed;
            std::string part = "H\n";
            while (part.size() < cut) {
                state = state * 6364136223846793005u + 1442695040888963407u;
                part += pieces[(state >> 33) % std::size(pieces)];
            }
            part.resize(cut);
            check(part);
        }
    }
}

// A block's masks look at up to five bytes past it: the next block's inside a kernel call, the
// text's or a copy's zeros after a call's last block. Both units agree on any bytes, however
// many blocks a call makes: the pieces of the format at every offset around a block's end, with
// the text ending at each of their bytes, and random texts of the bytes the masks look at.
TEST(ReportTest, ScanUnitsMakeTheSameMasks) {
    const auto check = [](std::string_view text) {
        for (const std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{63}})
            for (const std::size_t per_call : {1, 2, 3, 64})
                ASSERT_EQ(scan_masks(text, from, ScanUnit::Fastest, per_call),
                          scan_masks(text, from, ScanUnit::Portable, per_call))
                    << "from " << from << ", " << per_call << " blocks a call";
    };
    const char* const pieces[] = {"\",=\"",    "\",=\",",  "\",=\"\r\n", "\",=\"\n", "\",\r\n",
                                  "\",\n",     "\"\r\n",   "\"\n",       "\",\r\r",  "\",,",
                                  "\",=\"x\"", "\r\n\r\n", "\"\"\",",    "\",=="};
    for (const char* piece : pieces) {
        SCOPED_TRACE(testing::Message() << "piece " << testing::PrintToString(piece));
        const std::string_view token = piece;
        for (std::size_t at = 52; at < 140; ++at) {
            std::string text(200, 'x');
            text.replace(at, token.size(), token);
            for (std::size_t end = at; end <= at + token.size() + 6; ++end)
                check(std::string_view(text).substr(0, end));
            check(text);
        }
    }
    const char alphabet[] = {'"', ',', '=', '\n', '\r', 'a', '\0', '\xff'};
    std::uint64_t state = 7;
    for (int round = 0; round < 300; ++round) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const std::size_t size = round < 290 ? (state >> 40) % 400 : 4096 + (state >> 40) % 300;
        std::string text;
        while (text.size() < size) {
            state = state * 6364136223846793005u + 1442695040888963407u;
            // Mostly the format's own bytes, so their runs of two to six come often.
            text += alphabet[(state >> 33) % ((state >> 60) < 12 ? 5 : std::size(alphabet))];
        }
        SCOPED_TRACE(testing::Message() << "round " << round);
        check(text);
    }
}

TEST(ReportTest, SelectRowsAnswersAsTheReportOperationsDo) {
    const std::string text =
        "Timestamp,Type,Data\n"
        "=\"1\",=\"Private Write\",=\"0x1A\"\n"
        "=\" \",=\"** Trigger\"\n"
        "=\"2\",=\"Broadcast CCC\",=\"\xc3\x84PFEL\"\n"
        "bad line\n"
        "=\"3\"\n"
        "=\"4\",=\"IBI\",=\"\xc4\xb0stanbul \xe2\x84\xaa\"\n"
        "=\"\",=\"** Capture Stopped\",=\"note\"\n"
        "=\"6\",=\"Private Write to Broadcast CCC\",=\"0x1c\"\n"
        "=\"7\",=\"PR\xc4\xb0VATE\",=\"\xe2\x84\xaa\"\n"
        "=\"5\",=\"private read\",=\"0x1b\"\n";
    using Filter = RowSelection::Filter;
    const struct {
        const char* name;
        RowSelection selection;
    } cases[] = {
        {"everything", {}},
        {"markers dropped", {.drop_markers = true}},
        {"one column", {.filters = {Filter{1, "PRIVATE"}}}},
        {"any column, not ASCII", {.filters = {Filter{std::nullopt, "\xc3\xa4pf"}}}},
        {"a field that lowers to ASCII", {.filters = {Filter{2, "k"}}}},
        {"i with a dot", {.filters = {Filter{2, "i\xcc\x87stan"}}}},
        {"empty text keeps the rows with the column", {.filters = {Filter{2, ""}}}},
        {"a column no row reaches", {.filters = {Filter{7, ""}}}},
        {"two filters", {.filters = {Filter{1, "i"}, Filter{2, "0X"}}}},
        {"three filters", {.filters = {Filter{1, "r"}, Filter{2, "0X1"}, Filter{0, "6"}}}},
        {"four filters",
         {.filters = {Filter{1, "r"}, Filter{2, "0X1"}, Filter{0, "6"}, Filter{1, "e"}}}},
        {"found beside bytes not ASCII", {.filters = {Filter{2, "pfel"}}}},
        {"a column and any field", {.filters = {Filter{std::nullopt, "0x"}, Filter{1, "r"}}}},
        {"past a field's first sixteen bytes", {.filters = {Filter{1, "ccc"}}}},
        {"not past a field's end", {.filters = {Filter{1, "write\",=\"0x"}}}},
        {"capital i with a dot", {.filters = {Filter{1, "pri\xcc\x87vate"}}}},
        {"a field at the text's end", {.filters = {Filter{2, "0X1B"}}}},
        {"page of the rest", {.drop_markers = true, .skip = 1, .take = 2}},
        {"limited", {.row_limit = 3, .filters = {Filter{std::nullopt, "*"}}}},
        {"skip past the end", {.skip = 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RowSelection& s = c.selection;
        Report plain = parse_export(text, s.row_limit);
        const std::uint64_t markers = plain.marker_count();
        if (s.drop_markers) plain = std::move(plain).without_markers();
        for (const auto& filter : s.filters)
            plain = std::move(plain).filter_contains(filter.contains, filter.column);
        Rows page;
        for (std::size_t i = s.skip; i < plain.row_count() && page.size() < s.take; ++i)
            page.push_back(plain.row(i).texts());

        const SelectedRows selected = *select_rows(text, read_header(text), s);
        EXPECT_EQ(selected.markers, markers);
        EXPECT_EQ(selected.matched, plain.row_count());
        EXPECT_EQ(selected.unreadable, plain.unreadable_rows);
        EXPECT_EQ(selected.rows, page);
    }
}

TEST(ReportTest, SelectRowsSpendsNothingOnDroppedRows) {
    const auto export_of = [](int rows) {
        std::string text = "Timestamp,Type\n";
        for (int i = 0; i < rows; ++i)
            text +=
                "=\"" + std::to_string(i) + "\",=\"" + (i % 2 ? "\xc3\x84rger" : "Read") + "\"\n";
        return text;
    };
    const std::string small = export_of(100), large = export_of(10000);
    const RowSelection none{.row_limit = SIZE_MAX,
                            .drop_markers = true,
                            .filters = {{std::nullopt, "\xc3\xa4rgerx"}, {1, "write"}},
                            .skip = 0,
                            .take = SIZE_MAX};
    const auto count = [&](const std::string& text) {
        const ExportHeader header = read_header(text);
        return allocations_of([&] { (void)select_rows(text, header, none); }).first;
    };
    EXPECT_EQ(count(large), count(small));
}

// Grouping counts the rows that pass by their values, in the order of their first rows, with the
// first and last timestamps that read as numbers: what grouping the filtered report gives.
TEST(ReportTest, SelectRowsGroupsWhatPasses) {
    const std::string text =
        "Timestamp(s),Type,Address,Data,\r\n"
        "=\"-1.5e-3\",=\"Private\",=\"0x08\",=\"\xc3\x84\",\r\n"
        "=\"\",=\"** Trigger\",\r\n"
        "=\"0\",=\"IBI\",=\"0x09\",=\"x\",\r\n"
        "=\"n/a\",=\"Private\",=\"0x08\",=\"y\",\r\n"
        "=\"+2.25\",=\"Private\",=\"0x09\",\r\n"
        "bad line\r\n"
        "=\"3.\",=\"IBI\",=\"0x09\",=\"\xc3\x84\",\r\n"
        "=\"4\",=\"Private\"\r\n"
        "=\".5e1\",=\"Private\",=\"0x08\",=\"\xc3\xa4\",\r\n"
        // Bytes from 0x80 on within sixteen of a timestamp's start, where the digits are tested.
        "=\"6\",=\"\xc2\xa0\xc2\xaf\",=\"\x80\",\r\n";
    using Filter = RowSelection::Filter;
    const struct {
        const char* name;
        RowSelection selection;
    } cases[] = {
        {"one column", {.group_by = {1}}},
        {"two columns, markers dropped", {.drop_markers = true, .group_by = {1, 2}}},
        {"filtered, by a column some rows lack", {.filters = {Filter{1, "priv"}}, .group_by = {3}}},
        {"the same column twice", {.group_by = {2, 2}}},
        {"a column no row reaches", {.group_by = {9}}},
        {"limited", {.row_limit = 4, .group_by = {1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RowSelection& s = c.selection;
        Report plain = parse_export(text, s.row_limit);
        if (s.drop_markers) plain = std::move(plain).without_markers();
        for (const auto& filter : s.filters)
            plain = std::move(plain).filter_contains(filter.contains, filter.column);
        std::vector<RowGroup> groups;
        std::string first, last;
        for (std::size_t i = 0; i < plain.row_count(); ++i) {
            const RowView row = plain.row(i);
            std::vector<std::string> values;
            for (const std::size_t column : s.group_by)
                values.emplace_back(column < row.size() ? row[column] : "");
            auto group = std::ranges::find(groups, values, &RowGroup::values);
            if (group == groups.end()) group = groups.insert(groups.end(), {values, 0, i, "", ""});
            ++group->count;
            if (const std::string_view t = row[0]; reads_as_number(t)) {
                if (group->first_timestamp.empty()) group->first_timestamp = t;
                group->last_timestamp = t;
                if (first.empty()) first = t;
                last = t;
            }
        }
        const SelectedRows selected = *select_rows(text, read_header(text), s);
        EXPECT_TRUE(selected.rows.empty());
        EXPECT_EQ(selected.matched, plain.row_count());
        ASSERT_EQ(selected.groups.size(), groups.size());
        for (std::size_t i = 0; i < groups.size(); ++i) {
            EXPECT_EQ(selected.groups[i].values, groups[i].values) << i;
            EXPECT_EQ(selected.groups[i].count, groups[i].count) << i;
            EXPECT_EQ(selected.groups[i].first_row, groups[i].first_row) << i;
            EXPECT_EQ(selected.groups[i].first_timestamp, groups[i].first_timestamp) << i;
            EXPECT_EQ(selected.groups[i].last_timestamp, groups[i].last_timestamp) << i;
        }
        EXPECT_EQ(selected.first_timestamp, first);
        EXPECT_EQ(selected.last_timestamp, last);
    }
    // The first group: "Private" from -1.5e-3 to .5e1, its row "n/a" not read as a number.
    const SelectedRows by_type = *select_rows(text, read_header(text), {.group_by = {1}});
    ASSERT_FALSE(by_type.groups.empty());
    EXPECT_EQ(by_type.groups[0].count, 5u);
    EXPECT_EQ(by_type.groups[0].first_timestamp, "-1.5e-3");
    EXPECT_EQ(by_type.groups[0].last_timestamp, ".5e1");
    EXPECT_EQ(by_type.groups[1].first_row, 1u);  // the trigger row, blank timestamp
    EXPECT_EQ(by_type.groups[1].first_timestamp, "");

    // Without a timestamp column, no group has timestamps; the Index column is not one.
    const std::string untimed =
        "Index,Type\n=\"0\",=\"IBI\"\n=\"1\",=\"\xc3\x84\"\n=\"2\",=\"IBI\"\n";
    const SelectedRows counted = *select_rows(untimed, read_header(untimed), {.group_by = {1}});
    ASSERT_EQ(counted.groups.size(), 2u);
    EXPECT_EQ(counted.groups[0].values, std::vector<std::string>{"IBI"});
    EXPECT_EQ(counted.groups[0].count, 2u);
    EXPECT_EQ(counted.groups[1].values, std::vector<std::string>{"\xc3\x84"});
    for (const RowGroup& group : counted.groups) {
        EXPECT_EQ(group.first_timestamp, "");
        EXPECT_EQ(group.last_timestamp, "");
    }
    EXPECT_EQ(counted.first_timestamp, "");

    // Only a new group allocates.
    const auto export_of = [](int rows) {
        std::string out = "Timestamp,Type\n";
        for (int i = 0; i < rows; ++i)
            out += "=\"" + std::to_string(i) + "\",=\"" + (i % 3 ? "Read" : "Write") + "\"\n";
        return out;
    };
    const std::string small = export_of(100), large = export_of(10000);
    const auto allocations = [&](const std::string& export_text) {
        const ExportHeader header = read_header(export_text);
        return allocations_of([&] { (void)select_rows(export_text, header, {.group_by = {1}}); })
            .first;
    };
    EXPECT_EQ(allocations(large), allocations(small));
}

// Groups take at most the memory the selection gives them: the group that does not fit ends the
// scan with TooManyGroups, counting those that fit; long values and timestamps count too.
TEST(ReportTest, GroupsStopAtTheirMemory) {
    std::string text = "Timestamp,Type\n";
    for (int i = 0; i < 1000; ++i)
        text += "=\"" + std::to_string(i) + "\",=\"" + std::to_string(i % 100) + "\"\n";
    const std::string long_values = "Timestamp,Type\n=\"1\",=\"" + std::string(4000, 'a') +
                                    "\"\n=\"2\",=\"" + std::string(4000, 'b') + "\"\n";
    const std::string long_stamps = "Timestamp,Type\n=\"" + std::string(3000, '1') +
                                    "\",=\"a\"\n=\"" + std::string(3000, '2') + "\",=\"b\"\n";
    const struct {
        const char* name;
        const std::string& text;
        std::size_t memory;
        std::optional<std::uint64_t> refused_after;  // groups counted, when refused
    } cases[] = {
        {"a hundred groups in room for them", text, 1 << 20, std::nullopt},
        {"a hundred groups in room for a few", text, 8 << 10, 10},
        {"none fits", text, 100, 0},
        {"long values", long_values, 20 << 10, 1},
        {"long timestamps", long_stamps, 5 << 10, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto selected =
            select_rows(c.text, read_header(c.text), {.group_by = {1}, .group_memory = c.memory});
        if (!c.refused_after) {
            ASSERT_TRUE(selected);
            EXPECT_EQ(selected->groups.size(), 100u);
            continue;
        }
        ASSERT_FALSE(selected);
        const auto* refused = selected.error().as<Error::TooManyGroups>();
        ASSERT_TRUE(refused) << selected.error().message();
        EXPECT_EQ(refused->groups, *c.refused_after);
        EXPECT_EQ(refused->limit_bytes, c.memory);
    }
}

// A summary of an export read as it grows, each piece in memory of its own that is overwritten
// once read, as a reader's window is reused: the same groups and timestamps as the whole text.
TEST(ReportTest, ExportScanGroupsWhatItReadsInPieces) {
    std::string text = "Timestamp,Type,Address\r\n";
    const char* const types[] = {"Private", "IBI", "Broadcast CCC"};
    for (int i = 0; i < 300; ++i)
        text += "=\"" + (i % 7 == 3 ? std::string("n/a") : std::to_string(1000 + 37 * i)) +
                "\",=\"" + types[i * 5 % 3] + "\",=\"0x" + std::to_string(i % 4) + "\"\r\n";
    const RowSelection selection{.group_by = {1, 2}};
    for (const std::size_t step : {1, 37, 500, 4096}) {
        SCOPED_TRACE(step);
        ExportScan scan(300, [&](const std::vector<std::string>&) { return selection; });
        std::string window;
        for (std::size_t end = step; !scan.complete(); end += step) {
            window.assign(text, scan.consumed(), std::min(end, text.size()) - scan.consumed());
            const bool last = end >= text.size();
            ASSERT_TRUE(last ? scan.finish(window) : scan.feed(window));
            window.assign(window.size(), 'x');
            if (last) break;
        }
        const SelectedRows whole = *select_rows(text, read_header(text), selection);
        const SelectedRows got = scan.take_selected();
        ASSERT_EQ(got.groups.size(), whole.groups.size());
        for (std::size_t i = 0; i < whole.groups.size(); ++i) {
            EXPECT_EQ(got.groups[i].values, whole.groups[i].values) << i;
            EXPECT_EQ(got.groups[i].count, whole.groups[i].count) << i;
            EXPECT_EQ(got.groups[i].first_timestamp, whole.groups[i].first_timestamp) << i;
            EXPECT_EQ(got.groups[i].last_timestamp, whole.groups[i].last_timestamp) << i;
        }
        EXPECT_EQ(got.first_timestamp, whole.first_timestamp);
        EXPECT_EQ(got.last_timestamp, whole.last_timestamp);
        EXPECT_EQ(got.matched, 300u);
    }
}

// A line longer than the longest kept is let go as it is read, a window at a time, each byte
// searched once: the reader's memory stays that of a window, and the line counts as one
// unreadable line, a record when it starts as a row does; the rows around it are read.
TEST(ReportTest, ExportScanPassesALineTooLongToKeep) {
    const std::string head = "Timestamp,Type,\r\n=\"1\",=\"IBI\"\r\n";
    const std::string tail = "=\"3\",=\"IBI\"\r\n";
    const std::size_t long_size = ExportScan::kLongestLine + 3 * (1u << 20) + 5;
    for (const bool row_start : {true, false}) {
        SCOPED_TRACE(row_start);
        std::string text = head + (row_start ? "=\"2\",=\"" : "xx");
        text.append(long_size, 'a');
        text += "\xc3\xa9\"\r\n" + tail;
        const RowSelection selection{.filters = {{1, "ibi"}}};
        ExportScan scan(3, [&](const std::vector<std::string>&) { return selection; });
        std::string window;
        std::size_t most = 0;
        for (std::size_t end = 0; end < text.size();) {
            end = std::min(text.size(), end + (1u << 20));
            window.assign(text, scan.consumed(), end - scan.consumed());
            most = std::max(most, window.size());
            ASSERT_TRUE(end == text.size() ? scan.finish(window) : scan.feed(window));
        }
        EXPECT_LE(most, ExportScan::kLongestLine + 2 * (1u << 20));
        EXPECT_EQ(scan.rows(), 2u);
        EXPECT_EQ(scan.records(), row_start ? 3u : 2u);
        EXPECT_FALSE(scan.in_doubt());
        const SelectedRows got = scan.take_selected();
        EXPECT_EQ(got.unreadable, 1u);
        EXPECT_EQ(got.rows, (std::vector<std::vector<std::string>>{{"1", "IBI"}, {"3", "IBI"}}));
    }
    // A first line that long has no columns to read the rest by.
    ExportScan scan(1);
    EXPECT_FALSE(scan.feed(std::string(ExportScan::kLongestLine + 1, 'H')));
}

TEST(ReportTest, TimestampsReadAsDecimalNumbers) {
    const struct {
        const char* text;
        bool number;
    } cases[] = {
        {"0", true},
        {"-12", true},
        {"+2.5", true},
        {"3.", true},
        {".5e1", true},
        {"1E-3", true},
        {"2.5e-12345678901234567", true},
        {"123456789012345678901234567890", true},
        {"", false},
        {" 1", false},
        {"1 ", false},
        {".", false},
        {"-", false},
        {"+-1", false},
        {"1e", false},
        {"1e+", false},
        {"0x1A", false},
        {"inf", false},
        {"nan", false},
        {"1,5", false},
        {"1.2.3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(reads_as_number(c.text), c.number) << c.text;
}

}  // namespace
}  // namespace zentho
