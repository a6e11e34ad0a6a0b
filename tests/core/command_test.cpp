// Command builders: the commands they produce and the parameters they refuse.
#include "core/command.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <span>

namespace zentho {
namespace {

// Runs the command builders through tables of Case rows, each pairing a deferred builder call with
// the exact command text or the exact error message it must give. check() makes the calls and
// compares, so the tests hold little but data. Expected refusals are formatted by Error itself,
// through extension_message() and quote_message(), which leaves the sentence around a reason to
// the error tests and pins only the reason here. The last test looks at what the tables cannot
// show: the fixed close commands and the fields a refusal carries.
constexpr std::string_view kEmpty = "parameter is empty";
constexpr std::string_view kQuote =
    "parameter contains a double quote, which the command parser cannot escape";
constexpr std::string_view kLineBreak =
    "parameter contains a line break, which would end the command";
constexpr std::string_view kControl = "parameter contains a control character";

// The call is stored as a function rather than as its result, so that it runs inside check(),
// under the trace that names its row.
struct Case {
    const char* name;
    std::function<Result<std::string>()> build;
    std::string expected;  // the command, or the error's message
    // A refusal row has to set this. Left false, check() takes the message in `expected` for a
    // command and stops at the missing value.
    bool refused = false;
};

// Formats the real error, so "the image path" with ".png" gives "the image path must name a file
// with an extension, such as .png".
std::string extension_message(std::string_view what, std::string_view example) {
    return Error(Error::MissingFileExtension{what, example}).message();
}

// Puts the reason behind the fixed start of the message: kEmpty becomes "parameter cannot be
// expressed in a command: parameter is empty".
std::string quote_message(std::string_view reason) {
    return Error(Error::UnquotableParameter{reason}).message();
}

// The ASSERT lines return from this function, so a row that succeeds where it should fail, or the
// reverse, ends its table and later rows do not run. A row with merely the wrong text is reported
// and the loop goes on.
void check(std::span<const Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto built = c.build();
        if (c.refused) {
            // Must come before error() is read, because a result that holds a command has no error
            // to show.
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error().message(), c.expected);
        } else {
            // Guards the dereference below and prints the refusal's message, which tells why a
            // command expected to be built was not.
            ASSERT_TRUE(built) << built.error().message();
            EXPECT_EQ(*built, c.expected);
        }
    }
}

// Builders differ in what they ask of a path. Saving an image, a decode report with options or the
// whole exerciser report needs a file extension; loading, la_decodereport_save_all() and the
// exerciser range accept a bare name such as "p".
TEST(CommandTest, BuildersProduceOrRefuse) {
    using namespace command;
    const std::string image = extension_message("the image path", ".png");
    const std::string report = extension_message("the report path", ".csv");
    // An extension needs text on both sides of the last dot in the last path component. "run1."
    // has nothing after the dot, ".png" nothing before it, and in "D:/shots.d/run1" the dot
    // belongs to a folder, so all three are refused, while "shot.anything" passes because the
    // extension's own text is not checked.
    const Case cases[] = {
        {"load with spaces", [] { return file_load("C:/My Captures/run 1.zcap"); },
         "*FILE:LOAD \"C:/My Captures/run 1.zcap\""},
        {"load without extension", [] { return file_load("capture"); }, "*FILE:LOAD \"capture\""},
        {"load empty", [] { return file_load(""); }, quote_message(kEmpty), true},
        {"load quote", [] { return file_load("a\"b.zcap"); }, quote_message(kQuote), true},
        {"image", [] { return save_waveform_image("D:/shots/run1.png"); },
         "*FILE:SAVEIMAGE \"D:/shots/run1.png\" -WAVEAREA"},
        {"image backslashes", [] { return save_waveform_image("D:\\shots\\run1.bmp"); },
         "*FILE:SAVEIMAGE \"D:\\shots\\run1.bmp\" -WAVEAREA"},
        {"image other extension", [] { return save_waveform_image("shot.anything"); },
         "*FILE:SAVEIMAGE \"shot.anything\" -WAVEAREA"},
        {"image non-ASCII", [] { return save_waveform_image("D:/bilder/\xc3\xa4.jpg"); },
         "*FILE:SAVEIMAGE \"D:/bilder/\xc3\xa4.jpg\" -WAVEAREA"},
        {"image empty", [] { return save_waveform_image(""); }, image, true},
        {"image no dot", [] { return save_waveform_image("D:/shots/run1"); }, image, true},
        {"image trailing dot", [] { return save_waveform_image("run1."); }, image, true},
        {"image dot first", [] { return save_waveform_image(".png"); }, image, true},
        {"image dot first after slash", [] { return save_waveform_image("D:\\shots\\.png"); },
         image, true},
        {"image dot in directory", [] { return save_waveform_image("D:/shots.d/run1"); }, image,
         true},
        {"image quote", [] { return save_waveform_image("a\"b.png"); }, quote_message(kQuote),
         true},
        {"decode default layout", [] { return la_decodereport_save("out.csv", {}); },
         "*LA:DECODEREPORT:SAVE \"out.csv\""},
        {"decode all options",
         [] {
             // Each field moved off its default adds one flag, in the fixed order -NOTS, -USESEC,
             // -NOHEADER; the default layout adds none.
             return la_decodereport_save("out.csv", {.include_timestamp = false,
                                                     .timestamp_in_seconds = true,
                                                     .include_header = false});
         },
         "*LA:DECODEREPORT:SAVE \"out.csv\" -NOTS -USESEC -NOHEADER"},
        {"decode seconds only",
         [] { return la_decodereport_save("out.txt", {.timestamp_in_seconds = true}); },
         "*LA:DECODEREPORT:SAVE \"out.txt\" -USESEC"},
        {"decode no header only",
         [] {
             // Without names the values fill the fields in declaration order: include_timestamp,
             // timestamp_in_seconds, include_header. Only the last differs from its default, so
             // only -NOHEADER appears.
             return la_decodereport_save("out.csv", {true, false, false});
         },
         "*LA:DECODEREPORT:SAVE \"out.csv\" -NOHEADER"},
        {"decode no extension", [] { return la_decodereport_save("out", {}); }, report, true},
        {"decode quote", [] { return la_decodereport_save("o\"ut.csv", {}); },
         quote_message(kQuote), true},
        {"decode whole without extension", [] { return la_decodereport_save_all("/tmp/page"); },
         "*LA:DECODEREPORT:SAVE \"/tmp/page\""},
        {"decode whole empty", [] { return la_decodereport_save_all(""); }, quote_message(kEmpty),
         true},
        {"exerciser all", [] { return px_report_save_all("x.csv"); },
         "*PX:REPORT:SAVE \"x.csv\" -SAVEALL"},
        {"exerciser all no extension", [] { return px_report_save_all("x"); }, report, true},
        {"exerciser range", [] { return px_report_save_range("p.csv", 10, 509, 0, 7); },
         "*PX:REPORT:SAVE \"p.csv\" -SAVERANGE 10 509 0 7"},
        {"exerciser range large numbers",
         [] { return px_report_save_range("p", 0, UINT64_MAX, 3, 4); },
         "*PX:REPORT:SAVE \"p\" -SAVERANGE 0 18446744073709551615 3 4"},
        {"exerciser range quote", [] { return px_report_save_range("\"", 0, 1, 0, 1); },
         quote_message(kQuote), true},
        {"save range decode is whole",
         [] { return save_range(ReportSource::La, "t.csv", 5, 9, 3); },
         "*LA:DECODEREPORT:SAVE \"t.csv\""},
        {"save range exerciser",
         [] { return save_range(ReportSource::Exerciser, "t.csv", 1000, 1199, 7); },
         "*PX:REPORT:SAVE \"t.csv\" -SAVERANGE 1000 1199 0 7"},
    };
    // The final rows show save_range() choosing by source. For La the numbers 5, 9 and 3 leave no
    // trace, since the whole report is saved; for Exerciser, 1000, 1199 and 7 become "1000 1199 0
    // 7", with a 0 put in before the last number.
    check(cases);
}

// A line break would end the command and run the rest as commands of their own.
TEST(CommandTest, EveryBuilderRefusesControlCharacters) {
    using namespace command;
    // Line feed and carriage return share this reason; tab, escape, U+0001 and U+001F get the
    // general one below.
    const std::string line_break = quote_message(kLineBreak);
    const std::string control = quote_message(kControl);
    // The order of the checks decides which message a path with several faults gets: the extension
    // first, then the quote, then control characters. The injected image path holds a dot with
    // text after it, so it passes the extension check and is stopped by its line feed, while
    // "a\nb" already fails for want of an extension.
    const Case cases[] = {
        {"image injecting a command",
         [] { return save_waveform_image("a.png\n*FILE:CLOSE -ALL\n"); }, line_break, true},
        {"load line feed", [] { return file_load("a\nb.zcap"); }, line_break, true},
        {"load carriage return", [] { return file_load("run.zcap\r"); }, line_break, true},
        {"load tab", [] { return file_load("a\tb.zcap"); }, control, true},
        {"load escape", [] { return file_load("\x1b[2Jrun.zcap"); }, control, true},
        {"load U+0001", [] { return file_load("\x01"); }, control, true},
        {"decode U+001F", [] { return la_decodereport_save("a\x1f.csv", {}); }, control, true},
        {"decode whole line feed", [] { return la_decodereport_save_all("/tmp/a\nb"); }, line_break,
         true},
        {"exerciser all carriage return", [] { return px_report_save_all("\rx.csv"); }, line_break,
         true},
        {"exerciser range tab", [] { return px_report_save_range("p\t.csv", 0, 1, 0, 1); }, control,
         true},
        {"save range line feed", [] { return save_range(ReportSource::La, "t\n.csv", 0, 1, 1); },
         line_break, true},
        {"quote first refuses the quote", [] { return file_load("\"\n"); }, quote_message(kQuote),
         true},
        {"extension is checked first", [] { return save_waveform_image("a\nb"); },
         extension_message("the image path", ".png"), true},
        // DEL is a valid character of a Windows file name and does not end a command.
        {"load keeps DEL", [] { return file_load("a\x7f.zcap"); }, "*FILE:LOAD \"a\x7f.zcap\""},
        // The session refuses NUL in any command, raw ones included.
        {"load leaves NUL to the session", [] { return file_load(std::string_view("a\0b", 3)); },
         std::string("*FILE:LOAD \"a\0b\"", 16)},
    };
    // The NUL row gives explicit lengths, as a plain literal would be cut at the NUL. Its command
    // is 16 bytes: 11 for "*FILE:LOAD " with the space, 2 for the quotes and 3 for the name.
    check(cases);
}

TEST(CommandTest, CloseAndQuote) {
    EXPECT_EQ(command::file_close(true), "*FILE:CLOSE -ALL");
    EXPECT_EQ(command::file_close(false), "*FILE:CLOSE -CURRENT");
    EXPECT_EQ(*command::quote("a b"), "\"a b\"");
    // An empty image path is reported as lacking an extension, not as an empty parameter, because
    // the extension is checked first.
    const auto refused = command::save_waveform_image("");
    ASSERT_FALSE(refused);
    // as() gives a null pointer when the error is of another kind, so the pointer is asserted
    // before its fields are read.
    const auto* missing = refused.error().as<Error::MissingFileExtension>();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->what, "the image path");
    EXPECT_EQ(missing->example, ".png");
}

}  // namespace
}  // namespace zentho
