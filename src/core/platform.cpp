// Linux and Windows implementations of the platform layer.
#include "core/platform.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/temporary.hpp"
#include "core/text.hpp"

namespace zentho::platform {

#ifdef _WIN32
namespace {

// UTF-16 to UTF-8; with `keep_surrogates`, unpaired surrogates are written as their
// three-byte form (WTF-8) so that path_from_utf8 gets them back, else as U+FFFD.
std::string narrow(std::wstring_view wide, bool keep_surrogates) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t c = wide[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF && !keep_surrogates) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

std::wstring widen(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = decode_utf8(text, i, true);
        char32_t c = step.code_point;
        i += step.length;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (c >> 10));
            out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
    }
    return out;
}

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length ? narrow({buffer, length}, false) : "unknown error";
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace

std::filesystem::path default_library_name() {
    return L"Zentho64.dll";
}

std::expected<LibraryHandle, LoaderFailure> open_library(const std::filesystem::path& path) {
    DWORD previous = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous);
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, 0);
    DWORD error = GetLastError();
    SetThreadErrorMode(previous, nullptr);
    if (!module)
        return std::unexpected(LoaderFailure{"LoadLibraryExW failed", system_message(error)});
    return reinterpret_cast<LibraryHandle>(module);
}

void* find_symbol(LibraryHandle library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_library(LibraryHandle library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

std::optional<std::filesystem::path> env_path(const char* name) {
    const std::wstring wide_name = widen(name);
    const wchar_t* value = _wgetenv(wide_name.c_str());
    if (!value || !*value) return std::nullopt;
    return std::filesystem::path(value);
}

std::string display_path(const std::filesystem::path& path) {
    return narrow(path.native(), false);
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return widen(text);
}

std::uint64_t process_id() {
    return GetCurrentProcessId();
}

bool random_bytes(std::span<unsigned char> out) {
    // The generator takes a ULONG count; ids and keys are far shorter.
    if (out.size() > 0xFFFFFFFFu) return false;
    return BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

std::expected<std::filesystem::path, std::string> private_temp_directory() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
    if (length == 0 || length > MAX_PATH + 1)
        return std::unexpected(std::string("the per-user temporary folder is not known"));
    return std::filesystem::path(std::wstring(buffer, length));
}

namespace {

// Who else has a file open, from ntdll's FileProcessIdsUsingFileInformation (offered since
// Windows 7; not by Wine, where the answer is Unknown).
FileHolder holder_of(HANDLE file) {
    using QueryInformationFile = LONG(NTAPI*)(HANDLE, void* io_status, void* information,
                                              ULONG length, int information_class);
    static const auto query = reinterpret_cast<QueryInformationFile>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    if (!query) return FileHolder::Unknown;
    constexpr int kProcessIdsUsingFile = 47;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    struct {
        LONG status;
        ULONG_PTR information;
    } io{};
    struct {
        ULONG count;
        ULONG_PTR ids[32];
    } processes{};
    const LONG status = query(file, &io, &processes, sizeof processes, kProcessIdsUsingFile);
    if (status == kInfoLengthMismatch) return FileHolder::Held;  // more than fit: not only us
    if (status < 0) return FileHolder::Unknown;
    const DWORD self = GetCurrentProcessId();
    const ULONG listed = std::min<ULONG>(processes.count, std::size(processes.ids));
    bool us = false;
    for (ULONG i = 0; i < listed; ++i) {
        if (processes.ids[i] != self) return FileHolder::Held;
        us = true;
    }
    // Our own handle must be listed: a list without it tells nothing.
    return us ? FileHolder::None : FileHolder::Unknown;
}

}  // namespace

FileWatch::FileWatch(const std::filesystem::path&) {}
FileWatch::~FileWatch() = default;
FileHolder FileWatch::holder() {
    return FileHolder::Unknown;
}

std::optional<FileState> file_state(const std::filesystem::path& path, FileWatch*) {
    // Opened for its attributes alone, sharing everything: an open that asks for no data access
    // takes no part in sharing checks, so the application can open, write, reopen or delete the
    // file whatever this handle does. The size comes through the handle: a directory entry can
    // lag behind a file open for writing.
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    // The holder before the size: a writer that closes in between has written all that the
    // size then says.
    const FileHolder holder = holder_of(file);
    LARGE_INTEGER size{};
    const bool known = GetFileSizeEx(file, &size) != 0;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool identified = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!known) return std::nullopt;
    const auto join = [](DWORD high, DWORD low) { return std::uint64_t{high} << 32 | low; };
    return FileState{
        .size = static_cast<std::uint64_t>(size.QuadPart),
        .holder = holder,
        .written = join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime),
        .volume = identified ? info.dwVolumeSerialNumber : 0,
        .index = identified ? join(info.nFileIndexHigh, info.nFileIndexLow) : 0};
}

std::optional<std::uint64_t> read_file_part(const std::filesystem::path& path, std::uint64_t offset,
                                            std::uint64_t size, std::string& out) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    const std::size_t start = out.size();
    bool failed = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) == 0;
    std::size_t got = 0;
    // Read straight into the string's room: nothing is zeroed first.
    out.resize_and_overwrite(start + static_cast<std::size_t>(size), [&](char* data, std::size_t) {
        while (!failed && got < size) {
            DWORD read = 0;
            const auto ask = static_cast<DWORD>(std::min<std::uint64_t>(size - got, 1u << 30));
            failed = ReadFile(file, data + start + got, ask, &read, nullptr) == 0;
            if (read == 0) break;
            got += read;
        }
        return failed ? start : start + got;
    });
    CloseHandle(file);
    if (failed) return std::nullopt;
    return got;
}

std::optional<std::uint32_t> readable_by_others(const std::filesystem::path&) {
    return std::nullopt;
}

std::string command_path(const std::filesystem::path& path) {
    std::string text = display_path(path);
    std::ranges::replace(text, '\\', '/');
    return text;
}

std::vector<std::string> utf8_args(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(narrow(argv[i], true));
    return args;
}

void set_binary_stdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::size_t read_standard_input(char* buffer, std::size_t size) {
    DWORD n = 0;
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
    // A pipe whose writer has gone fails with ERROR_BROKEN_PIPE: the end, as any failure is.
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, asked, &n, nullptr)) return 0;
    return n;
}

bool standard_input_ready() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    switch (GetFileType(input)) {
        case FILE_TYPE_DISK:
            return true;
        case FILE_TYPE_PIPE: {
            DWORD waiting = 0;
            // A pipe whose writer has gone fails here: a read would return its end at once.
            if (!PeekNamedPipe(input, nullptr, 0, nullptr, &waiting, nullptr)) return true;
            return waiting > 0;
        }
        default:
            return false;
    }
}

void report_broken_pipes() {}

#else

std::filesystem::path default_library_name() {
    return "libZentho64.so";
}

std::expected<LibraryHandle, LoaderFailure> open_library(const std::filesystem::path& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        return std::unexpected(LoaderFailure{"dlopen failed", reason ? reason : "unknown error"});
    }
    return handle;
}

void* find_symbol(LibraryHandle library, const char* name) {
    return dlsym(library, name);
}

void close_library(LibraryHandle library) {
    dlclose(library);
}

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::filesystem::path(value);
}

std::string display_path(const std::filesystem::path& path) {
    return to_utf8_lossy(path.native());
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::string(text);
}

std::uint64_t process_id() {
    return static_cast<std::uint64_t>(getpid());
}

bool random_bytes(std::span<unsigned char> out) {
    // Up to 256 bytes come whole once the pool is ready; longer reads and signals may split.
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// Appended piece by piece: g++ 12 warns falsely about "text" + std::string temporaries.
std::string in_quotes(const std::filesystem::path& path) {
    std::string text(1, '"');
    text.append(display_path(path)).push_back('"');
    return text;
}

// Makes `dir` when missing and checks that it is a folder of ours that only we can enter,
// tightening a looser mode; otherwise says what is wrong with it.
std::expected<void, std::string> make_private(const std::filesystem::path& dir, uid_t uid) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(in_quotes(dir) + " cannot be created: " + std::strerror(errno));
    // Checked through a descriptor of the folder itself, so a link cannot stand in for it.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(in_quotes(dir) +
                               (errno == ELOOP || errno == ENOTDIR
                                    ? std::string(" is a link or not a folder")
                                    : " cannot be opened: " + std::string(std::strerror(errno))));
    struct stat info {};
    std::expected<void, std::string> checked;
    if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode))
        checked = std::unexpected(in_quotes(dir) + " is not a folder");
    else if (info.st_uid != uid)
        checked = std::unexpected(in_quotes(dir) + " belongs to another user");
    else if ((info.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)
        checked =
            std::unexpected(in_quotes(dir) + " cannot be made private: " + std::strerror(errno));
    close(fd);
    return checked;
}

}  // namespace

std::expected<std::filesystem::path, std::string> private_temp_directory() {
    std::filesystem::path base;
    if (auto runtime = env_path("XDG_RUNTIME_DIR"); runtime && runtime->is_absolute())
        base = *runtime;
    else if (auto tmp = env_path("TMPDIR"); tmp && tmp->is_absolute())
        base = *tmp;
    else
        base = "/tmp";
    const uid_t uid = geteuid();
    const std::string prefix = "zentho-" + std::to_string(uid);
    const std::filesystem::path dir = base / prefix;
    auto usable = make_private(dir, uid);
    if (usable) return dir;

    // The name is taken by something that is not ours: a folder of this process's own, under a
    // name nobody can guess in advance, made once and checked again at each use.
    static std::mutex mutex;
    static std::filesystem::path own;
    std::lock_guard lock(mutex);
    if (!own.empty() && own.parent_path() == base && make_private(own, uid)) return own;
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        return std::unexpected(usable.error() + ", and no folder of its own can be made in " +
                               in_quotes(base) + ": " + std::strerror(errno));
    own = pattern;
    track_temporary(own);
    return own;
}

FileWatch::FileWatch(const std::filesystem::path& path) : name_(path.filename().string()) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
    constexpr std::uint32_t kEvents = IN_CREATE | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE |
                                      IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR;
    known_ = inotify_add_watch(fd_, folder.c_str(), kEvents) >= 0;
}

FileWatch::~FileWatch() {
    if (fd_ >= 0) close(fd_);
}

FileHolder FileWatch::holder() {
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    while (known_) {
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            known_ = got < 0 && errno == EAGAIN;  // nothing more for now
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                known_ = false;
                break;
            }
            if (event->len == 0 || name_ != event->name) continue;
            // Deleted, or renamed away or over: the name stands for another file from now on,
            // and the folder reports nothing more of one it no longer holds. A close with no open
            // to match is such a file's, and tells nothing of this one.
            if (event->mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))
                opens_ = closes_ = 0, made_ = false;
            if (event->mask & IN_CREATE) made_ = true;
            if (event->mask & IN_OPEN) ++opens_, made_ = false;
            if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) && closes_ < opens_) ++closes_;
        }
    }
    if (!known_) return FileHolder::Unknown;
    // Our own reads open and close the file too, each before the next look.
    return made_ || opens_ > closes_ ? FileHolder::Held : FileHolder::None;
}

std::optional<FileState> file_state(const std::filesystem::path& path, FileWatch* watch) {
    // The holder before the size: a writer that closes in between has written all that the
    // size then says.
    const FileHolder holder = watch ? watch->holder() : FileHolder::Unknown;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileState{.size = static_cast<std::uint64_t>(info.st_size),
                     .holder = holder,
                     .written = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u +
                                static_cast<std::uint64_t>(info.st_mtim.tv_nsec),
                     .volume = static_cast<std::uint64_t>(info.st_dev),
                     .index = static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<std::uint64_t> read_file_part(const std::filesystem::path& path, std::uint64_t offset,
                                            std::uint64_t size, std::string& out) {
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    const std::size_t start = out.size();
    std::size_t got = 0;
    bool failed = false;
    // Read straight into the string's room: nothing is zeroed first.
    out.resize_and_overwrite(start + static_cast<std::size_t>(size), [&](char* data, std::size_t) {
        while (got < size) {
            const ssize_t read =
                pread(file, data + start + got, size - got, static_cast<off_t>(offset + got));
            if (read < 0 && errno == EINTR) continue;
            failed = read < 0;
            if (read <= 0) break;
            got += static_cast<std::size_t>(read);
        }
        return failed ? start : start + got;
    });
    close(file);
    if (failed) return std::nullopt;
    return got;
}

std::optional<std::uint32_t> readable_by_others(const std::filesystem::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || (info.st_mode & (S_IRGRP | S_IROTH)) == 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(info.st_mode & 07777);
}

std::string command_path(const std::filesystem::path& path) {
    return display_path(path);
}

void set_binary_stdio() {}

std::size_t read_standard_input(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return 0;
    }
}

bool standard_input_ready() {
    pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    return poll(&input, 1, 0) == 1;
}

void report_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

#endif

std::optional<std::string> random_id() {
    std::array<unsigned char, 16> bits{};
    if (!random_bytes(bits)) return std::nullopt;
    constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(bits.size() * 2);
    for (const unsigned char byte : bits) {
        id.push_back(kHex[byte >> 4]);
        id.push_back(kHex[byte & 0xf]);
    }
    return id;
}

}  // namespace zentho::platform
