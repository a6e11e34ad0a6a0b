// What the two programs share at their front: application names, the global options, seconds as
// the command line gives them, and the error report layout.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/adapter.hpp"

namespace zentho::frontend {

// The application type number of a name from app_types().
std::int32_t app_type_number(std::string_view name);

// The parsed global options.
struct GlobalOptions {
    std::optional<std::string> library;  // UTF-8 text; see library_path()
    std::string app_type = "rq";
    std::uint64_t timeout = 0;
    std::uint64_t max_scan_rows = MAX_SCAN_ROWS;  // 0 for no limit

    std::optional<std::filesystem::path> library_path() const;
    std::int32_t app_type_number() const { return frontend::app_type_number(app_type); }
};

// A whole number of seconds as a duration; beyond what the clock can hold it saturates, which
// the session treats as no deadline.
std::chrono::nanoseconds seconds(std::uint64_t count);

// Adds --library, --app-type, --timeout (with the given default) and --max-scan-rows to an app or
// subcommand.
void add_global_options(CLI::App& app, GlobalOptions& options, std::uint64_t default_timeout);

// Adds an option that takes unsigned whole numbers, refusing signs and anything not a digit.
CLI::Option* add_unsigned_option(CLI::App& app, const std::string& name, std::uint64_t& value,
                                 const std::string& help, const std::string& value_name);

// Standard output as a program writes its results. A write that fails (a full disk, a closed
// pipe) leaves the stream failed; the system's reason is taken at that moment, so the run can
// end with it instead of as a success.
class Output {
  public:
    explicit Output(std::ostream& stream) : stream_(stream) {}

    void write(std::string_view text);
    void line(std::string_view text);  // the text and a line feed

    // Flushes. Nothing when every write has reached the system; else the system's reason, ""
    // when it gave none.
    std::expected<void, std::string> flush();

  private:
    std::ostream& stream_;
    std::optional<std::string> failure_;
};

// The report of output that could not be written; `reason` from Output::flush.
inline constexpr std::string_view kOutputFailed = "could not write to standard output";
void print_output_failure(std::ostream& err, const std::string& reason);

// Writes text meant for standard output (help, the version) and returns the exit status: 0, or
// 1 after reporting on `err` that it could not be written.
int print_text(std::ostream& out, std::ostream& err, std::string_view text);

// Parses args (args[0] is the program name) into the options registered on app. Returns the exit
// status when the run ends here: 0 after printing help or the version on `out` (1 when that
// could not be written), 2 after a usage error (the parser's message and a usage line on
// `err`); nothing when parsing succeeded.
//
// A value follows its option as the next word or after "="; an empty value after "=" is a usage
// error, as is a value given to a flag. A word where a subcommand belongs must name one. A help
// option prints the help of the program or of the subcommand it follows.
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
