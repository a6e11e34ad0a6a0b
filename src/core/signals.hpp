// The signals that end a program from outside: SIGINT, SIGTERM and SIGHUP, or on Windows the
// console control events, turned into a call on an ordinary thread.
#pragma once

#include <functional>

namespace zentho {

// Receives the exit status a program ends with for the signal: 128 + its number (130 SIGINT,
// 143 SIGTERM, 129 SIGHUP). Windows events take the status of the signal that means the same:
// Ctrl+C and Ctrl+Break 130, closing the console 129, logoff and shutdown 143.
using EndSignalHandler = std::function<void(int status)>;

// Hands every ending signal the process receives to `handler`, one at a time, on a thread that
// is not a signal handler, so it may lock, allocate and end the process. Call it once, before
// the program's work starts; later calls change nothing. A signal ignored when the program
// started (nohup, a background job) stays ignored.
// Windows: the system ends the process once the console handler returns from close, logoff
// or shutdown. For those, when `handler` returns, the program gets a few seconds to end by
// itself; then the temporaries are removed and the system is let end it.
void handle_end_signals(EndSignalHandler handler);

}  // namespace zentho
