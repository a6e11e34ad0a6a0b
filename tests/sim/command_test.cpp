// The command parser: every command the programs send, spelled exactly, and the two ways the
// application refuses a command it cannot take.
#include "src/command.hpp"

#include <gtest/gtest.h>

namespace zentho::sim {
namespace {

// Hands single command lines to parse_command and checks the parsed command or the Code it is
// refused with; no simulator runs and the tests share no state. Accepted lines are checked first
// for their verb alone, then for the paths, flags and ranges read from them. Refused lines are
// sorted by code, which separates a line of the wrong shape from a well-formed line with a wrong
// parameter.
TEST(CommandParser, UnderstandsEveryCommandAsTheProgramsSpellIt) {
    struct Case {
        std::string_view text;
        Verb verb;
    };
    // Different lines may share a verb: both forms of *FILE:CLOSE do, as do saves with and without
    // options. A question mark can also make a different verb, as with SIM:FAULT and SIM:FAULT?.
    const Case cases[] = {
        {"*IDN?", Verb::Idn},
        {"*STB?", Verb::Stb},
        {"*FILE:LOAD \"D:/caps/run 1.json\"", Verb::FileLoad},
        {"*FILE:CLOSE -CURRENT", Verb::FileClose},
        {"*FILE:CLOSE -ALL", Verb::FileClose},
        {"*FILE:SAVEIMAGE \"shot.png\" -WAVEAREA", Verb::FileSaveImage},
        {"*LA:CAPTURE:START", Verb::CaptureStart},
        {"*LA:CAPTURE:STOP", Verb::CaptureStop},
        {"*LA:CAPTURE:STATUS?", Verb::CaptureStatus},
        {"*LA:CAPTURE:TRIGGERED?", Verb::CaptureTriggered},
        {"*LA:CAPTURE:PROGRESS?", Verb::CaptureProgress},
        {"*LA:DECODEREPORT:ROWCOUNT?", Verb::LaRowCount},
        {"*LA:DECODEREPORT:COLUMNCOUNT?", Verb::LaColumnCount},
        {"*LA:DECODEREPORT:SAVE \"r.csv\"", Verb::LaSave},
        {"*LA:DECODEREPORT:SAVE \"r.csv\" -NOTS -USESEC -NOHEADER", Verb::LaSave},
        {"*LA:DECODEREPORT:SAVE \"no-extension\"", Verb::LaSave},
        {"*PX:REPORT:ROWCOUNT?", Verb::PxRowCount},
        {"*PX:REPORT:COLUMNCOUNT?", Verb::PxColumnCount},
        {"*PX:REPORT:SAVE \"r.csv\" -SAVEALL", Verb::PxSave},
        {"*PX:REPORT:SAVE \"r.csv\" -SAVERANGE 10 509 0 7", Verb::PxSave},
        {"SIM:FAULT fail *IDN? code=1004", Verb::SimFault},
        {"SIM:FAULT?", Verb::SimFaultQuery},
        {"SIM:CLEAR", Verb::SimClear},
        {"SIM:ECHO", Verb::SimEcho},
    };
    for (const auto& c : cases) {
        auto command = parse_command(c.text);
        // The streamed part runs only when the assertion fails, so error() is not called on a
        // command that parsed.
        ASSERT_TRUE(command) << c.text << " gave " << code_number(command.error());
        EXPECT_EQ(command->verb, c.verb) << c.text;
    }
}

TEST(CommandParser, ReadsPathsAndOptions) {
    // C++ halves the doubled backslashes, so the parser sees single ones and must keep them as
    // they are. Spaces, commas and accented letters inside the quotes also belong to the path.
    auto load = parse_command("*FILE:LOAD \"C:\\caps\\très long, one.json\"");
    ASSERT_TRUE(load);
    EXPECT_EQ(load->path, "C:\\caps\\très long, one.json");

    // Both forms have the same verb, so this flag is all that tells them apart.
    EXPECT_TRUE(parse_command("*FILE:CLOSE -ALL")->all);
    EXPECT_FALSE(parse_command("*FILE:CLOSE -CURRENT")->all);

    // The flags come in a different order from the table above, and the one not given must stay
    // false.
    auto save = parse_command("*LA:DECODEREPORT:SAVE \"r.csv\" -NOHEADER -NOTS");
    ASSERT_TRUE(save);
    EXPECT_TRUE(save->no_timestamp);
    EXPECT_FALSE(save->seconds);
    EXPECT_TRUE(save->no_header);

    auto range = parse_command("*PX:REPORT:SAVE \"r.csv\" -SAVERANGE 10 509 0 7");
    // Both the command and its optional range must be present before the range is read.
    ASSERT_TRUE(range && range->range);
    // The numbers stand for first row, last row, first column and last column, in that order. All
    // four differ, so a swap would show.
    EXPECT_EQ(range->range->first_row, 10u);
    EXPECT_EQ(range->range->last_row, 509u);
    EXPECT_EQ(range->range->first_column, 0u);
    EXPECT_EQ(range->range->last_column, 7u);
    // A save of everything is marked by having no range.
    EXPECT_FALSE(parse_command("*PX:REPORT:SAVE \"r.csv\" -SAVEALL")->range);

    // Only one space separates the verb from its text: of the two typed after SIM:ECHO, the second
    // is kept, and so is the trailing one.
    EXPECT_EQ(parse_command("SIM:ECHO  two  spaces ")->text, " two  spaces ");
}

TEST(CommandParser, RefusesWhatTheApplicationCannotTake) {
    struct Case {
        std::string_view text;
        Code code;
    };
    // A line whose spelling, letter case, spacing or quotes are off is a format error; one that
    // reads properly but carries a wrong, repeated, extra or missing option is a parameter error.
    // So "*IDN? " with a bare trailing space is the first kind and "*IDN? now" the second. An
    // empty quoted path counts as a bad parameter, and -SAVESPLIT has a code of its own.
    const Case cases[] = {
        {"", Code::InputCommandFormatError},
        {"*IDN", Code::InputCommandFormatError},
        {"*idn?", Code::InputCommandFormatError},
        {" *IDN?", Code::InputCommandFormatError},
        {"*IDN? ", Code::InputCommandFormatError},
        {"*IDN?\n", Code::InputCommandFormatError},
        {"*FILE:LOAD", Code::InputCommandFormatError},
        {"*FILE:LOAD x.json", Code::InputCommandFormatError},
        {"*FILE:LOAD  \"x.json\"", Code::InputCommandFormatError},
        {"*FILE:LOAD \"x.json", Code::InputCommandFormatError},
        {"*FILE:LOAD \"x\"y\"", Code::InputCommandFormatError},
        {"*FILE:CLOSE", Code::InputCommandFormatError},
        {"*LA:DECODEREPORT:SAVE \"r.csv\"  -NOTS", Code::InputCommandFormatError},
        {"*FILE:LOAD \"\"", Code::InputParameterInvalid},
        {"*FILE:LOAD \"a.json\" \"b.json\"", Code::InputParameterInvalid},
        {"*IDN? now", Code::InputParameterInvalid},
        {"*FILE:CLOSE -SOME", Code::InputParameterInvalid},
        {"*FILE:CLOSE -ALL -CURRENT", Code::InputParameterInvalid},
        {"*FILE:SAVEIMAGE \"shot.png\"", Code::InputParameterInvalid},
        {"*FILE:SAVEIMAGE \"shot.png\" -FULL", Code::InputParameterInvalid},
        {"*LA:DECODEREPORT:SAVE \"r.csv\" -NOTS -NOTS", Code::InputParameterInvalid},
        {"*LA:DECODEREPORT:SAVE \"r.csv\" -SAVEALL", Code::InputParameterInvalid},
        {"*PX:REPORT:SAVE \"r.csv\"", Code::InputParameterInvalid},
        {"*PX:REPORT:SAVE \"r.csv\" -SAVERANGE 1 2 3", Code::InputParameterInvalid},
        {"*PX:REPORT:SAVE \"r.csv\" -SAVERANGE 1 2 3 -4", Code::InputParameterInvalid},
        {"*PX:REPORT:SAVE \"r.csv\" -SAVERANGE 1 2 3 x", Code::InputParameterInvalid},
        {"*PX:REPORT:SAVE \"r.csv\" -SAVEALL -NOTS", Code::InputParameterInvalid},
        {"*PX:REPORT:SAVE \"r.csv\" -SAVESPLIT 100", Code::UnsupportFeature},
    };
    for (const auto& c : cases) {
        auto command = parse_command(c.text);
        ASSERT_FALSE(command) << c.text;
        EXPECT_EQ(command.error(), c.code) << c.text;
    }
}

}  // namespace
}  // namespace zentho::sim
