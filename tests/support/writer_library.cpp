// A client library whose exports are written by a writer thread that follows a plan, as an
// application that pauses, rewrites or replaces its file would. The plan is the file named by
// TEST_WRITER_PLAN, or the one the command "PLAN path" names, read when a command asks for a row
// count or an export:
//   rows N [columns C]    what the report's count queries answer (2 columns unless given)
//   write TEXT            appends TEXT (escapes \n \r \t \\ \xHH), opening the file first
//   sleep MS              pauses
//   close                 closes the file; the writer is done unless it writes again
//   reopen                closes it and opens it again for appending
//   truncate              cuts it to nothing, keeping it open
//   unlink                closes and deletes it; the next write makes it anew
// The file is closed when the plan ends, unless its last step is "keep": held until the session
// closes (viCloseRM), as an application lets go of its files when its client leaves.
// "*LA:DECODEREPORT:SAVE" and "*FILE:SAVEIMAGE" start the writer on the quoted path;
// "*PX:REPORT:ROWCOUNT?" fails as with no Exerciser page. The writer runs inside the process
// that loaded the library, so a holder query that tells processes apart (Windows) cannot see it
// as another's: the tests that use it run on Linux and under Wine, which has no such query.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plan_text.hpp"

#ifdef _WIN32
#include <io.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#define EXPORT extern "C" __declspec(dllexport)
#else
#include <unistd.h>
#define EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

struct Plan {
    unsigned long rows = 0;
    unsigned long columns = 2;
    std::vector<std::string> steps;
};

int last_error = 0;
int result = 0;
std::string reply;
std::string plan_path;

Plan read_plan() {
    Plan plan;
    const char* name = std::getenv("TEST_WRITER_PLAN");
    std::ifstream in(!plan_path.empty() ? plan_path : name ? name : "", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("rows ", 0) == 0) {
            std::istringstream words(line.substr(5));
            std::string word;
            words >> plan.rows >> word >> plan.columns;
            if (word != "columns") plan.columns = 2;
        } else if (!line.empty()) {
            plan.steps.push_back(line);
        }
    }
    return plan;
}

FILE* open_file(const std::string& path, const char* mode) {
#ifdef _WIN32
    std::wstring wide(path.size() + 1, L'\0');
    wide.resize(static_cast<std::size_t>(MultiByteToWideChar(
                    CP_UTF8, 0, path.c_str(), -1, wide.data(), static_cast<int>(wide.size()))) -
                1);
    std::wstring wide_mode(mode, mode + std::strlen(mode));
    return _wfopen(wide.c_str(), wide_mode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

void delete_file(const std::string& path) {
#ifdef _WIN32
    std::wstring wide(path.size() + 1, L'\0');
    wide.resize(static_cast<std::size_t>(MultiByteToWideChar(
                    CP_UTF8, 0, path.c_str(), -1, wide.data(), static_cast<int>(wide.size()))) -
                1);
    DeleteFileW(wide.c_str());
#else
    unlink(path.c_str());
#endif
}

void truncate_file(FILE* file) {
    std::fflush(file);
#ifdef _WIN32
    _chsize_s(_fileno(file), 0);
#else
    if (ftruncate(fileno(file), 0) != 0) return;
#endif
    std::rewind(file);
}

// The files of plans that ended with "keep".
std::mutex kept_mutex;
std::vector<FILE*> kept;

void write_plan(std::string path, std::vector<std::string> steps) {
    FILE* file = nullptr;
    const auto close = [&] {
        if (file) std::fclose(file);
        file = nullptr;
    };
    bool keep = false;
    for (const std::string& step : steps) {
        const std::string word = step.substr(0, step.find(' '));
        const std::string rest = step.size() > word.size() ? step.substr(word.size() + 1) : "";
        if (word == "write") {
            if (!file) file = open_file(path, "ab");
            if (!file) return;
            const std::string bytes = zentho::test::unescape_plan_text(rest);
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fflush(file);
        } else if (word == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
        } else if (word == "close") {
            close();
        } else if (word == "reopen") {
            close();
            file = open_file(path, "ab");
        } else if (word == "truncate" && file) {
            truncate_file(file);
        } else if (word == "unlink") {
            close();
            delete_file(path);
        } else if (word == "keep") {
            keep = true;
        }
    }
    if (!keep) {
        close();
    } else if (file) {
        std::lock_guard lock(kept_mutex);
        kept.push_back(file);
    }
}

// The quoted path of a save command.
std::string quoted_path(const std::string& command) {
    const std::size_t open = command.find('"');
    const std::size_t end = command.find('"', open + 1);
    return open == std::string::npos || end == std::string::npos
               ? std::string()
               : command.substr(open + 1, end - open - 1);
}

int failed(int code) {
    last_error = code;
    return 0;
}

}  // namespace

EXPORT int viSelectAppType(int) {
    return 1;
}

EXPORT int viOpenRM() {
    return 1;
}

EXPORT int viCloseRM() {
    std::lock_guard lock(kept_mutex);
    for (FILE* file : kept) std::fclose(file);
    kept.clear();
    return 1;
}

EXPORT int viWrite(const char* command) {
    const std::string text(command);
    result = 1;
    if (text == "*IDN?") {
        reply = "Orlex,Planned Writer,SN0002,1.0";
    } else if (text.rfind("PLAN ", 0) == 0) {
        plan_path = text.substr(5);
        reply = "ok";
    } else if (text == "*STB?") {
        reply = "1";
    } else if (text == "*LA:DECODEREPORT:ROWCOUNT?") {
        reply = std::to_string(read_plan().rows);
    } else if (text == "*LA:DECODEREPORT:COLUMNCOUNT?") {
        reply = std::to_string(read_plan().columns);
    } else if (text == "*PX:REPORT:ROWCOUNT?") {
        result = 2;
        last_error = 1034;
    } else if (text.rfind("*LA:DECODEREPORT:SAVE ", 0) == 0 ||
               text.rfind("*FILE:SAVEIMAGE ", 0) == 0) {
        result = 0;
        std::thread(write_plan, quoted_path(text), read_plan().steps).detach();
    } else {
        result = 2;
        last_error = 1009;
    }
    return 1;
}

EXPORT int viRead(char* buffer, int size) {
    if (reply.size() > static_cast<std::size_t>(size)) return failed(9);
    std::memcpy(buffer, reply.data(), reply.size());
    last_error = 0;
    return static_cast<int>(reply.size());
}

EXPORT int viErrCode() {
    return last_error;
}

EXPORT int viGetCommandResult() {
    return result;
}
