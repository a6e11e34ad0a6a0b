// The platform layer: everything that differs between Linux and Windows lives behind these calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zentho::platform {

using LibraryHandle = void*;

// The client library's file name when none is given: "Zentho64.dll" on Windows.
std::filesystem::path default_library_name();

// Opens a dynamic library with the ordinary search rules (dlopen; LoadLibraryExW without flags,
// with the critical-error box off for the calling thread).
std::expected<LibraryHandle, LoaderFailure> open_library(const std::filesystem::path& path);
// The address of an export, or null.
void* find_symbol(LibraryHandle library, const char* name);
void close_library(LibraryHandle library);

// An environment variable as an operating-system string; unset or empty gives nothing.
std::optional<std::filesystem::path> env_path(const char* name);

// A path as UTF-8 text for messages; what cannot be represented becomes U+FFFD.
std::string display_path(const std::filesystem::path& path);

// A path from text given on the command line (UTF-8 on Linux as on Windows, see `utf8_args`).
std::filesystem::path path_from_utf8(std::string_view text);

std::uint64_t process_id();

// Fills `out` from the system's cryptographic generator (getrandom on Linux, BCryptGenRandom on
// Windows), for values others must not guess. False when the system gave fewer bytes; the
// caller then has none to use, never a weaker substitute.
bool random_bytes(std::span<unsigned char> out);
// 128 bits of random_bytes as 32 lowercase hex digits: an id no one can guess. Nothing when the
// system's generator failed.
std::optional<std::string> random_id();

// Where temporary export files go. Windows: the per-user temporary directory. Elsewhere the
// shared temporary directory is world-writable, so a private folder inside it (or inside
// $XDG_RUNTIME_DIR when set): "zentho-{uid}", created with mode 0700 when missing, tightened to
// 0700 when looser. When that name is taken by something that is not ours (a link, not a
// folder, another user's), a fresh folder "zentho-{uid}-XXXXXX" with a random suffix is made
// for this process instead (mode 0700), so nobody can block us by planting the name; it is
// removed when the process ends. The error names the folder that could not be used.
std::expected<std::filesystem::path, std::string> private_temp_directory();

// Whether another process still has a file open, as far as the platform can tell.
enum class FileHolder : std::uint8_t {
    Unknown,  // the platform cannot tell (Linux; Windows where the query is not offered)
    Held,     // another process has it open: its writer may not be done
    None,     // nobody else has it open: what it holds is final
};

// A look at a file without reading it.
struct FileState {
    std::uint64_t size = 0;
    FileHolder holder = FileHolder::Unknown;
    // When it was last written, in the platform's own units: only for telling two looks apart.
    std::uint64_t written = 0;
    // Which file it is (device and inode; volume and file index on Windows): a file deleted and
    // made anew under the same name is another one.
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
};

// Follows who opens and closes one file, where the platform tells that only as it happens
// (Linux: inotify on the file's folder), so that a look can say whether a writer still has the
// file open without standing in its way. Made before the command that has the file written is
// sent, so that no open is missed; used by one thread at a time. Knows nothing on Windows (where
// file_state asks the system who holds the file), when the system refuses a watch, or when
// events were lost.
class FileWatch {
  public:
    explicit FileWatch(const std::filesystem::path& path);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Held while a process that opened the file has not closed it, None once every one did.
    FileHolder holder();

  private:
    int fd_ = -1;
    std::string name_;
    std::uint64_t opens_ = 0;
    std::uint64_t closes_ = 0;
    bool made_ = false;  // created, and its creator's open not seen yet
    bool known_ = false;
};

// Nothing when the file does not exist or cannot be looked at. Never stands in the way of the
// file's writer: it takes no access that another open could conflict with. With a watch, the
// holder is the watch's where the system cannot say.
std::optional<FileState> file_state(const std::filesystem::path& path, FileWatch* watch = nullptr);

// Appends to `out` up to `size` bytes of the file from byte `offset` on, fewer where it ends
// sooner; the number appended, or nothing when it cannot be read. On Windows the file is opened
// sharing reading, writing and deletion, so the application can go on writing or delete it while
// it is read, and reopen it in any way that shares reading.
std::optional<std::uint64_t> read_file_part(const std::filesystem::path& path, std::uint64_t offset,
                                            std::uint64_t size, std::string& out);

// A secret's file that users other than its owner may read: its permission bits (as 0644) when
// its group or others may read it; nothing when only its owner may, when it cannot be looked
// at, and on Windows, whose access lists no mode shows.
std::optional<std::uint32_t> readable_by_others(const std::filesystem::path& path);

// A path as the application's command language takes it: text, with what cannot be
// represented as U+FFFD, and (on Windows) forward slashes for backslashes.
std::string command_path(const std::filesystem::path& path);

// Front ends: the command line as UTF-8 (Windows arguments arrive as UTF-16; unpaired
// surrogates survive the round trip through path_from_utf8), and standard streams in binary
// mode so lines end in a bare line feed.
#ifdef _WIN32
std::vector<std::string> utf8_args(int argc, wchar_t** argv);
#endif
void set_binary_stdio();

// Reads up to `size` bytes of standard input, waiting for at least one; 0 at its end or when it
// cannot be read. For one reading thread, which may be left blocked here when the process ends.
std::size_t read_standard_input(char* buffer, std::size_t size);

// Whether read_standard_input would return at once: bytes are waiting, or the input has ended.
// False when that cannot be told (a Windows console).
bool standard_input_ready();

// For a program whose output is a pipe: writing after the reader has gone fails with an error
// the program can report, instead of ending the process (SIGPIPE). Windows already does so.
void report_broken_pipes();

}  // namespace zentho::platform

// Defines the program's entry point, handing `run` the command line as UTF-8 arguments.
#ifdef _WIN32
#define ZENTHO_ENTRY_POINT(run)                                \
    int wmain(int argc, wchar_t** argv) {                      \
        ::zentho::platform::set_binary_stdio();                \
        return run(::zentho::platform::utf8_args(argc, argv)); \
    }
#else
#define ZENTHO_ENTRY_POINT(run)                                  \
    int main(int argc, char** argv) {                            \
        return run(std::vector<std::string>(argv, argv + argc)); \
    }
#endif
