// Lexical rules for paths on the application's host: an absolute path's normal form, and
// whether it lies inside a folder. Nothing here touches a filesystem: the paths name places on
// the application's host, which may see links and mounts that no lexical rule could know.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zentho {

// How a host spells its paths. Windows takes both slash kinds, drive letters and UNC roots
// (`\\server\share\`), and compares names without regard to ASCII letter case.
enum class PathStyle : std::uint8_t { Posix, Windows };

inline constexpr PathStyle kNativePathStyle =
    std::filesystem::path::preferred_separator == '\\' ? PathStyle::Windows : PathStyle::Posix;

// Why a path has no normal form: it cannot be judged without knowing more than its text.
enum class PathRefusal : std::uint8_t {
    Empty,
    NulByte,
    Relative,            // includes `C:x` and `\x` on Windows: they depend on a current folder
    IncompleteUnc,       // `\\server` without a share
    DevicePath,          // `\\?\` and `\\.\`, which Windows does not normalise as other paths
    TrailingDotOrSpace,  // Windows strips these from a name, so the name is not what it reads
    ParentName,          // `..` on Posix, which the kernel takes after following a link
    DeviceName           // `NUL`, `CON.csv`, `com1`: Windows opens a device, in any folder
};

// The refusal in words, to follow "the path … cannot be judged: ".
std::string_view describe(PathRefusal refusal);

// An absolute path with `.` resolved, separators single and, on Windows, backslashes, `..`
// resolved (at the root it stays there) and the drive letter upper-case. Windows resolves `..`
// on the text, as done here; Linux follows a link before it goes up (`/lab/top/..` with
// `top -> /x/y` is `/x`), so a Posix path with a `..` name is refused, as no text rule can tell
// where it leads. It is its root (`/`, `C:\`, `\\server\share\`) followed by names, with no
// separator at the end unless it is the root alone.
struct NormalPath {
    PathStyle style;
    std::string text;
};

std::expected<NormalPath, PathRefusal> normalise_path(std::string_view path,
                                                      PathStyle style = kNativePathStyle);

// Whether `path` is `folder` or lies below it; paths of different styles never do. `/lab2` is
// not inside `/lab`; on Windows `c:\LAB\x` is inside `C:\lab`.
bool is_inside(const NormalPath& path, const NormalPath& folder);

}  // namespace zentho
