// UTF-8 checking around its ASCII fast path, and Unicode lower-casing and searching.
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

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

// Capital sigma lowers to final sigma after a cased letter and before none, with case-ignorable
// marks and punctuation (an apostrophe, a full stop) skipped on either side; to small sigma
// otherwise.
TEST(TextTest, LowerCasesCapitalSigmaByItsPlaceInTheWord) {
    const struct {
        const char* name;
        const char* in;
        const char* out;
    } cases[] = {
        {"word end and elsewhere",  // ΣΊΣΥΦΟΣ
         "\xce\xa3\xce\x8a\xce\xa3\xce\xa5\xce\xa6\xce\x9f\xce\xa3",
         "\xcf\x83\xce\xaf\xcf\x83\xcf\x85\xcf\x86\xce\xbf\xcf\x82"},
        {"alone", "\xce\xa3", "\xcf\x83"},
        {"two alone", "\xce\xa3\xce\xa3", "\xcf\x83\xcf\x82"},
        {"between letters", "\xce\x91\xce\xa3\xce\x91", "\xce\xb1\xcf\x83\xce\xb1"},
        {"before a comma", "\xce\x91\xce\xa3, \xce\x92", "\xce\xb1\xcf\x82, \xce\xb2"},
        {"before a full stop", "\xce\x91\xce\xa3.", "\xce\xb1\xcf\x82."},
        {"a full stop, then a letter", "\xce\x91\xce\xa3.\xce\x92", "\xce\xb1\xcf\x83.\xce\xb2"},
        {"an apostrophe, then a letter", "\xce\x91\xce\xa3'\xce\x91", "\xce\xb1\xcf\x83'\xce\xb1"},
        {"an accent before", "\xce\x91\xcc\x81\xce\xa3", "\xce\xb1\xcc\x81\xcf\x82"},
        {"an accent after", "\xce\x91\xce\xa3\xcc\x81", "\xce\xb1\xcf\x82\xcc\x81"},
        {"after a Latin letter", "ABC\xce\xa3", "abc\xcf\x82"},
        {"after a digit", "1\xce\xa3", "1\xcf\x83"},
        {"after a space", "\xce\x91 \xce\xa3", "\xce\xb1 \xcf\x83"},
        {"after bytes that are not text", "\xff\xce\xa3", "\xff\xcf\x83"},
        {"before bytes that are not text", "\xce\x91\xce\xa3\xff", "\xce\xb1\xcf\x82\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_lower(c.in), c.out);
    }
}

// Lowering gives Σ as ς at a word's end and σ elsewhere, but a filter finds any sigma in any:
// what the needle's own place makes of it cannot hide a field's.
TEST(TextTest, LowerNeedleFindsEverySigmaInEvery) {
    const char* const upper =
        "\xce\xa3\xce\x8a\xce\xa3\xce\xa5\xce\xa6\xce\x9f\xce\xa3";  // ΣΊΣΥΦΟΣ
    const char* const lower =
        "\xcf\x83\xce\xaf\xcf\x83\xcf\x85\xcf\x86\xce\xbf\xcf\x82";  // σίσυφος
    const char* const final_sigma = "\xcf\x82";
    const char* const small_sigma = "\xcf\x83";
    const struct {
        const char* needle;
        const char* text;
        bool found;
    } cases[] = {
        {final_sigma, upper, true},
        {final_sigma, lower, true},
        {small_sigma, upper, true},
        {small_sigma, lower, true},
        {"\xce\xa3", upper, true},                               // Σ alone lowers to σ
        {"\xce\x9f\xce\xa3", upper, true},                       // ΟΣ lowers to ος
        {final_sigma, "\xce\xa3\xce\x91", true},                 // ΣΑ is σα
        {final_sigma, "\xce\x91\xce\xa3\xce\x91", true},         // ΑΣΑ is ασα
        {small_sigma, "\xce\x91\xce\xa3.", true},                // ΑΣ. is ας.
        {"\xce\xa3", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", true},  // Σ in ΟΔΟΣ
        {"\xce\x91\xce\xa3", "\xce\x91\xce\xa3\xce\x91", true},  // ΑΣ in ΑΣΑ
        {"\xce\x9f\xce\xa3", "\xce\x9f\xce\xa3\xce\x9f", true},  // ΟΣ in ΟΣΟ
        {final_sigma, "\xce\x91\xce\x91", false},
    };
    std::string scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.needle) + " in " + c.text);
        EXPECT_EQ(LowerNeedle(c.needle).found_in(c.text, scratch), c.found);
    }
}

TEST(TextTest, ChecksUtf8AcrossTheAsciiSteps) {
    // A bad byte, a good sequence and a cut-off one at every offset around the 8- and 32-byte
    // steps of the ASCII fast path.
    for (std::size_t at = 0; at < 80; ++at) {
        SCOPED_TRACE(at);
        std::string text(90, 'a');
        text[at] = '\xff';
        auto failure = check_utf8(text);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->valid_up_to, at);
        EXPECT_EQ(failure->error_len, 1u);

        text = std::string(90, 'a');
        text.replace(at, 2, "\xc3\xa4");
        EXPECT_FALSE(check_utf8(text));
        text += "\xe2\x82";
        failure = check_utf8(text);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->valid_up_to, 90u);
        EXPECT_EQ(failure->error_len, std::nullopt);
        EXPECT_EQ(ascii_prefix(text, at), at);
        EXPECT_EQ(ascii_prefix(text, at + 2), 90u);
    }
}

TEST(TextTest, LowerNeedleFindsWhatLowerCasingFinds) {
    const char* texts[] = {"Private Write",
                           "PRIVATE",
                           "priv",
                           "",
                           "0x1A 0X2b",
                           "\xc3\x84PFEL",     // ÄPFEL
                           "\xc4\xb0stanbul",  // İstanbul
                           "\xe2\x84\xaa"
                           "ELVIN",  // Kelvin sign: lowers to ASCII k
                           "a\xff"
                           "B",
                           "PR\xc4\xb0VATE",  // PRİVATE: i and a dot, so not "private"
                           "sixteen bytes in \xe2\x84\xaa"
                           "elvin"};
    const char* needles[] = {"",
                             "private",
                             "PRIVATE W",
                             "e w",
                             "x2B",
                             "\xc3\xa4pf",
                             "i\xcc\x87s",
                             "kelvin",
                             "\xff"
                             "b",
                             "pri\xcc\x87vate",
                             "in kelvin",
                             "zz"};
    std::string scratch;
    for (const char* needle : needles) {
        for (const bool processor : {true, false}) {
            const LowerNeedle lower(needle, processor);
            for (const char* text : texts) {
                SCOPED_TRACE(std::string(needle) + " in " + text);
                const bool found = to_caseless(text).find(to_caseless(needle)) != std::string::npos;
                EXPECT_EQ(lower.found_in(text, scratch), found);
                // In a larger text, as a field is: not copied first.
                const std::string around = std::string(text) + std::string(lower.read_past(), 'k');
                EXPECT_EQ(lower.found_in(std::string_view(around).substr(0, std::strlen(text)),
                                         scratch, around.data() + around.size()),
                          found);
            }
        }
    }
}

// ASCII needles are tested at sixteen places at once or, in texts of sixteen bytes at most, with
// the processor's string compare where it has one, loading bytes past the text: every needle
// length around a block's, at every place in texts of every length around two blocks', found as
// lower-casing finds them, whether the text stands alone (and is copied), is followed by more
// readable bytes that would complete the needle, or by too few to load past it. The texts hold
// the bytes next to A-Z (@ [ ` {) and bytes whose low seven bits are a capital letter, which
// must not fold.
TEST(TextTest, LowerNeedleFindsAsciiNeedlesAtEveryPlace) {
    const char filler[] = {'x', 'P', 'Z', 'a', '@', '[', '`', '{', '\xc1', '\xda', '\0', 'r'};
    std::uint64_t state = 3;
    const auto next = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::size_t>(state >> 33);
    };
    std::string scratch;
    for (const std::size_t length : {1, 2, 3, 7, 8, 15, 16, 17, 20}) {
        std::string needle;
        for (std::size_t i = 0; i < length; ++i) needle += "aRzVpTe@[{"[next() % 10];
        for (const bool processor : {true, false}) {
            const LowerNeedle lower(needle, processor);
            for (std::size_t size = 0; size <= 36; ++size) {
                for (std::size_t at = 0; at <= size; ++at) {
                    std::string text;
                    for (std::size_t i = 0; i < size; ++i)
                        text += filler[next() % std::size(filler)];
                    if (at + length <= size) {
                        // The needle in either case, or all but its last byte.
                        for (std::size_t i = 0; i < length; ++i)
                            text[at + i] =
                                next() % 2 ? static_cast<char>(std::toupper(needle[i])) : needle[i];
                        if (next() % 3 == 0) text[at + length - 1] = '~';
                    }
                    const bool found =
                        to_caseless(text).find(to_caseless(needle)) != std::string::npos;
                    SCOPED_TRACE(testing::Message() << testing::PrintToString(needle) << " in "
                                                    << testing::PrintToString(text));
                    EXPECT_EQ(lower.found_in(text, scratch), found);
                    // The text's last bytes and the needle after it, then room to read past it all.
                    std::string around = text + needle + std::string(lower.read_past(), 'a');
                    const std::string_view inside(around.data(), text.size());
                    EXPECT_EQ(lower.found_in(inside, scratch, around.data() + around.size()),
                              found);
                    // One byte short of the room: copied first.
                    around.resize(text.size() + lower.read_past() - 1);
                    EXPECT_EQ(lower.found_in(std::string_view(around.data(), text.size()), scratch,
                                             around.data() + around.size()),
                              found);
                }
            }
        }
    }
}

}  // namespace
}  // namespace zentho
