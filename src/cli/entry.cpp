// zentho's entry point.
#include <cstdlib>
#include <iostream>

#include "cli/main.hpp"
#include "core/platform.hpp"
#include "core/signals.hpp"
#include "core/temporary.hpp"

namespace {
int run(const std::vector<std::string>& args) {
    // Interrupted, the command is of no use any more: its temporary export goes, and the program
    // ends at once with the signal's status, without waiting for the application.
    zentho::handle_end_signals([](int status) {
        zentho::remove_temporaries();
        std::_Exit(status);
    });
    return zentho::cli::main(args, std::cout, std::cerr);
}
}  // namespace

ZENTHO_ENTRY_POINT(run)
