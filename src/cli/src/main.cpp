// The command line, the start-up sequence and the subcommands of zentho.
#include "main.hpp"

#include <memory>
#include <optional>

#include "clock.hpp"
#include "loader.hpp"
#include "session.hpp"

namespace zentho::cli {
namespace {

constexpr std::uint64_t kDefaultTimeout = 30;

// How a run ends when it does not get as far as a subcommand.
struct Exit {
    int status;
};

// A failure ready to print: the outermost message and its causes.
struct Failure {
    std::string message;
    std::vector<std::string> causes;
};

Failure with_context(std::string message, const Error& error) {
    std::vector<std::string> causes{error.message()};
    for (auto& cause : error.causes()) causes.push_back(std::move(cause));
    return {std::move(message), std::move(causes)};
}

Failure plain(const Error& error) { return {error.message(), error.causes()}; }

// The usage line of an app or subcommand, named by its full path.
std::string usage(const CLI::App& app, const CLI::App* context) {
    std::string name = app.get_name();
    if (context != &app) name += " " + context->get_name();
    return CLI::Formatter{}.make_usage(context, name);
}

// Parses the command line into a Cli, or says how the run ends (help, version, usage error).
std::variant<Cli, Exit> parse(const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err) {
    CLI::App app{"Drive a running Orlex application over Zentho", "zentho"};
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", "zentho 2.0.2", "Print version");
    app.require_subcommand(1);

    Cli cli;
    frontend::add_global_options(app, cli.global, kDefaultTimeout);

    Raw raw;
    auto* raw_app = app.add_subcommand("raw", "Send a command verbatim and print any reply");
    raw_app->add_option("COMMAND", raw.command,
                        "The full command, for example '*LA:CAPTURE:STATUS?'")
        ->required();

    std::string help_topic;
    auto* help_app =
        app.add_subcommand("help", "Print this message or the help of the given subcommand");
    help_app->add_option("SUBCOMMAND", help_topic, "The subcommand to describe");

    for (auto* sub : app.get_subcommands({})) {
        sub->fallthrough();
        sub->set_help_flag("-h,--help", "Print help");
    }

    if (args.size() <= 1) {
        err << app.help();
        return Exit{2};
    }

    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return Exit{0};
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << '\n';
        return Exit{0};
    } catch (const CLI::ParseError& e) {
        const CLI::App* context = &app;
        for (auto* sub : app.get_subcommands()) context = sub;
        err << "error: " << e.what() << "\n\n"
            << usage(app, context)
            << "\nFor more information, try '--help'.\n";
        return Exit{2};
    }

    if (help_app->parsed()) {
        if (help_topic.empty()) {
            out << app.help();
            return Exit{0};
        }
        try {
            out << app.get_subcommand(help_topic)->help(app.get_name());
            return Exit{0};
        } catch (const CLI::OptionNotFound&) {
            err << "error: no subcommand named " << help_topic << "\n\n"
                << usage(app, &app)
                << "\nFor more information, try '--help'.\n";
            return Exit{2};
        }
    }

    cli.command = raw;
    return cli;
}

// Runs a subcommand that needs only the session.
std::optional<Failure> run_raw(Session& session, const Raw& raw, std::ostream& out) {
    auto reply = session.command(raw.command);
    if (!reply) return plain(reply.error());
    if (*reply) out << **reply << '\n';
    return std::nullopt;
}

std::optional<Failure> run(const Cli& cli, std::ostream& out) {
    auto api = DynVisa::discover(cli.global.library_path());
    if (!api) return with_context("could not load the Zentho client library", api.error());

    auto session = Session::open_with(std::make_unique<DynVisa>(*api), std::make_unique<SystemClock>(),
                                      cli.global.app_type_number(),
                                      SessionConfig::standard(frontend::seconds(cli.global.timeout)));
    if (!session) return with_context("could not connect to the application", session.error());

    return std::visit([&](const Raw& raw) { return run_raw(*session, raw, out); }, cli.command);
}

}  // namespace

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    auto parsed = parse(args, out, err);
    if (const auto* exit = std::get_if<Exit>(&parsed)) return exit->status;

    // The session is gone (connection closed) by the time a failure is printed.
    const auto failure = run(std::get<Cli>(parsed), out);
    out.flush();
    if (!failure) return 0;
    frontend::print_error_report(err, failure->message, failure->causes);
    err.flush();
    return 1;
}

}  // namespace zentho::cli
