// Report rows as the exports write them, and the traffic generator that fills large reports.
#include "src/report.hpp"

#include <gtest/gtest.h>

#include <set>

#include "src/generator.hpp"

namespace zentho::sim {
namespace {

// Pins down the exact text of exported report rows and the behaviour of the traffic generator. The
// format tests build a Row by hand, pass it with an ExportLayout through append_header and
// append_row into one growing string, and compare that string byte for byte. The generator tests
// go through generate_rows, which reads a GeneratedRows from row 0, and then check seeds, times
// and the mix, or use its result as the reference for readers that start elsewhere. The last test
// covers generate_capture, which makes the rows of a live capture.
Row transaction(std::int64_t time) {
    return Row{false, time, "Private", "0x50", "Wr", "0x01 0x02", "ACK"};
}

// Sets the flag and the type and leaves the other fields at their defaults, which the CSV test
// below expects to come out as empty cells.
Row annotation(std::string text) {
    Row row;
    row.annotation = true;
    row.type = std::move(text);
    return row;
}

TEST(ReportFormat, SecondsAreExactDecimals) {
    struct Case {
        std::int64_t ps;
        std::string_view text;
    };
    // A second is 10^12 ps, so the text has twelve decimals: 1,234,567 ps is 0.000001234567 s.
    // INT64_MIN is in the list because its magnitude does not fit in an int64_t, so negating it in
    // that type would overflow.
    const Case cases[] = {
        {0, "0.000000000000"},
        {1, "0.000000000001"},
        {-1'234'567, "-0.000001234567"},
        {1'000'000'000'000, "1.000000000000"},
        {12'345'678'901'234'567, "12345.678901234567"},
        {INT64_MIN, "-9223372.036854775808"},
    };
    for (const auto& c : cases) EXPECT_EQ(seconds_text(c.ps), c.text) << c.ps;
}

TEST(ReportFormat, CsvQuotesEveryFieldAndEndsLinesInCrLf) {
    ExportLayout layout;
    auto columns = report_columns(PageKind::La);
    layout.columns.assign(columns.begin(), columns.end());
    std::string out;
    append_header(out, layout, ExportFormat::Csv);
    append_row(out, transaction(-1500), 0, layout, ExportFormat::Csv);
    append_row(out, annotation("** Trigger"), 1, layout, ExportFormat::Csv);
    // The header ends in a comma but the rows do not. Each cell is written as ="...", and the
    // annotation's timestamp cell is empty rather than 0.
    EXPECT_EQ(out,
              "Timestamp(ps),Type,Address,RW,Data,ACK,\r\n"
              "=\"-1500\",=\"Private\",=\"0x50\",=\"Wr\",=\"0x01 0x02\",=\"ACK\"\r\n"
              "=\"\",=\"** Trigger\",=\"\",=\"\",=\"\",=\"\"\r\n");
}

TEST(ReportFormat, TextIsTabSeparatedWithTheChosenColumns) {
    ExportLayout layout{{Column::Index, Column::Timestamp, Column::Data}, true, true};
    std::string out;
    append_header(out, layout, ExportFormat::Text);
    append_row(out, transaction(2'000'000), 41, layout, ExportFormat::Text);
    // 2,000,000 ps is 0.000002 s, still padded to twelve decimals. The row number is printed as
    // passed, 41, with nothing added.
    EXPECT_EQ(out, "Index\tTimestamp(s)\tData\r\n41\t0.000002000000\t0x01 0x02\r\n");
}

// The last extension decides and its case does not matter, so a.csv.txt is text. A bare "csv" has
// no dot and therefore no extension, which also gives text.
TEST(ReportFormat, FormatFollowsTheExtension) {
    EXPECT_EQ(export_format_for("a.csv"), ExportFormat::Csv);
    EXPECT_EQ(export_format_for("C:\\out\\A.CSV"), ExportFormat::Csv);
    EXPECT_EQ(export_format_for("a.txt"), ExportFormat::Text);
    EXPECT_EQ(export_format_for("a.csv.txt"), ExportFormat::Text);
    EXPECT_EQ(export_format_for("csv"), ExportFormat::Text);
    EXPECT_EQ(export_format_for("no-extension"), ExportFormat::Text);
}

// Every row of a generated capture, read from the start.
std::vector<Row> generate_rows(const GeneratorSettings& settings, std::uint64_t count,
                               std::optional<std::uint64_t> trigger_row) {
    const GeneratedRows generated(settings, count, trigger_row);
    auto reader = generated.read_from(0);
    std::vector<Row> rows;
    // Calls next() exactly count times, so the reader is not asked for a row past the end.
    for (std::uint64_t i = 0; i < count; ++i) rows.push_back(reader.next());
    return rows;
}

TEST(Generator, SameSettingsGiveTheSameRows) {
    GeneratorSettings settings;
    settings.seed = 99;
    auto first = generate_rows(settings, 5000, 100);
    EXPECT_EQ(first, generate_rows(settings, 5000, 100));
    // Only the seed changes here, so the difference expected next must come from it.
    settings.seed = 100;
    EXPECT_NE(first, generate_rows(settings, 5000, 100));
}

TEST(Generator, CountsFromTheTriggerRowAndKeepsTimeRising) {
    GeneratorSettings settings;
    auto rows = generate_rows(settings, 1000, 250);
    // ASSERT rather than EXPECT: a short result must end the test before rows 249 to 251 are
    // indexed.
    ASSERT_EQ(rows.size(), 1000u);
    EXPECT_TRUE(rows[250].annotation);
    EXPECT_EQ(rows[250].type, "** Trigger");
    // The trigger row is the origin of time: row 250 is at 0, the rows before it are negative and
    // those after it positive.
    EXPECT_EQ(rows[250].time_ps, 0);
    EXPECT_LT(rows[249].time_ps, 0);
    EXPECT_GT(rows[251].time_ps, 0);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        auto gap = rows[i].time_ps - rows[i - 1].time_ps;
        // Both limits are inclusive, and the gaps into and out of the trigger row must keep to
        // them too.
        EXPECT_GE(gap, settings.gap_min_ps);
        EXPECT_LE(gap, settings.gap_max_ps);
    }
}

TEST(Generator, FollowsTheMix) {
    GeneratorSettings settings;
    // Weights are shares of their sum: 3 and 1 give IBI three quarters of the rows and the marker
    // one quarter, while weight 0 must not turn up.
    settings.mix = {{"IBI", false, 3}, {"** Marker", true, 1}, {"Never", false, 0}};
    auto rows = generate_rows(settings, 4000, std::nullopt);
    std::size_t ibi = 0;
    std::size_t markers = 0;
    for (const auto& row : rows) {
        EXPECT_NE(row.type, "Never");
        if (row.type == "IBI") {
            ++ibi;
            EXPECT_EQ(row.rw, "Rd");
        }
        if (row.annotation) ++markers;
    }
    EXPECT_EQ(ibi + markers, rows.size());
    // For 4000 rows the tolerance of 0.03 is 120 rows, so 880 to 1120 markers pass. That is more
    // than four standard deviations of a random draw at one in four.
    EXPECT_NEAR(static_cast<double>(markers) / static_cast<double>(rows.size()), 0.25, 0.03);
}

// A reader that starts anywhere skips the rows before it without making them: it must meet the
// rows a reader from the start makes, across remembered positions and the trigger row, for every
// kind of row (their draws differ in number).
TEST(Generator, AReaderFromAnyRowMeetsTheRowsReadFromTheStart) {
    GeneratorSettings settings;
    settings.seed = 5;
    settings.mix = {{"Private", false, 3}, {"Broadcast CCC", false, 1}, {"Direct CCC", false, 1},
                    {"IBI", false, 1},     {"Other", false, 1},         {"** Note", true, 1}};
    settings.nack_per_mille = 300;
    // 12,388 rows: three full runs of 4096 and a part of a fourth.
    constexpr std::uint64_t kRows = 3 * 4096 + 100;
    // No trigger, then one on the first row, on a multiple of 4096, inside a run and on the last
    // row.
    const std::optional<std::uint64_t> triggers[] = {std::nullopt, 0, 4096, 9000, kRows - 1};
    for (const auto trigger : triggers) {
        SCOPED_TRACE(trigger ? std::to_string(*trigger) : "no trigger");
        const auto expected = generate_rows(settings, kRows, trigger);
        const GeneratedRows generated(settings, kRows, trigger);
        // The time of the last row must be right before any reader has gone through the rows.
        EXPECT_EQ(generated.last_time_ps(), expected.back().time_ps);
        // Far rows first, so that the positions are found by skipping, not left by earlier reads.
        for (std::uint64_t first :
             {kRows - 3, std::uint64_t{9000}, std::uint64_t{8191}, std::uint64_t{4096},
              std::uint64_t{4095}, std::uint64_t{1}, std::uint64_t{0}}) {
            auto reader = generated.read_from(first);
            // Reads up to 40 rows but stops at the end: from kRows - 3 that is rows 12385 to
            // 12387.
            for (auto row = first; row < std::min(kRows, first + 40); ++row)
                ASSERT_EQ(reader.next(), expected[row]) << "reading from " << first;
        }
    }
    // No trigger row here, since it would add a type that is not in the mix. Equal sizes then mean
    // that all six kinds came up within 200 rows.
    std::set<std::string> types;
    for (const auto& row : generate_rows(settings, 200, std::nullopt)) types.insert(row.type);
    EXPECT_EQ(types.size(), settings.mix.size());
    EXPECT_EQ(GeneratedRows(settings, 0, std::nullopt).last_time_ps(), 0);
}

TEST(Generator, EachLiveCaptureRecordsNewTrafficAfterTheLastRow) {
    GeneratorSettings settings;
    auto first = generate_capture(settings, 0, 5'000'000, 20);
    auto second = generate_capture(settings, 1, 5'000'000, 20);
    ASSERT_EQ(first.size(), 20u);
    // The third argument is a time that the new rows must lie after; the second tells the captures
    // apart, and repeating it repeats the rows.
    EXPECT_GT(first.front().time_ps, 5'000'000);
    EXPECT_NE(first, second);
    EXPECT_EQ(first, generate_capture(settings, 0, 5'000'000, 20));
}

}  // namespace
}  // namespace zentho::sim
