// What the two programs share at their front: application names, the three global options,
// seconds as the command line gives them, and the error report layout.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace zentho::frontend {

// AppTypeArg: the applications users can name, each standing for an application type number.
struct AppTypeArg {
    std::string_view name;
    std::int32_t number;
};
inline constexpr std::array<AppTypeArg, 7> kAppTypes{{
    {"rq", 0},
    {"dwn", 1},
    {"hve", 2},
    {"gyc", 3},
    {"zj", 4},
    {"nw4k", 100},
    {"nw6k", 101},
}};

// The application type number of a name from kAppTypes.
std::int32_t app_type_number(std::string_view name);

// The parsed global options.
struct GlobalOptions {
    std::optional<std::string> library;  // UTF-8 text; see library_path()
    std::string app_type = "rq";
    std::uint64_t timeout = 0;

    std::optional<std::filesystem::path> library_path() const;
    std::int32_t app_type_number() const { return frontend::app_type_number(app_type); }
};

// A whole number of seconds as a duration; beyond what the clock can hold it saturates, which
// the session treats as no deadline.
std::chrono::nanoseconds seconds(std::uint64_t count);

// Adds --library, --app-type and --timeout (with the given default) to an app or subcommand.
void add_global_options(CLI::App& app, GlobalOptions& options, std::uint64_t default_timeout);

// Adds an option that takes unsigned whole numbers, refusing signs and anything not a digit.
CLI::Option* add_unsigned_option(CLI::App& app, const std::string& name, std::uint64_t& value,
                                 const std::string& help, const std::string& value_name);

// Parses args (args[0] is the program name) into the options registered on app. Returns the exit
// status when the run ends here: 0 after printing help or the version on `out`, 2 after a usage
// error (the parser's message and a usage line on `err`); nothing when parsing succeeded.
std::optional<int> parse_command_line(CLI::App& app, const std::vector<std::string>& args,
                                      std::ostream& out, std::ostream& err);

// Writes a usage error: the message, the usage line of `context` (app itself or one of its
// subcommands), and where to find more.
void print_usage_error(std::ostream& err, const CLI::App& app, const CLI::App& context,
                       std::string_view message);

// "Error: " and the message; then, when there are causes, an empty line, "Caused by:" and the
// causes (indented four spaces when there is one, numbered when there are several).
void print_error_report(std::ostream& out, std::string_view message,
                        const std::vector<std::string>& causes);

}  // namespace zentho::frontend
