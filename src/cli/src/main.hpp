// zentho: one command line, one connection, one subcommand.
#pragma once

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "frontend.hpp"

namespace zentho::cli {

struct Raw {
    std::string command;
};

// The subcommand and its arguments.
using Command = std::variant<Raw>;

struct Cli {
    frontend::GlobalOptions global;
    Command command;
};

// Runs one command line (args[0] is the program name); returns the exit status:
// 0 success, 1 failure, 2 usage error.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zentho::cli
