// Error messages, causes and durations.
#include "core/error.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace zentho {
namespace {

TEST(Error, MessagesOfEveryVariant) {
    const struct {
        Error error;
        const char* message;
    } cases[] = {
        {Error::LibraryLoad{"C:/x.dll", {"LoadLibraryExW failed", "not found"}},
         "could not load the Zentho client library from C:/x.dll: LoadLibraryExW failed"},
        {Error::MissingSymbol{"lib.so", "viRead"},
         "the Zentho client library at lib.so does not export viRead"},
        {Error::LibraryNotFound{},
         "no Zentho client library found; pass --library or set ZENTHO_LIBRARY"},
        {Error::ApplicationNotStarted{"Orlex_GYC"},
         "the application is not running (no Orlex_GYC server)"},
        {Error::FailedToConnect{Status::from_code(3)},
         "could not connect to the running application: FailedToConnect"},
        {Error::Busy{Status::from_code(1004)}, "the application is busy; retry the command"},
        {Error::PreconditionFailed{"LA"}, "command needs the LA page to be open first"},
        {Error::PageLimitReached{},
         "the application is holding its maximum number of pages; close one first"},
        {Error::UnspecifiedFailure{},
         "the application refused the command without giving a reason"},
        {Error::Timeout{10s}, "command did not finish within 10s"},
        {Error::Command{Status::from_code(1009)}, "command failed: InputCommandFormatError"},
        {Error::Command{Status::from_code(12345)}, "command failed: Other(12345)"},
        {Error::InteriorNul{}, "command contains an interior NUL byte and cannot be sent"},
        {Error::UnquotableParameter{"parameter is empty"},
         "parameter cannot be expressed in a command: parameter is empty"},
        {Error::MissingFileExtension{"the image path", ".png"},
         "the image path must name a file with an extension, such as .png"},
        {Error::NothingToExport{"Exerciser"},
         "the Exerciser report has no rows, so there is nothing to export"},
        {Error::ReportTooLargeToScan{200001, 200000},
         "the report holds 200001 rows, more than the 200000 that can be read in one go; narrow "
         "the capture"},
        {Error::UnknownColumn{"X", {"Time", "Data"}},
         "no column named X; the report has Time, Data"},
        {Error::UnknownColumn{"X", {}}, "no column named X; the report has "},
        {Error::UnexpectedReply{"a row or column count"},
         "could not make sense of a row or column count"},
        {Error::NotUtf8{"\xff", {0, 1}},
         "the response is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {Error::NotUtf8{"ab\xe2\x82", {2, std::nullopt}},
         "the response is not valid UTF-8: incomplete utf-8 byte sequence from index 2"},
        {Error::Unsupported{"export_report", "why"},
         "export_report is not available over Zentho: why"},
        {Error::Cancelled{}, "the operation was cancelled"},
        {Error::TemporaryFolder{"\"/run/user/7/zentho-7\" cannot be created: Permission denied"},
         "no folder for temporary exports can be used: \"/run/user/7/zentho-7\" cannot be "
         "created: Permission denied"},
        {Error::TooManyFilters{3000, 256},
         "the query has 3000 filters, more than the 256 one query may have"},
        {Error::TooManyGroups{96000, 64 << 20},
         "the rows fall into more than 96000 groups, more than fit in the 64 MiB a summary may "
         "use; group by other or fewer columns"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(Error, OnlyLoadAndUtf8FailuresHaveCauses) {
    const Error load = Error::LibraryLoad{"x", {"dlopen failed", "x: no such file"}};
    EXPECT_EQ(load.causes(), (std::vector<std::string>{"dlopen failed", "x: no such file"}));
    const Error utf8 = Error::NotUtf8{"\xff", {0, 1}};
    EXPECT_EQ(utf8.causes(),
              (std::vector<std::string>{"invalid utf-8 sequence of 1 bytes from index 0"}));
    EXPECT_TRUE(Error(Error::Timeout{1s}).causes().empty());
    EXPECT_TRUE(Error(Error::Busy{Status::from_code(6)}).causes().empty());
}

TEST(Error, VariantsAreNumberedInOrder) {
    EXPECT_EQ(Error(Error::LibraryLoad{}).index(), 0u);
    EXPECT_EQ(Error(Error::Timeout{}).index(), 9u);
    EXPECT_EQ(Error(Error::Unsupported{}).index(), 19u);
    EXPECT_EQ(Error(Error::Cancelled{}).index(), 20u);
    EXPECT_EQ(Error(Error::TooManyFilters{}).index(), 22u);
}

TEST(FormatDuration, LargestUnitWithoutTrailingZeros) {
    const struct {
        std::chrono::nanoseconds duration;
        const char* text;
    } cases[] = {
        {30s, "30s"},       {1500ms, "1.5s"},
        {250ms, "250ms"},   {0ns, "0ns"},
        {1ns, "1ns"},       {999ns, "999ns"},
        {1us, "1\u00b5s"},  {1500ns, "1.5\u00b5s"},
        {1001ms, "1.001s"}, {1000000001ns, "1.000000001s"},
        {120s, "120s"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_duration(c.duration), c.text);
}

}  // namespace
}  // namespace zentho
