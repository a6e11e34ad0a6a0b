// The lexical path rules: each style's roots, then the names after them resolved alike.
#include "core/path_rules.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.hpp"

namespace zentho {
namespace {

constexpr std::array<std::string_view, 8> kRefusals{
    "it is empty",                                                                  // Empty
    "it contains a NUL byte",                                                       // NulByte
    "it is not absolute, and the folder it would start from is unknown",            // Relative
    "a UNC path names a server and a share, as in \\\\server\\share\\file",         // IncompleteUnc
    "a \\\\?\\ or \\\\.\\ path is not normalised by Windows, so it is not judged",  // DevicePath
    "Windows drops a dot or space that ends a name, so the name is not what it reads",
    "it holds a .. name, which the system takes after following any link before it, so where it "
    "leads cannot be told from its text",  // ParentName
    "Windows takes a name such as NUL, CON, COM1 or LPT1, with any extension, for a device, not "
    "a file",  // DeviceName
};
static_assert(kRefusals.size() == static_cast<std::size_t>(PathRefusal::DeviceName) + 1);

bool is_separator(char c, PathStyle style) {
    return c == '/' || (style == PathStyle::Windows && c == '\\');
}

// The root of an absolute path and where its names begin.
struct Root {
    std::string text;
    std::size_t rest;
};

// The next name from `at` on, skipping separators; empty at the end.
std::string_view next_name(std::string_view path, std::size_t& at, PathStyle style) {
    while (at < path.size() && is_separator(path[at], style)) ++at;
    const std::size_t start = at;
    while (at < path.size() && !is_separator(path[at], style)) ++at;
    return path.substr(start, at - start);
}

std::expected<Root, PathRefusal> windows_root(std::string_view path) {
    const auto separator = [](char c) { return is_separator(c, PathStyle::Windows); };
    if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
        if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && separator(path[3]))
            return std::unexpected(PathRefusal::DevicePath);
        if (path.size() > 2 && separator(path[2]))
            return std::unexpected(PathRefusal::IncompleteUnc);
        std::size_t at = 2;
        const auto server = next_name(path, at, PathStyle::Windows);
        const auto share = next_name(path, at, PathStyle::Windows);
        if (server.empty() || share.empty()) return std::unexpected(PathRefusal::IncompleteUnc);
        return Root{"\\\\" + std::string(server) + "\\" + std::string(share) + "\\", at};
    }
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    // `C:` alone and `C:x` start from the drive's current folder, `\x` from the current drive.
    if (!drive || path.size() < 3 || !separator(path[2]))
        return std::unexpected(PathRefusal::Relative);
    const char letter = path[0] >= 'a' ? static_cast<char>(path[0] - 'a' + 'A') : path[0];
    return Root{std::string{letter, ':', '\\'}, 3};
}

std::expected<Root, PathRefusal> root_of(std::string_view path, PathStyle style) {
    if (style == PathStyle::Windows) return windows_root(path);
    if (path.front() != '/') return std::unexpected(PathRefusal::Relative);
    return Root{"/", 1};
}

// Whether Windows opens a device for this name in whatever folder it stands: the part before a
// dot or colon, spaces at its end dropped, is one of the reserved names, in any letter case.
bool is_device_name(std::string_view name) {
    std::string_view base = name.substr(0, name.find_first_of(".:"));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    constexpr std::array<std::string_view, 6> kDevices{"CON", "PRN",    "AUX",
                                                       "NUL", "CONIN$", "CONOUT$"};
    if (std::ranges::any_of(kDevices, [&](std::string_view d) { return ascii_iequal(base, d); }))
        return true;
    // COM and LPT with a digit, the superscripts one to three (in UTF-8) included.
    if (base.size() < 4) return false;
    const std::string_view port = base.substr(0, 3), digit = base.substr(3);
    if (!ascii_iequal(port, "COM") && !ascii_iequal(port, "LPT")) return false;
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
           digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// Names compared as the style compares them.
bool same_text(std::string_view a, std::string_view b, PathStyle style) {
    if (style == PathStyle::Posix) return a == b;
    return ascii_iequal(a, b);
}

}  // namespace

std::string_view describe(PathRefusal refusal) {
    return kRefusals[static_cast<std::size_t>(refusal)];
}

std::expected<NormalPath, PathRefusal> normalise_path(std::string_view path, PathStyle style) {
    if (path.empty()) return std::unexpected(PathRefusal::Empty);
    if (path.find('\0') != std::string_view::npos) return std::unexpected(PathRefusal::NulByte);
    auto root = root_of(path, style);
    if (!root) return std::unexpected(root.error());

    std::vector<std::string_view> names;
    for (std::size_t at = root->rest; at < path.size();) {
        const auto name = next_name(path, at, style);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (style == PathStyle::Posix) return std::unexpected(PathRefusal::ParentName);
            if (!names.empty()) names.pop_back();
            continue;
        }
        if (style == PathStyle::Windows) {
            if (is_device_name(name)) return std::unexpected(PathRefusal::DeviceName);
            if (name.back() == '.' || name.back() == ' ')
                return std::unexpected(PathRefusal::TrailingDotOrSpace);
        }
        names.push_back(name);
    }
    NormalPath normal{style, std::move(root->text)};
    const char separator = style == PathStyle::Windows ? '\\' : '/';
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) normal.text += separator;
        normal.text += names[i];
    }
    return normal;
}

bool is_inside(const NormalPath& path, const NormalPath& folder) {
    if (path.style != folder.style || path.text.size() < folder.text.size()) return false;
    const std::string_view head = std::string_view(path.text).substr(0, folder.text.size());
    if (!same_text(head, folder.text, folder.style)) return false;
    // A root ends in its separator; any other folder must be followed by one, or by nothing.
    return path.text.size() == folder.text.size() || is_separator(folder.text.back(), path.style) ||
           is_separator(path.text[folder.text.size()], path.style);
}

}  // namespace zentho
