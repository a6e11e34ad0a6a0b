// to_mcp_error: code, message and data for every core Error variant, with both changes_state.
#include "mcp/mcp_error.hpp"

#include <gtest/gtest.h>

#include <variant>

using namespace std::chrono_literals;

namespace zentho::mcp {
namespace {

// Compared whole with the reason that to_mcp_error gives, so a change to the wording there has to
// be made here too.
constexpr std::string_view kTwice =
    "the application may already have run this command and been slow to answer, so sending it "
    "again could apply it twice; check the current state before deciding";

// The expected message is not part of a row: the test takes it from error.message(), so a row
// fixes only the code and the data.
struct Case {
    Error error;
    // The JSON-RPC code: -32603 for an internal error, -32602 for invalid parameters, -32600 for
    // an invalid request and -32601 for a method not found.
    std::int32_t code;
    // The data when changes_state is false; with true it is the same but for a Timeout.
    const char* data;
};

// Holds one row for each alternative of Error::Variant, in the variant's own order. A new
// alternative needs its row at the same position, or the size or index check in the test stops the
// run.
std::vector<Case> cases() {
    // Some data is derived from the error's fields: Timeout's 300s becomes waited_ms 300000, and
    // TooManyGroups' 64 << 20 becomes limit_bytes 67108864. The order of members in these texts
    // does not matter, since they are parsed before they are compared.
    return {
        {Error::LibraryLoad{"/x/lib.so", {"dlopen failed", "no such file"}}, -32603,
         R"({"kind":"library_unavailable","retryable":false})"},
        {Error::MissingSymbol{"/x/lib.so", "viOpenRM"}, -32603,
         R"({"kind":"library_unavailable","retryable":false})"},
        {Error::LibraryNotFound{}, -32603, R"({"kind":"library_unavailable","retryable":false})"},
        {Error::ApplicationNotStarted{"Orlex_RQ5K"}, -32603,
         R"({"kind":"application_not_started","retryable":false,"server_name":"Orlex_RQ5K"})"},
        {Error::FailedToConnect{Status(StatusName::FailedToConnect)}, -32603,
         R"({"kind":"failed_to_connect","retryable":true,"status_code":3})"},
        {Error::Busy{Status(StatusName::SwBusy)}, -32603,
         R"({"kind":"busy","retryable":true,"status_code":1004})"},
        {Error::PreconditionFailed{"Logic Analyzer"}, -32600,
         R"({"kind":"precondition_failed","required_page":"Logic Analyzer","retryable":false})"},
        {Error::PageLimitReached{}, -32600,
         R"({"kind":"page_limit_reached","remedy":"call close_capture, then retry","retryable":false})"},
        {Error::UnspecifiedFailure{}, -32603,
         R"({"kind":"unspecified_failure","note":"the application returned a bare failure; its status code is indistinguishable from application-not-started on the wire","retryable":false})"},
        {Error::Timeout{300s}, -32603, R"({"kind":"timeout","retryable":true,"waited_ms":300000})"},
        {Error::Command{Status::other(12345)}, -32603,
         R"({"kind":"command_failed","retryable":false,"status_code":12345})"},
        {Error::InteriorNul{}, -32602,
         R"({"kind":"invalid_parameter","reason":"interior NUL byte","retryable":false})"},
        {Error::UnquotableParameter{"a double quote cannot be quoted"}, -32602,
         R"({"kind":"invalid_parameter","reason":"a double quote cannot be quoted","retryable":false})"},
        {Error::MissingFileExtension{"the image path", "D:/shots/run1.png"}, -32602,
         R"({"kind":"invalid_parameter","reason":"the image path must name a file with an extension, such as D:/shots/run1.png","retryable":false})"},
        {Error::NothingToExport{"Logic Analyzer decode"}, -32600,
         R"({"kind":"nothing_to_export","reason":"the Logic Analyzer decode report has no rows; capture something, or wait for the analysis to finish, before exporting","retryable":false})"},
        {Error::ReportTooLargeToScan{250000, 200000}, -32602,
         R"({"kind":"report_too_large_to_scan","reason":"the report holds 250000 rows, more than the 200000 that can be read in one go; capture less, or export it to a file instead","retryable":false})"},
        {Error::UnknownColumn{"X", {"Time", "Data"}}, -32602,
         R"({"available_columns":["Time","Data"],"column":"X","kind":"unknown_column","reason":"omit the column to search every field; naming one that is not in the report is refused rather than widened","retryable":false})"},
        {Error::UnexpectedReply{"the row count"}, -32603,
         R"({"kind":"unexpected_reply","retryable":false,"what":"the row count"})"},
        {Error::NotUtf8{"\xff", {0, 1}}, -32603,
         R"({"kind":"response_not_utf8","retryable":false})"},
        {Error::Unsupported{"export_report", "layout flags apply to the decode report only"},
         -32601,
         R"({"kind":"unsupported","reason":"layout flags apply to the decode report only","retryable":false,"tool":"export_report"})"},
        {Error::Cancelled{}, -32603, R"({"kind":"cancelled","retryable":false})"},
        {Error::TemporaryFolder{"\"/tmp/zentho-7\" belongs to another user"}, -32603,
         R"({"kind":"temporary_folder_unavailable","reason":"\"/tmp/zentho-7\" belongs to another user","retryable":false})"},
        {Error::TooManyFilters{300, 256}, -32602,
         R"({"kind":"invalid_parameter","reason":"filters holds 300 conditions; a query may have at most 256","retryable":false})"},
        {Error::TooManyGroups{96000, 64 << 20}, -32602,
         R"({"groups":96000,"kind":"too_many_groups","limit_bytes":67108864,"reason":"the summary stopped before its memory grew past the limit; group by other or fewer columns, or filter the rows, so that fewer groups are counted","retryable":false})"},
    };
}

TEST(ToMcpError, EveryVariantWithBothChangesState) {
    const auto all = cases();
    // Catches an alternative that was added to the variant without a row here. The loop alone
    // would pass, as it sees only the rows that exist.
    ASSERT_EQ(all.size(), std::variant_size_v<Error::Variant>);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& c = all[i];
        // Stops at the first row out of place, because each row after it would be reported as
        // wrong too.
        ASSERT_EQ(c.error.index(), i) << "cases follow the variant order";
        for (const bool changes_state : {false, true}) {
            SCOPED_TRACE(c.error.message() + (changes_state ? " (changes state)" : ""));
            // Parsed afresh for each value of changes_state, so the members changed below for a
            // Timeout do not carry over into another comparison.
            Json data = Json::parse(c.data);
            // A timeout leaves open whether the command ran. Repeating one that only reads does no
            // harm, so it stays retryable, but one that changes state might be applied twice, so
            // retryable turns false and a reason is added.
            if (changes_state && c.error.is<Error::Timeout>()) {
                data["retryable"] = false;
                data["reason"] = kTwice;
            }
            const McpError converted = to_mcp_error(c.error, changes_state);
            EXPECT_EQ(converted.code, c.code);
            // Shows that the message is passed on unchanged; the wording itself is not tested
            // here.
            EXPECT_EQ(converted.message, c.error.message());
            // An ASSERT, because the next line dereferences the optional, which is undefined when
            // it is empty.
            ASSERT_TRUE(converted.data);
            EXPECT_EQ(*converted.data, data);
        }
    }
}

// Compares the dumped text byte for byte. The test above compares parsed values and so cannot
// notice a change in the order of members.
TEST(ToMcpError, WireFormListsMembersInNameOrder) {
    const auto converted = to_mcp_error(Error::ApplicationNotStarted{"Orlex_RQ5K"}, true);
    // The last piece uses the delimiter j because its text contains a parenthesis followed by a
    // quote, which would end a plain raw string too early.
    EXPECT_EQ(converted.to_json().dump(),
              R"({"code":-32603,"data":{"kind":"application_not_started","retryable":false,)"
              R"("server_name":"Orlex_RQ5K"},"message":"the application is not running (no )"
              R"j(Orlex_RQ5K server)"})j");
    // 1999999us is 1999.999 ms and must come out as 1999: the conversion to whole milliseconds
    // cuts off and does not round up to 2000.
    EXPECT_EQ(to_mcp_error(Error::Timeout{1999999us}, false).data->at("waited_ms"), 1999);
}

// The whole wire text is compared, so a data member would fail the test even if it were null or
// empty.
TEST(ToMcpError, ErrorsWithoutACoreErrorCarryNoData) {
    const std::vector<std::pair<McpError, std::string>> cases{
        {tool_not_found(), R"({"code":-32602,"message":"tool not found"})"},
        {invalid_arguments("missing field `scope`"),
         R"({"code":-32602,"message":"failed to deserialize parameters: missing field `scope`"})"},
        {engine_poisoned(),
         R"({"code":-32603,"message":"the engine lock was poisoned by an earlier panic"})"},
        {task_failed("boom"), R"({"code":-32603,"message":"the command task failed: boom"})"},
    };
    for (const auto& [error, wire] : cases) EXPECT_EQ(error.to_json().dump(), wire);
}

}  // namespace
}  // namespace zentho::mcp
