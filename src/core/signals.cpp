// Ending signals on Linux (a handler that only writes to a pipe, read by a thread of its own)
// and on Windows (the console control handler, which already runs on a thread of its own).
#include "core/signals.hpp"

#include <mutex>
#include <utility>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "core/temporary.hpp"
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#endif

namespace zentho {

#ifdef _WIN32
namespace {

// Never destroyed: an event may come while the process is ending.
EndSignalHandler* installed = nullptr;
std::mutex* one_at_a_time = nullptr;

// Under the system's own limit (5 s for close) for the program to end after a close, logoff or
// shutdown before the temporaries are removed behind its back.
constexpr DWORD kGraceBeforeKillMs = 3000;

BOOL WINAPI on_console_event(DWORD event) {
    int status = 0;
    bool killed_on_return = false;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            status = 130;
            break;
        case CTRL_CLOSE_EVENT:
            status = 129;
            killed_on_return = true;
            break;
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            status = 143;
            killed_on_return = true;
            break;
        default:
            return FALSE;
    }
    {
        std::lock_guard lock(*one_at_a_time);
        (*installed)(status);
    }
    if (killed_on_return) {
        // Returning ends the process: a program still draining gets its time, and what it
        // leaves is removed here. Its own exit ends this thread sooner.
        Sleep(kGraceBeforeKillMs);
        remove_temporaries();
    }
    return TRUE;
}

}  // namespace

void handle_end_signals(EndSignalHandler handler) {
    static std::once_flag once;
    std::call_once(once, [&] {
        installed = new EndSignalHandler(std::move(handler));
        one_at_a_time = new std::mutex;
        SetConsoleCtrlHandler(on_console_event, TRUE);
    });
}

#else
namespace {

// Written by the signal handler, read by the thread that calls the program's handler.
int wake_pipe[2] = {-1, -1};

// Only write(2), which is async-signal-safe, and errno kept for the code it interrupted. A full
// pipe drops the signal: plenty are already waiting to be handled.
extern "C" void on_signal(int signal) {
    const int saved = errno;
    const auto number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = write(wake_pipe[1], &number, 1);
    errno = saved;
}

void deliver(const EndSignalHandler& handler) {
    for (;;) {
        unsigned char number = 0;
        const ssize_t n = read(wake_pipe[0], &number, 1);
        if (n == 1)
            handler(128 + number);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

}  // namespace

void handle_end_signals(EndSignalHandler handler) {
    static std::once_flag once;
    std::call_once(once, [&] {
        // Without the pipe or the thread the signals keep their default action: ending at once.
        if (pipe2(wake_pipe, O_CLOEXEC) != 0) return;
        fcntl(wake_pipe[1], F_SETFL, O_NONBLOCK);
        try {
            std::thread(deliver, std::move(handler)).detach();
        } catch (const std::system_error&) {
            return;
        }

        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction previous {};
            if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
                continue;
            sigaction(signal, &action, nullptr);
        }
    });
}

#endif

}  // namespace zentho
