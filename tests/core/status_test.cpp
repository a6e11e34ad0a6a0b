// Status codes: the table, its inverse and the printed form.
#include "core/status.hpp"

#include <gtest/gtest.h>

namespace zentho {
namespace {

TEST(Status, EveryNamedCodeRoundTrips) {
    // The range runs past both ends of the table and through its gaps, so unnamed codes must keep
    // their number too.
    for (std::int32_t code = -5; code <= 10050; ++code) {
        const Status status = Status::from_code(code);
        EXPECT_EQ(status.code(), code);
    }
}

TEST(Status, NamesFollowTheTable) {
    // The Other rows probe below zero, the gaps between named codes, such as 1035 between 1034 and
    // 1038, and the first number after the last name.
    const struct {
        std::int32_t code;
        const char* printed;
    } cases[] = {
        {0, "NoError"},
        {2, "ApplicationNotStarted"},
        {9, "DataBufferTooSmall"},
        {15, "Timeout"},
        {1002, "SubWndInvalid"},
        {1003, "SubWndCntExceed"},
        {1024, "WaveformNotReady"},
        {1034, "PxSubWndInvalid"},
        {1038, "PxSubWndViewerMode"},
        {9999, "DllNotReady"},
        {16, "Other(16)"},
        {1020, "Other(1020)"},
        {1035, "Other(1035)"},
        {10000, "Other(10000)"},
        {-1, "Other(-1)"},
        {-7, "Other(-7)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Status::from_code(c.code).to_string(), c.printed) << c.code;
}

TEST(Status, OtherIsNotLookedUp) {
    // A status made as other stays unnamed even when its number has a name, so it differs from the
    // looked-up one. For a number without a name the two are equal.
    EXPECT_EQ(Status::other(4).to_string(), "Other(4)");
    EXPECT_NE(Status::other(4), Status::from_code(4));
    EXPECT_EQ(Status::from_code(12345), Status::other(12345));
}

}  // namespace
}  // namespace zentho
