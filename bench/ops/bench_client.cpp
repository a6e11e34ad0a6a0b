// A client library for the end-to-end benchmarks: the seven functions of the application's client
// library, answered in process for one prepared decode export, so that what is measured is the
// caller's own work. ZENTHO_BENCH_EXPORT names the export, ZENTHO_BENCH_ROWS and
// ZENTHO_BENCH_COLUMNS the counts the report announces. Every command finishes before viWrite
// returns; a save puts the finished export at the asked path as a hard link (a copy, closed
// before the command returns, where a link cannot be made). Linux only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#define ZENTHO_BENCH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The status codes this library reports, as the application numbers them.
constexpr int kConnectionNotValid = 4;
constexpr int kNoReturnData = 7;
constexpr int kInputNullPointer = 8;
constexpr int kDataBufferTooSmall = 9;
constexpr int kInputCommandFormatError = 1009;

// The states of the last written command, as viGetCommandResult reports them.
constexpr int kFinished = 0;
constexpr int kReplyWaiting = 1;
constexpr int kFailed = 2;

struct Library {
    bool open = false;
    int last_error = 0;
    int state = kFinished;
    std::optional<std::string> reply;

    int fail(int code) {
        last_error = code;
        return 0;
    }
};

Library& library() {
    static Library instance;
    return instance;
}

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A copy of `from` at `to`, written whole and closed; false when any step fails.
bool copy_file(const char* from, const char* to) {
    const int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat info {};
    const int out =
        ::fstat(in, &info) == 0 ? ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    bool ok = out >= 0;
    for (off_t left = info.st_size; ok && left > 0;) {
        const ssize_t n =
            ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
        ok = n > 0;
        left -= n;
    }
    if (out >= 0 && ::close(out) != 0) ok = false;
    ::close(in);
    return ok;
}

// Puts the prepared export at `to`, replacing what is there.
bool place_export(const std::string& to) {
    const std::string from = setting("ZENTHO_BENCH_EXPORT");
    if (from.empty()) return false;
    ::unlink(to.c_str());
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    return copy_file(from.c_str(), to.c_str());
}

// The reply to a query; empty for a command this library does not answer.
std::string query_reply(std::string_view command) {
    if (command == "*IDN?") return "zentho,bench,BENCH-0001,1.0 (zentho-bench-client)";
    if (command == "*STB?") return "1";
    if (command == "*LA:DECODEREPORT:ROWCOUNT?") return setting("ZENTHO_BENCH_ROWS");
    if (command == "*LA:DECODEREPORT:COLUMNCOUNT?") return setting("ZENTHO_BENCH_COLUMNS");
    return {};
}

// Runs one command to its end: a reply to a query, the export placed for a save.
void run(Library& lib, std::string_view command) {
    lib.reply.reset();
    bool done = false;
    if (command.starts_with("*LA:DECODEREPORT:SAVE \"")) {
        const std::size_t start = command.find('"') + 1;
        const std::size_t end = command.find('"', start);
        done = end != std::string_view::npos &&
               place_export(std::string(command.substr(start, end - start)));
        lib.state = kFinished;
    } else if (std::string reply = query_reply(command); !reply.empty()) {
        lib.reply = std::move(reply);
        lib.state = kReplyWaiting;
        done = true;
    }
    if (!done) {
        lib.state = kFailed;
        lib.last_error = kInputCommandFormatError;
    }
}

}  // namespace

ZENTHO_BENCH_EXPORT int viSelectAppType(int) {
    return 1;
}

ZENTHO_BENCH_EXPORT int viOpenRM(void) {
    auto& lib = library();
    lib.open = true;
    lib.reply.reset();
    lib.state = kFinished;
    return 1;
}

ZENTHO_BENCH_EXPORT int viCloseRM(void) {
    auto& lib = library();
    if (!lib.open) return lib.fail(kConnectionNotValid);
    lib.open = false;
    lib.reply.reset();
    return 1;
}

ZENTHO_BENCH_EXPORT int viWrite(const char* command) {
    auto& lib = library();
    if (command == nullptr) return lib.fail(kInputNullPointer);
    if (!lib.open) return lib.fail(kConnectionNotValid);
    run(lib, command);
    return 1;
}

ZENTHO_BENCH_EXPORT int viRead(char* buffer, int size) {
    auto& lib = library();
    if (buffer == nullptr) return lib.fail(kInputNullPointer);
    if (!lib.open) return lib.fail(kConnectionNotValid);
    if (!lib.reply) return lib.fail(kNoReturnData);
    if (size < 0 || lib.reply->size() > static_cast<std::size_t>(size))
        return lib.fail(kDataBufferTooSmall);
    const std::size_t n = lib.reply->size();
    std::memcpy(buffer, lib.reply->data(), n);
    if (n < static_cast<std::size_t>(size)) buffer[n] = '\0';
    lib.reply.reset();
    lib.state = kFinished;
    return static_cast<int>(n);
}

ZENTHO_BENCH_EXPORT int viErrCode(void) {
    return library().last_error;
}

ZENTHO_BENCH_EXPORT int viGetCommandResult(void) {
    auto& lib = library();
    if (!lib.open) {
        lib.last_error = kConnectionNotValid;
        return kFailed;
    }
    return lib.state;
}
