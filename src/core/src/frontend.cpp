// Shared front-end pieces of zentho and zentho-mcp.
#include "frontend.hpp"

#include <algorithm>
#include <charconv>
#include <iomanip>
#include <limits>

#include "platform.hpp"

namespace zentho::frontend {

std::int32_t app_type_number(std::string_view name) {
    const auto it = std::ranges::find(kAppTypes, name, &AppTypeArg::name);
    return it == kAppTypes.end() ? 0 : it->number;
}

std::optional<std::filesystem::path> GlobalOptions::library_path() const {
    if (!library) return std::nullopt;
    return platform::path_from_utf8(*library);
}

std::chrono::nanoseconds seconds(std::uint64_t count) {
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
            std::from_chars(text.data(), text.data() + text.size(), value);
        },
        help);
    option->type_name(value_name)
        ->check(
            [](const std::string& text) -> std::string {
                std::uint64_t parsed = 0;
                const auto [end, error] =
                    std::from_chars(text.data(), text.data() + text.size(), parsed);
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
    for (const auto& type : kAppTypes) names.emplace_back(type.name);
    app.add_option("--app-type", options.app_type,
                   "Which application to connect to. Defaults to the library's own default")
        ->type_name("APP_TYPE")
        ->check(CLI::IsMember(names))
        ->default_str("rq");

    options.timeout = default_timeout;
    add_unsigned_option(app, "--timeout", options.timeout,
                        "Seconds to wait for one command. Raise it for a large *FILE:LOAD",
                        "TIMEOUT")
        ->default_str(std::to_string(default_timeout));
}

std::optional<int> parse_command_line(CLI::App& app, const std::vector<std::string>& args,
                                      std::ostream& out, std::ostream& err) {
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << '\n';
        return 0;
    } catch (const CLI::ParseError& e) {
        // The usage line of the subcommand being parsed, if any.
        const CLI::App* context = &app;
        for (auto* sub : app.get_subcommands()) context = sub;
        print_usage_error(err, app, *context, e.what());
        return 2;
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
    const std::string continuation(numbered ? 7 : 4, ' ');
    for (std::size_t i = 0; i < causes.size(); ++i) {
        if (numbered)
            out << std::setw(5) << i << ": ";
        else
            out << "    ";
        std::string_view rest = causes[i];
        for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
            out << rest.substr(0, end) << '\n' << continuation;
            rest.remove_prefix(end + 1);
        }
        out << rest << '\n';
    }
}

}  // namespace zentho::frontend
