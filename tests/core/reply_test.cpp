// Reading replies: UTF-8 checks, trimming, percentages and flags.
#include "core/reply.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/text.hpp"

namespace zentho {
namespace {

TEST(CheckUtf8, ReportsTheFirstBadSequenceLikeAStrictDecoder) {
    const struct {
        std::string bytes;
        std::optional<std::size_t> valid_up_to;
        std::optional<std::size_t> error_len;
    } cases[] = {
        {"plain", std::nullopt, std::nullopt},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt, std::nullopt},
        {"\xff", 0, 1},
        {"ab\x80", 2, 1},
        {"\xc0\x80", 0, 1},          // overlong lead byte
        {"\xe0\x80\x80", 0, 1},      // overlong three-byte form
        {"\xed\xa0\x80", 0, 1},      // encoded surrogate
        {"\xf4\x90\x80\x80", 0, 1},  // beyond U+10FFFF
        {"\xe2\x28\xa1", 0, 1},
        {"\xe2\x82\x28", 0, 2},
        {"\xf0\x9f\x98\x28", 0, 3},
        {"x\xe2\x82", 1, std::nullopt},  // ends inside the sequence
        {"\xf0", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto failure = check_utf8(c.bytes);
        ASSERT_EQ(failure.has_value(), c.valid_up_to.has_value()) << c.bytes;
        if (!failure) continue;
        EXPECT_EQ(failure->valid_up_to, *c.valid_up_to) << c.bytes;
        EXPECT_EQ(failure->error_len, c.error_len) << c.bytes;
    }
}

TEST(Text, LossyConversionAndUnicodeTrim) {
    EXPECT_EQ(to_utf8_lossy("a\xff"
                            "b"),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(trim(" \t\r\n x y \xc2\xa0\xe3\x80\x80"), "x y");
    EXPECT_EQ(trim("\xe2\x80\x83"), "");
    EXPECT_EQ(trim("\xff "), "\xff");
}

TEST(Percent, ReadsNumbersFollowedByThePercentSign) {
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"45%", 45},
        {" 45% ", 45},
        {"45 %", 45},
        {"45.5%", 45.5},
        {"1e2%", 100},
        {"+3%", 3},
        {"-2.5%", -2.5},
        {".5%", 0.5},
        {"5.%", 5},
        {"40 %\n", 40},
        {"1E+2%", 100},
        {"45", std::nullopt},
        {"%", std::nullopt},
        {"abc%", std::nullopt},
        {" %", std::nullopt},
        {"4 5%", std::nullopt},
        {"0x10%", std::nullopt},
        {"1e%", std::nullopt},
        {".%", std::nullopt},
        {"45%%", std::nullopt},
        {"1e999%", INFINITY},
    };
    for (const auto& c : cases) EXPECT_EQ(percent(c.text), c.value) << c.text;
    EXPECT_EQ(percent("INF%"), INFINITY);
    EXPECT_EQ(percent("-Infinity%"), -INFINITY);
    EXPECT_TRUE(std::isnan(percent("nan%").value()));
}

TEST(Flag, TrueOnlyForALoneOne) {
    for (const char* text : {"1", " 1", "1\n", "\t1\r\n"}) EXPECT_TRUE(flag(text)) << text;
    for (const char* text : {"0", "11", "true", "01", "1.0", ""}) EXPECT_FALSE(flag(text)) << text;
}

}  // namespace
}  // namespace zentho
