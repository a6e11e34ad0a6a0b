// Shared front-end pieces of zentho and zentho-mcp.
#include "frontend/frontend.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iomanip>
#include <limits>
#include <system_error>

#include "core/app_type.hpp"
#include "core/platform.hpp"

namespace zentho::frontend {

// Reads the command line into options and writes help, results and errors back out. The option
// functions bind CLI11 options to the caller's variables by reference, so those must outlive the
// parse. parse_command_line first walks the raw words in check_words, which may end the run
// itself, and only then lets CLI11 parse them and fill the variables. Text for standard output
// goes through Output, which keeps the reason of its first failure until flush hands it over; in
// print_text that failure turns the exit status from 0 to 1.
std::int32_t app_type_number(std::string_view name) {
    const auto type = find_app_type(name);
    return type ? type->number : 0;
}

std::optional<std::filesystem::path> GlobalOptions::library_path() const {
    if (!library) return std::nullopt;
    return platform::path_from_utf8(*library);
}

std::chrono::nanoseconds seconds(std::uint64_t count) {
    // The longest duration in whole seconds, 9223372036 with a 64-bit nanosecond count. A count up
    // to it can be multiplied by 1000000000 without overflow; 9223372037 already gives max(). The
    // comparison is made unsigned, before the cast, so a huge count cannot turn negative.
    constexpr auto kMax = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
    if (count > kMax) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(static_cast<std::int64_t>(count));
}

CLI::Option* add_unsigned_option(CLI::App& app, const std::string& name, std::uint64_t& value,
                                 const std::string& help, const std::string& value_name) {
    auto* option = app.add_option_function<std::string>(
        name,
        [&value](const std::string& text) {
            // The result needs no test: CLI11 runs the check below before this callback, so the
            // text is all digits and fits.
            std::from_chars(text.data(), text.data() + text.size(), value);
        },
        help);
    option->type_name(value_name)
        ->check(
            [](const std::string& text) -> std::string {
                std::uint64_t parsed = 0;
                const auto [end, error] =
                    std::from_chars(text.data(), text.data() + text.size(), parsed);
                // Tested before the parse result, because from_chars stops at the first byte it
                // cannot use: "12x" parses as 12 with no error. With only digits left, the one
                // failure remaining is overflow, as 18446744073709551616 gives.
                if (text.empty() ||
                    !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
                    return "invalid digit found in '" + text + "'; expected a whole number";
                if (error != std::errc{} || end != text.data() + text.size())
                    return "'" + text + "' is too large for a 64-bit unsigned number";
                return {};
            },
            "");
    return option;
}

void add_global_options(CLI::App& app, GlobalOptions& options, std::uint64_t default_timeout) {
    app.add_option_function<std::string>(
           "--library", [&options](const std::string& text) { options.library = text; },
           "Path to the client library. Falls back to ZENTHO_LIBRARY, then the platform default "
           "name")
        ->type_name("LIBRARY");

    std::vector<std::string> names;
    for (const auto& type : app_types()) names.emplace_back(type.name);
    app.add_option("--app-type", options.app_type,
                   "Which application to connect to. Defaults to the library's own default")
        ->type_name("APP_TYPE")
        ->check(CLI::IsMember(names))
        ->default_str(GlobalOptions{}.app_type);

    // Set here because default_str only changes what the help shows; without the option the
    // callback does not run and this value stays.
    options.timeout = default_timeout;
    add_unsigned_option(app, "--timeout", options.timeout,
                        "Seconds to wait for one command. Raise it for a large *FILE:LOAD",
                        "TIMEOUT")
        ->default_str(std::to_string(default_timeout));

    options.max_scan_rows = MAX_SCAN_ROWS;
    add_unsigned_option(app, "--max-scan-rows", options.max_scan_rows,
                        "The most report rows one query may read whole: when it filters, drops "
                        "annotation rows or reads the Logic Analyzer report. 0 means no limit. "
                        "A larger limit costs time, not memory: the export is read in bounded "
                        "windows",
                        "MAX_SCAN_ROWS")
        ->default_str(std::to_string(MAX_SCAN_ROWS));
}

namespace {

// Taken right after a failed write, before anything else can change errno.
std::string system_reason() {
    // Relies on the caller having set errno to 0 before the write: a stream can fail without a
    // system call setting it, and then the reason is empty rather than left over from something
    // earlier.
    return errno == 0 ? std::string() : std::generic_category().message(errno);
}

// The option a word names, found where CLI11 finds it: in the subcommand, then in the program.
const CLI::Option* find_option(const CLI::App& app, const CLI::App& context,
                               const std::string& name) {
    if (const auto* option = context.get_option_no_throw(name)) return option;
    return &context == &app ? nullptr : app.get_option_no_throw(name);
}

std::string help_of(const CLI::App& app, const CLI::App& context) {
    return &context == &app ? app.help() : context.help(app.get_name());
}

int usage_error(std::ostream& err, const CLI::App& app, const CLI::App& context,
                std::string_view message) {
    print_usage_error(err, app, context, message);
    return 2;
}

// CLI11 reads "--timeout=" as "--timeout" and takes the next word for its value, gives flags
// values ("--all=false"), reports a word that names no subcommand as a missing subcommand, and
// shows the help of a subcommand named after the help option. This walk reads the words as CLI11
// will (an option's value is the next word whatever it looks like; "--" ends the options) and
// settles those cases first.
std::optional<int> check_words(CLI::App& app, const std::vector<std::string>& args,
                               std::ostream& out, std::ostream& err) {
    // The empty filter lists every registered subcommand; get_subcommands() without an argument
    // would list those already parsed, of which there are none yet.
    const auto subcommands = app.get_subcommands({});
    const CLI::App* context = &app;
    bool value_next = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (value_next) {
            value_next = false;
            continue;
        }
        if (word == "--") break;
        if (word.size() > 1 && word.front() == '-') {
            // Only a double-dash word is split: "--timeout=5" has its '=' at 9 and gives the name
            // "--timeout". For other words npos makes substr keep the whole word.
            const auto equals = word.starts_with("--") ? word.find('=') : std::string::npos;
            const std::string name = word.substr(0, equals);
            const CLI::Option* option = find_option(app, *context, name);
            if (!option) continue;  // CLI11 names it
            const bool flag = option->get_items_expected_max() == 0;
            if (equals != std::string::npos) {
                if (flag)
                    return usage_error(err, app, *context,
                                       "unexpected value '" + word.substr(equals + 1) + "' for '" +
                                           name + "'; it is a flag and takes none");
                if (equals + 1 == word.size())
                    return usage_error(
                        err, app, *context,
                        "a value is required for '" + name + "' but none was given after '='");
            } else if (option == context->get_help_ptr() || option == app.get_help_ptr()) {
                // Answered at once, so a missing subcommand or required option cannot turn the
                // request into an error. Both help options are compared because find_option may
                // have fallen back to the program's.
                return print_text(out, err, help_of(app, *context));
            } else {
                value_next = option->get_items_expected_min() > 0;
            }
        } else if (context == &app && !subcommands.empty()) {
            // The first plain word picks the subcommand and moves context to it; plain words after
            // that are left to CLI11.
            const auto named = std::ranges::find(subcommands, word, &CLI::App::get_name);
            if (named == subcommands.end())
                return usage_error(err, app, app, "no subcommand named " + word);
            context = *named;
        }
    }
    return std::nullopt;
}

}  // namespace

void Output::write(std::string_view text) {
    if (failure_) return;
    errno = 0;
    stream_.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!stream_) failure_ = system_reason();
}

void Output::line(std::string_view text) {
    write(text);
    write("\n");
}

std::expected<void, std::string> Output::flush() {
    // Buffered text may reach the system only here, so writes that all seemed to succeed can still
    // fail now. The failure is kept, and a second flush returns it again.
    if (!failure_) {
        errno = 0;
        stream_.flush();
        if (!stream_) failure_ = system_reason();
    }
    if (failure_) return std::unexpected(*failure_);
    return {};
}

void print_output_failure(std::ostream& err, const std::string& reason) {
    print_error_report(err, kOutputFailed,
                       reason.empty() ? std::vector<std::string>{} : std::vector{reason});
}

int print_text(std::ostream& out, std::ostream& err, std::string_view text) {
    Output output(out);
    output.write(text);
    auto written = output.flush();
    if (written) return 0;
    print_output_failure(err, written.error());
    return 1;
}

std::optional<int> parse_command_line(CLI::App& app, const std::vector<std::string>& args,
                                      std::ostream& out, std::ostream& err) {
    if (auto ended = check_words(app, args, out, err)) return ended;
    // CLI11 takes the words last first and without the program name: {"zentho", "--timeout", "5"}
    // becomes {"5", "--timeout"}. rend() - 1 leaves args[0] out, so args must not be empty.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // Help and version requests are ParseErrors too in CLI11, so their handlers must stand
        // before the general one.
        return print_text(out, err, app.help());
    } catch (const CLI::CallForVersion& e) {
        return print_text(out, err, std::string(e.what()) + "\n");
    } catch (const CLI::ParseError& e) {
        // The usage line of the subcommand being parsed, if any.
        const CLI::App* context = &app;
        // Without an argument this gives the subcommands met before the error; the last one wins.
        for (auto* sub : app.get_subcommands()) context = sub;
        return usage_error(err, app, *context, e.what());
    }
    return std::nullopt;
}

void print_usage_error(std::ostream& err, const CLI::App& app, const CLI::App& context,
                       std::string_view message) {
    std::string name = app.get_name();
    if (&context != &app) name += " " + context.get_name();
    err << "error: " << message << "\n\n"
        << CLI::Formatter{}.make_usage(&context, name) << "\nFor more information, try '--help'.\n";
}

void print_error_report(std::ostream& out, std::string_view message,
                        const std::vector<std::string>& causes) {
    out << "Error: " << message << '\n';
    if (causes.empty()) return;
    out << "\nCaused by:\n";
    const bool numbered = causes.size() > 1;
    // Matches the width of what precedes a cause's first line: five columns of number and ": "
    // make 7, a plain indent 4. setw lasts for one insertion, so it pads the number alone.
    const std::string continuation(numbered ? 7 : 4, ' ');
    for (std::size_t i = 0; i < causes.size(); ++i) {
        if (numbered)
            out << std::setw(5) << i << ": ";
        else
            out << "    ";
        std::string_view rest = causes[i];
        // Each line break inside a cause is followed by the padding, so a lone cause of two lines
        // has both indented by four.
        for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
            out << rest.substr(0, end) << '\n' << continuation;
            rest.remove_prefix(end + 1);
        }
        out << rest << '\n';
    }
}

}  // namespace zentho::frontend
