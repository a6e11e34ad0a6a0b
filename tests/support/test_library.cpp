// A small client library for loader and end-to-end tests. It answers a few commands at once:
//   *IDN?           a fixed identity line
//   APPTYPE?        the application type number selected last
//   ECHO text       text
//   EMPTY           an empty reply
//   NOREPLY         no reply
//   BADUTF8         bytes that are not UTF-8
//   BIG n           a reply of n bytes
//   FAIL code       fails with that status code
//   SLOW            never finishes
//   WAIT ms         runs for that many milliseconds, then replies "done"
// Environment: TEST_LIBRARY_OPEN_ERROR=code makes viOpenRM fail with that code,
// TEST_LIBRARY_SELECT_ERROR=code makes viSelectAppType fail with it.
// Built three times: complete, without viOpenRM and viRead, and without viGetCommandResult.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#ifdef _WIN32
#define EXPORT extern "C" __declspec(dllexport)
#else
#define EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

int last_error = 0;
int app_type = -1;
int result = 0;
std::string reply;
std::optional<std::chrono::steady_clock::time_point> finish;  // of a WAIT command

int env_code(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : 0;
}

int failed(int code) {
    last_error = code;
    return 0;
}

}  // namespace

EXPORT int viSelectAppType(int type) {
    if (int code = env_code("TEST_LIBRARY_SELECT_ERROR")) return failed(code);
    app_type = type;
    return 1;
}

#ifndef TEST_LIBRARY_WITHOUT_OPEN_AND_READ
EXPORT int viOpenRM() {
    if (int code = env_code("TEST_LIBRARY_OPEN_ERROR")) return failed(code);
    return 1;
}
#endif

EXPORT int viCloseRM() {
    return 1;
}

EXPORT int viWrite(const char* command) {
    const std::string text(command);
    result = 1;
    finish.reset();
    if (text == "*IDN?") {
        reply = "Orlex,Test Library,SN0001,2.0";
    } else if (text == "APPTYPE?") {
        reply = std::to_string(app_type);
    } else if (text.rfind("ECHO ", 0) == 0) {
        reply = text.substr(5);
    } else if (text == "EMPTY") {
        reply.clear();
    } else if (text == "NOREPLY") {
        result = 0;
    } else if (text == "BADUTF8") {
        reply = "ok \xff\xfe";
    } else if (text.rfind("BIG ", 0) == 0) {
        reply.assign(std::strtoul(text.c_str() + 4, nullptr, 10), 'x');
    } else if (text.rfind("FAIL ", 0) == 0) {
        result = 2;
        last_error = std::atoi(text.c_str() + 5);
    } else if (text == "SLOW") {
        result = 3;
    } else if (text.rfind("WAIT ", 0) == 0) {
        result = 3;
        reply = "done";
        finish = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(std::strtoul(text.c_str() + 5, nullptr, 10));
    } else {
        result = 2;
        last_error = 1009;
    }
    return 1;
}

#ifndef TEST_LIBRARY_WITHOUT_OPEN_AND_READ
EXPORT int viRead(char* buffer, int size) {
    if (reply.size() > static_cast<std::size_t>(size)) return failed(9);
    std::memcpy(buffer, reply.data(), reply.size());
    last_error = 0;
    return static_cast<int>(reply.size());
}
#endif

EXPORT int viErrCode() {
    return last_error;
}

#ifndef TEST_LIBRARY_WITHOUT_COMMAND_RESULT
EXPORT int viGetCommandResult() {
    if (finish && std::chrono::steady_clock::now() >= *finish) {
        finish.reset();
        result = 1;
    }
    return result;
}
#endif
