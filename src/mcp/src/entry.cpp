// zentho-mcp's entry point.
#include <cstdlib>
#include <iostream>

#include "main.hpp"
#include "platform.hpp"
#include "temporary.hpp"

namespace {

int run(const std::vector<std::string>& args) {
    // The transport reads standard input through its own buffer, not through C stdio; a client
    // that closes its end of standard output makes writing fail, which ends serving with a report.
    std::ios::sync_with_stdio(false);
    zentho::platform::report_broken_pipes();
    const auto exit = zentho::mcp::main(args, std::cin, std::cout, std::cerr);
    // Calls or the writer still running at the drain deadline hold threads that destructors
    // would pull the ground from under; the temporary exports those calls wait on go first.
    if (exit.abandoned) {
        zentho::remove_temporaries();
        std::_Exit(exit.status);
    }
    return exit.status;
}

}  // namespace

ZENTHO_ENTRY_POINT(run)
