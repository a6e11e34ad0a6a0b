// Unicode lower-casing.
#include "text.hpp"

#include <gtest/gtest.h>

namespace zentho {
namespace {

TEST(TextTest, LowerCasesFullUnicode) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"ABC xyz 09", "abc xyz 09"},
        {"\xc3\x84\xc3\x96\xc3\x9c\xc3\x9f", "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f"},  // ÄÖÜß
        {"\xc4\xb0", "i\xcc\x87"},                                                 // İ
        {"\xe2\x84\xaa", "k"},                                                     // Kelvin sign
        {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},                                  // ΣΑ
        {"\xc7\x85", "\xc7\x86"},                                                  // ǅ title case
        {"\xd0\x96", "\xd0\xb6"},                                                  // Ж
        {"\xc4\x80\xc4\x81", "\xc4\x81\xc4\x81"},  // Ā in an alternating block
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret 𐐀
        {"\xef\xbc\xa1", "\xef\xbd\x81"},          // full-width A
        {"\xff\x41",
         "\xff"
         "a"},  // bad bytes copied
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_lower(c.in), c.out);
    }
}

}  // namespace
}  // namespace zentho
