// zentho-mcp's entry point.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stop_token>

#include "core/platform.hpp"
#include "core/signals.hpp"
#include "core/temporary.hpp"
#include "mcp/main.hpp"
#include "mcp/transport.hpp"

namespace {

// Without exit handlers or destructors, which would pull the ground from under threads still
// running; the temporary exports those threads wait on go first.
[[noreturn]] void end_at_once(int status) {
    zentho::remove_temporaries();
    std::_Exit(status);
}

int run(const std::vector<std::string>& args) {
    // Standard input is read through EndableInput, not through C stdio; a client that closes its
    // end of standard output makes writing fail, which ends serving with a report.
    std::ios::sync_with_stdio(false);
    zentho::platform::report_broken_pipes();
    // The first ending signal (clients stop servers with SIGTERM) is the end of the input:
    // calls in flight get the same grace period as when the client closes it. A second one, or
    // a first one once the input has ended anyway, ends the process at once: clients close the
    // input first and signal only when the grace period seems too long to them.
    // Serving HTTP, the first signal stops the server in the same way.
    auto input = std::make_shared<zentho::mcp::EndableInput>();
    auto stopping = std::make_shared<std::stop_source>();
    zentho::handle_end_signals([input, stopping](int status) {
        const bool again = input->end();
        stopping->request_stop();
        if (again) end_at_once(status);
    });
    std::istream in(input.get());
    const auto exit = zentho::mcp::main(args, in, std::cout, std::cerr, stopping->get_token());
    if (exit.abandoned) end_at_once(exit.status);
    return exit.status;
}

}  // namespace

ZENTHO_ENTRY_POINT(run)
