// zentho's entry point.
#include <iostream>

#include "main.hpp"
#include "platform.hpp"

namespace {
int run(const std::vector<std::string>& args) {
    return zentho::cli::main(args, std::cout, std::cerr);
}
}  // namespace

ZENTHO_ENTRY_POINT(run)
