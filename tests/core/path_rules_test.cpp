// The lexical path rules of both styles, whatever the build's own: normal forms, refusals, and
// which paths lie inside which folders.
#include "core/path_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace zentho {
namespace {

using enum PathStyle;
using enum PathRefusal;

struct NormalCase {
    PathStyle style;
    std::string path;
    std::variant<std::string, PathRefusal> expected;
};

TEST(PathRules, NormalFormsAndRefusals) {
    using namespace std::string_literals;
    const NormalCase cases[] = {
        {Posix, "/", "/"},
        {Posix, "/lab", "/lab"},
        {Posix, "/lab/", "/lab"},
        {Posix, "//lab///runs//", "/lab/runs"},
        {Posix, "/lab/./runs/.", "/lab/runs"},
        // Linux follows a link before `..`: with `/lab/a/b/top -> /lab`, `top/../../x` is `/x`.
        {Posix, "/lab/a/b/top/../../x.csv", ParentName},
        {Posix, "/lab/../etc/passwd", ParentName},
        {Posix, "/..", ParentName},
        {Posix, "/lab/..", ParentName},
        {Posix, "/lab/../", ParentName},
        {Posix, "//lab//..//x", ParentName},
        {Posix, "/lab/...", "/lab/..."},
        {Posix, "/lab/..x/x..", "/lab/..x/x.."},
        {Posix, "/lab/NUL.csv", "/lab/NUL.csv"},  // device names are Windows's alone
        {Posix, "/lab/con", "/lab/con"},
        {Posix, "/lab/a\\..\\b", "/lab/a\\..\\b"},  // a backslash is part of a name
        {Posix, "/Lab/Run.CSV", "/Lab/Run.CSV"},
        {Posix, "/lab/name. ", "/lab/name. "},
        {Posix, "", Empty},
        {Posix, "lab/x", Relative},
        {Posix, "./x", Relative},
        {Posix, "C:/lab", Relative},
        {Posix, "/lab/\0x"s, NulByte},
        {Windows, "C:\\", "C:\\"},
        {Windows, "C:/", "C:\\"},
        {Windows, "c:\\lab", "C:\\lab"},
        {Windows, "C:\\Lab\\..\\Lab\\x", "C:\\Lab\\x"},
        {Windows, "C:/lab\\runs//run1.png", "C:\\lab\\runs\\run1.png"},
        {Windows, "C:\\lab\\", "C:\\lab"},
        {Windows, "C:\\..\\..\\Windows", "C:\\Windows"},
        {Windows, "C:\\lab\\...x", "C:\\lab\\...x"},
        {Windows, "\\\\server\\share", "\\\\server\\share\\"},
        {Windows, "//server/share/lab/", "\\\\server\\share\\lab"},
        {Windows, "\\\\server\\share\\..\\other", "\\\\server\\share\\other"},
        {Windows, "\\\\Server\\Share\\lab\\..\\..", "\\\\Server\\Share\\"},
        {Windows, "C:", Relative},
        {Windows, "C:lab\\x", Relative},
        {Windows, "\\lab\\x", Relative},
        {Windows, "lab\\x", Relative},
        {Windows, "1:\\lab", Relative},
        {Windows, "\\\\server", IncompleteUnc},
        {Windows, "\\\\server\\", IncompleteUnc},
        {Windows, "\\\\\\server\\share", IncompleteUnc},
        {Windows, "\\\\?\\C:\\lab", DevicePath},
        {Windows, "//./C:/lab", DevicePath},
        {Windows, "C:\\lab.\\x", TrailingDotOrSpace},
        {Windows, "C:\\lab\\.. \\x", TrailingDotOrSpace},
        {Windows, "C:\\lab\\run1.png ", TrailingDotOrSpace},
        // Windows opens a device for these names in any folder, with any extension and case,
        // with spaces before the dot, and with the dots and spaces it strips after them.
        {Windows, "C:\\lab\\NUL.csv", DeviceName},
        {Windows, "C:\\lab\\nul", DeviceName},
        {Windows, "C:\\lab\\Con", DeviceName},
        {Windows, "C:\\lab\\CON.tar.gz", DeviceName},
        {Windows, "C:\\lab\\prn.txt", DeviceName},
        {Windows, "C:\\lab\\aux", DeviceName},
        {Windows, "C:\\lab\\COM1", DeviceName},
        {Windows, "C:\\lab\\com9.csv", DeviceName},
        {Windows, "C:\\lab\\COM0", DeviceName},
        {Windows, "C:\\lab\\Lpt1.png", DeviceName},
        {Windows, "C:\\lab\\LPT\xC2\xB9.csv", DeviceName},
        {Windows, "C:\\lab\\com\xC2\xB3", DeviceName},
        {Windows, "C:\\lab\\CONIN$", DeviceName},
        {Windows, "C:\\lab\\conout$.log", DeviceName},
        {Windows, "C:\\lab\\NUL .csv", DeviceName},
        {Windows, "C:\\lab\\NUL.", DeviceName},
        {Windows, "C:\\lab\\nul. .", DeviceName},
        {Windows, "C:\\lab\\COM1 ", DeviceName},
        {Windows, "C:\\lab\\con:stream", DeviceName},
        {Windows, "C:/NUL/x.csv", DeviceName},
        {Windows, "\\\\server\\share\\aux.csv", DeviceName},
        // Names that only start like one are files.
        {Windows, "C:\\lab\\NULL.csv", "C:\\lab\\NULL.csv"},
        {Windows, "C:\\lab\\console.csv", "C:\\lab\\console.csv"},
        {Windows, "C:\\lab\\COM10", "C:\\lab\\COM10"},
        {Windows, "C:\\lab\\LPT", "C:\\lab\\LPT"},
        {Windows, "C:\\lab\\COMA.csv", "C:\\lab\\COMA.csv"},
        {Windows, "C:\\lab\\COM\xC2\xB4", "C:\\lab\\COM\xC2\xB4"},
        {Windows, "C:\\lab\\x.NUL", "C:\\lab\\x.NUL"},
        {Windows, "C:\\lab\\CONIN", "C:\\lab\\CONIN"},
        {Windows, "", Empty},
        {Windows, "C:\\lab\\\0"s, NulByte},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.style == Windows ? "windows " : "posix ") + c.path);
        const auto normal = normalise_path(c.path, c.style);
        if (const auto* text = std::get_if<std::string>(&c.expected)) {
            ASSERT_TRUE(normal) << describe(normal.error());
            EXPECT_EQ(normal->text, *text);
            EXPECT_EQ(normal->style, c.style);
            // The normal form is its own normal form.
            EXPECT_EQ(normalise_path(normal->text, c.style)->text, *text);
        } else {
            ASSERT_FALSE(normal) << normal->text;
            EXPECT_EQ(normal.error(), std::get<PathRefusal>(c.expected));
        }
    }
}

TEST(PathRules, InsideAFolder) {
    const struct {
        PathStyle style;
        const char* path;
        const char* folder;
        bool inside;
    } cases[] = {
        {Posix, "/lab", "/lab", true},
        {Posix, "/lab/", "/lab", true},
        {Posix, "/lab/runs/x.csv", "/lab/", true},
        {Posix, "/lab/./x/./y", "/lab", true},
        {Posix, "/lab2", "/lab", false},
        {Posix, "/lab2/x", "/lab", false},
        {Posix, "/la", "/lab", false},
        {Posix, "/Lab/x", "/lab", false},
        {Posix, "/anything", "/", true},
        {Posix, "/", "/", true},
        {Posix, "/", "/lab", false},
        {Windows, "C:\\Lab\\..\\Lab\\x", "c:/lab", true},
        {Windows, "c:/LAB/RUNS", "C:\\lab\\", true},
        {Windows, "C:\\lab", "C:\\lab", true},
        {Windows, "C:\\lab2\\x", "C:\\lab", false},
        {Windows, "C:\\lab\\..\\x", "C:\\lab", false},
        {Windows, "D:\\lab\\x", "C:\\lab", false},
        {Windows, "D:\\x", "C:\\", false},
        {Windows, "C:\\x", "C:\\", true},
        {Windows, "\\\\server\\share\\lab\\x", "\\\\SERVER\\share", true},
        {Windows, "\\\\server\\share\\..\\x", "\\\\server\\share\\", true},
        {Windows, "\\\\server\\other\\x", "\\\\server\\share", false},
        {Windows, "\\\\server\\share2\\x", "\\\\server\\share", false},
        {Windows, "C:\\share\\x", "\\\\server\\share", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
        const auto path = normalise_path(c.path, c.style);
        const auto folder = normalise_path(c.folder, c.style);
        ASSERT_TRUE(path && folder);
        EXPECT_EQ(is_inside(*path, *folder), c.inside);
    }
    // A path of the other style is never inside, even with the same text.
    EXPECT_FALSE(is_inside(*normalise_path("/lab", Posix), NormalPath{Windows, "/lab"}));
}

}  // namespace
}  // namespace zentho
