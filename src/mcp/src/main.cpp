// The command line of zentho-mcp and the order in which the server starts and ends.
#include "main.hpp"

#include <optional>
#include <system_error>
#include <variant>

#include "engine.hpp"
#include "protocol.hpp"
#include "server.hpp"
#include "session.hpp"

namespace zentho::mcp {
namespace {

// Parses the command line into a Cli, or says how the run ends (help, version, usage error).
std::variant<Cli, Exit> parse(const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err) {
    CLI::App app{"Serve a running Orlex application over MCP", std::string(kServerName)};
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version",
                         std::string(kServerName) + " " + std::string(kServerVersion),
                         "Print version");
    Cli cli;
    frontend::add_global_options(app, cli.global, kDefaultTimeout);
    app.add_flag("--inline-images", cli.inline_images,
                 "Attach the picture export_waveform_image saves to its result (at most 4 MiB), "
                 "for assistants that look at it. For a server on the application's own host, "
                 "which can read the file");
    app.add_flag("--read-only", cli.read_only,
                 "Offer only the tools that change nothing on the application's host: "
                 "list_devices, capture_status, wait_for_capture, query_transactions and "
                 "summarize_transactions");
    app.add_option("--allow-dir", cli.allow_dirs,
                   "Refuse a path for open_capture, export_report or export_waveform_image "
                   "unless it lies inside DIR, an absolute folder on the application's host, as "
                   "its text reads (links are not followed). Repeat for more folders")
        ->type_name("DIR")
        ->allow_extra_args(false)
        ->check([](const std::string& dir) {
            const auto normal = normalise_path(dir);
            return normal ? std::string() : dir + ": " + std::string(describe(normal.error()));
        });

    if (auto ended = frontend::parse_command_line(app, args, out, err)) return Exit{*ended};
    return cli;
}

HostLimits host_limits(const Cli& cli) {
    HostLimits limits{.read_only = cli.read_only};
    for (const auto& dir : cli.allow_dirs) limits.allowed_dirs.push_back(*normalise_path(dir));
    return limits;
}

}  // namespace

Exit main(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
          std::ostream& err) {
    auto parsed = parse(args, out, err);
    if (const auto* exit = std::get_if<Exit>(&parsed)) {
        out.flush();
        return *exit;
    }
    const Cli& cli = std::get<Cli>(parsed);

    ZenthoMcpServer server(Engine(cli.global.library_path(), cli.global.app_type_number(),
                                  SessionConfig::standard(frontend::seconds(cli.global.timeout))),
                           cli.global.max_scan_rows, cli.inline_images, host_limits(cli));
    ServeOutcome outcome;
    try {
        outcome = serve(server, in, out);
    } catch (const std::system_error& e) {
        // Only starting the writer thread throws: nothing has been read or written yet.
        err << "Failed building the Runtime: " << e.what() << '\n';
        return {1};
    }
    if (outcome.failure) {
        frontend::print_error_report(err, outcome.failure->message, outcome.failure->causes);
        err.flush();
    }
    return {outcome.failure ? 1 : 0, outcome.abandoned};
}

}  // namespace zentho::mcp
