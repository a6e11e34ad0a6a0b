// Capture files: the documented JSON format, its two forms, and clear words for mistakes.
#include "src/capture_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace zentho::sim {
namespace {

// Feeds JSON text to parse_capture and example files to read_capture_file, then checks either the
// capture that comes back or the exact words of the error. The document helper supplies a valid
// format and version, so a case spells out just the members it tests; they follow a comma, so they
// must not be empty. Listed rows are inspected directly in the capture, while generated rows are
// drawn one at a time through a CaptureReader. A capture is asserted to have loaded before its
// contents are used.
std::string document(std::string_view members) {
    return R"({"format": "zentho-sim-capture", "version": 1, )" + std::string(members) + "}";
}

TEST(CaptureFile, ReadsListedTransactions) {
    // Times may be negative. The annotation row leaves out its time, which a transaction may not
    // do.
    auto capture = parse_capture(document(R"(
        "page": "PX", "bus": {"protocol": "I2C", "signals": ["SCL", "SDA", "INT"]},
        "capture_rows": 5,
        "transactions": [
            {"time_ps": -20, "type": "Private", "address": "0x50", "rw": "Wr", "data": "0x01", "ack": "ACK"},
            {"annotation": "** Trigger"},
            {"time_ps": 7, "type": "IBI"}
        ])"));
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_EQ(capture->kind, PageKind::Px);
    EXPECT_EQ(capture->protocol, "I2C");
    EXPECT_EQ(capture->signals, (std::vector<std::string>{"SCL", "SDA", "INT"}));
    EXPECT_EQ(capture->capture_rows, 5u);
    // This must be an ASSERT: the lines below index rows 0 to 2 and would run past the end of a
    // shorter list.
    ASSERT_EQ(capture->row_count(), 3u);
    const auto& rows = capture->held;
    EXPECT_EQ(rows[0], (Row{false, -20, "Private", "0x50", "Wr", "0x01", "ACK"}));
    EXPECT_TRUE(rows[1].annotation);
    // An annotation has no text field of its own; its words are kept in the type.
    EXPECT_EQ(rows[1].type, "** Trigger");
    // Members a transaction leaves out become empty strings, not an error.
    EXPECT_EQ(rows[2], (Row{false, 7, "IBI", "", "", "", ""}));
}

TEST(CaptureFile, GeneratesExactlyTheRowsAsked) {
    // The settings leave nothing to chance in what is checked: a single address and 1000 NACKs per
    // 1000 transactions give each transaction the same address and ack, whatever the seed draws.
    auto capture = parse_capture(document(R"(
        "page": "LA",
        "generator": {"seed": 3, "rows": 777, "trigger_row": 5,
                      "mix": [{"type": "Private"}, {"annotation": "** Gap", "weight": 2}],
                      "addresses": ["0x10"], "gap_ps": [10, 20], "nack_per_mille": 1000}
        )"));
    ASSERT_TRUE(capture) << capture.error();
    ASSERT_EQ(capture->row_count(), 777u);
    CaptureReader reader(*capture, 0);
    for (std::uint64_t i = 0; i < 777; ++i) {
        const Row& row = reader.next();
        // trigger_row counts from zero, so 5 is the sixth row read.
        if (i == 5) {
            EXPECT_EQ(row.type, "** Trigger");
        }
        // The mix also draws "** Gap" annotations, and the address and ack settings are checked on
        // transactions alone.
        if (!row.annotation) {
            EXPECT_EQ(row.address, "0x10");
            EXPECT_EQ(row.ack, "NACK");
        }
    }
    EXPECT_EQ(capture->traffic.seed, 3u);
}

TEST(CaptureFile, NamesTheFirstMistake) {
    struct Case {
        std::string text;
        std::string_view message;
    };
    // The cases run from the outside in: syntax, header, page, row source, then single values. The
    // first four skip the helper because they need a broken header or none. Limits are tested one
    // step past the edge: 5000001 rows against 5000000, and trigger row 5 of 5 rows, whose last
    // index is 4.
    const Case cases[] = {
        {"not json", "not valid JSON"},
        {"[]", "the capture file must be an object"},
        {R"({"version": 1, "page": "LA", "transactions": []})",
         "\"format\" must be \"zentho-sim-capture\""},
        {R"({"format": "zentho-sim-capture", "version": 2, "page": "LA", "transactions": []})",
         "\"version\" must be 1"},
        {document(R"("page": "PA", "transactions": [])"), "\"page\" must be \"LA\" or \"PX\""},
        {document(R"("page": "LA")"),
         "the capture file needs either \"transactions\" or \"generator\""},
        {document(R"("page": "LA", "transactions": [], "generator": {"rows": 1})"),
         "the capture file needs either \"transactions\" or \"generator\""},
        {document(R"("page": "LA", "colour": "red", "transactions": [])"),
         "the capture file has an unknown member \"colour\""},
        {document(R"("page": "LA", "transactions": [{"type": "Private"}])"),
         "a transaction needs \"time_ps\""},
        {document(R"("page": "LA", "transactions": [{"time_ps": 1.5}])"),
         "\"time_ps\" must be a whole number in range"},
        {document(R"("page": "LA", "transactions": [{"time_ps": 1, "type": 3}])"),
         "\"type\" must be a string"},
        {document(R"("page": "LA", "transactions": [{"annotation": "x", "type": "y"}])"),
         "an annotation row takes only \"annotation\" and \"time_ps\""},
        {document(R"("page": "LA", "generator": {"seed": 1})"), "\"generator\" needs \"rows\""},
        {document(R"("page": "LA", "generator": {"rows": -1})"),
         "\"rows\" must be a whole number in range"},
        {document(R"("page": "LA", "generator": {"rows": 5000001})"),
         "\"rows\" must be at most 5000000"},
        {document(R"("page": "LA", "generator": {"rows": 5, "trigger_row": 5})"),
         "\"trigger_row\" must be less than \"rows\""},
        {document(R"("page": "LA", "generator": {"rows": 5, "mix": [{"type": "A", "weight": 0}]})"),
         "the weights of \"mix\" must not all be zero"},
        {document(R"("page": "LA", "generator": {"rows": 5, "mix": [{"weight": 1}]})"),
         "a mix entry names either a \"type\" or an \"annotation\""},
        {document(R"("page": "LA", "generator": {"rows": 5, "gap_ps": [5, 4]})"),
         "\"gap_ps\" must satisfy 0 < smallest <= largest <= 1000000000000"},
        {document(R"("page": "LA", "generator": {"rows": 5, "addresses": []})"),
         "\"addresses\" must be a list"},
        {document(R"("page": "LA", "bus": {"signals": [""]}, "transactions": [])"),
         "\"signals\" must hold non-empty strings"},
    };
    for (const auto& c : cases) {
        auto capture = parse_capture(c.text);
        // If a bad text is accepted the test stops here, since a successful result has no error to
        // compare.
        ASSERT_FALSE(capture) << c.text;
        EXPECT_EQ(capture.error(), c.message) << c.text;
    }
}

TEST(CaptureFile, EveryExampleLoadsWithItsDocumentedSize) {
    struct Case {
        std::string_view name;
        PageKind kind;
        std::size_t rows;
    };
    const Case cases[] = {
        {"i3c-basic.json", PageKind::La, 10},      {"i3c-ibi-storm.json", PageKind::La, 60},
        {"i3c-200k.json", PageKind::La, 200'000},  {"exerciser-1200.json", PageKind::Px, 1200},
        {"exerciser-small.json", PageKind::Px, 6},
    };
    for (const auto& c : cases) {
        // The examples are read from disk, so a change to one that alters its page kind or row
        // count must be matched in the table above.
        auto capture = read_capture_file(std::filesystem::path(SIM_EXAMPLES) / c.name);
        ASSERT_TRUE(capture) << c.name << ": " << capture.error();
        EXPECT_EQ(capture->kind, c.kind) << c.name;
        EXPECT_EQ(capture->row_count(), c.rows) << c.name;
    }
    EXPECT_EQ(read_capture_file(std::filesystem::path(SIM_EXAMPLES) / "missing.json").error(),
              "no such file");
    // The path here is the examples folder itself: a directory gets the same answer as a missing
    // file.
    EXPECT_EQ(read_capture_file(std::filesystem::path(SIM_EXAMPLES)).error(), "no such file");
}

}  // namespace
}  // namespace zentho::sim
