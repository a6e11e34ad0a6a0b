// The lexical path rules of both styles, whatever the build's own: normal forms, refusals, and
// which paths lie inside which folders.
#include "path_rules.hpp"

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
        {Posix, "/lab/../etc/passwd", "/etc/passwd"},
        {Posix, "/..", "/"},
        {Posix, "/../../lab/x", "/lab/x"},
        {Posix, "/lab/runs/../..", "/"},
        {Posix, "/lab/...", "/lab/..."},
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
        {Posix, "/lab/x/../y", "/lab", true},
        {Posix, "/lab/..", "/lab", false},
        {Posix, "/lab/../etc", "/lab", false},
        {Posix, "/lab2", "/lab", false},
        {Posix, "/lab2/x", "/lab", false},
        {Posix, "/la", "/lab", false},
        {Posix, "/Lab/x", "/lab", false},
        {Posix, "/anything", "/", true},
        {Posix, "/", "/", true},
        {Posix, "/", "/lab", false},
        {Posix, "/../lab/x", "/lab", true},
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
