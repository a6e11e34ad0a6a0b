// The command line of zentho-mcp and the order in which the server starts and ends.
#include "mcp/main.hpp"

#include <cstdlib>
#include <functional>
#include <iomanip>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/platform.hpp"
#include "core/session.hpp"
#include "mcp/engine.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/stdio_transport.hpp"
#include "mcp/token_file.hpp"

namespace zentho::mcp {
namespace {

// The names of the tools that pass, in the table's order: "a, b and c" (or "a, b or c").
std::string tool_names(bool (*passes)(const Tool&), std::string_view last_joint) {
    // Collected before any joining, because the last joint can only be placed once the number of
    // passing tools is known.
    std::vector<std::string> names;
    for (const Tool& tool : tool_router())
        if (passes(tool)) names.push_back(tool.name);
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The joint goes before every name but the first, and the last name gets its own. With
        // three names and " and ", i=0 adds none, i=1 adds ", " and i=2 adds " and ", giving "a, b
        // and c". Two names give "a and b", one stands alone, and no passing tool gives an empty
        // text.
        if (i) text += i + 1 == names.size() ? last_joint : std::string_view(", ");
        text += names[i];
    }
    return text;
}

// The help of options whose text names tools, written only when help is printed: the tool
// table it is derived from costs every start, and most starts print no help.
class ToolNamingHelp final : public CLI::Formatter {
  public:
    // Keeps the option's address as the key and the callable unrun, so the option must outlive
    // this formatter's last use. Registering an option twice leaves the first text in force, since
    // the lookup stops at its first match.
    void describe(const CLI::Option* option, std::function<std::string()> text) {
        texts_.emplace_back(option, std::move(text));
    }
    // Called by CLI11 for each option it writes into the help, which is the moment a registered
    // text is built. An option that was never registered falls through to the library's own
    // description.
    std::string make_option_desc(const CLI::Option* option) const override {
        for (const auto& [described, text] : texts_)
            if (described == option) return text();
        return CLI::Formatter::make_option_desc(option);
    }

  private:
    // A plain list searched in order; it holds one entry for each option passed to describe.
    std::vector<std::pair<const CLI::Option*, std::function<std::string()>>> texts_;
};

// Parses the command line into a Cli, or says how the run ends (help, version, usage error).
std::variant<Cli, Exit> parse(const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err) {
    CLI::App app{"Serve a running Orlex application over MCP", std::string(kServerName)};
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version",
                         std::string(kServerName) + " " + std::string(kServerVersion),
                         "Print version");
    // The options below bind to this object's fields by reference, so parsing writes straight into
    // it. It must stay in place until parse_command_line has returned.
    Cli cli;
    frontend::add_global_options(app, cli.global, kDefaultTimeout);
    app.add_flag("--inline-images", cli.inline_images,
                 "Attach the picture export_waveform_image saves to its result (at most 4 MiB), "
                 "for assistants that look at it. For a server on the application's own host, "
                 "which can read the file");
    // Shared with the app, so texts registered after the app has taken the formatter still show up
    // in the help.
    auto help = std::make_shared<ToolNamingHelp>();
    app.formatter(help);
    // The variable lets an installer that fills in "true" or "false" turn the flag on or off.
    help->describe(app.add_flag("--read-only", cli.read_only)->envname("ZENTHO_MCP_READ_ONLY"), [] {
        return "Offer only the tools that change nothing on the application's "
               "host: " +
               tool_names([](const Tool& t) { return t.only_reads; }, " and ");
    });
    auto* allow_dir = app.add_option("--allow-dir", cli.allow_dirs);
    help->describe(allow_dir, [] {
        return "Refuse a path for " +
               tool_names([](const Tool& t) { return t.names_host_path; }, " or ") +
               " unless it lies inside DIR, an absolute folder on the application's host, as "
               "its text reads. Paths holding '..' are refused on Linux, device names "
               "(NUL, COM1) on Windows. Repeat, or name several after one --allow-dir; none "
               "after it limits nothing";
    });
    allow_dir
        ->type_name("DIR")
        // Zero or more folders: an installer expands the folders a user chose, maybe none,
        // right after one --allow-dir.
        ->expected(0, CLI::detail::expected_max_vector_size)
        ->check([](const std::string& dir) {
            // CLI11 takes an empty string from a check as acceptance and anything else as the
            // error to report. host_limits relies on this check: it normalises the same texts
            // again and uses the results without testing them.
            const auto normal = normalise_path(dir);
            return normal ? std::string() : dir + ": " + std::string(describe(normal.error()));
        });

    // The pointer is kept because the options that only make sense over HTTP name it in needs(),
    // which turns using one of them without --http into a usage error.
    auto* http =
        app.add_option("--http", cli.http,
                       "Serve MCP over Streamable HTTP at http://HOST:PORT/mcp instead of standard "
                       "input and output. HOST defaults to 127.0.0.1; PORT 0 takes a free port")
            ->type_name("[HOST:]PORT")
            ->check([](const std::string& text) {
                // The same function that main calls later to get the host and port, so a text
                // accepted here is sure to parse there.
                return parse_endpoint(text) ? std::string()
                                            : "expected PORT or HOST:PORT (an IPv6 address in "
                                              "brackets), PORT from 0 to 65535";
            });
    app.add_option("--token-file", cli.token_file,
                   "With --http: every request must carry 'Authorization: Bearer TOKEN', TOKEN "
                   "being the file's first line, white space trimmed (else the variable "
                   "ZENTHO_MCP_TOKEN)")
        ->type_name("FILE")
        ->needs(http);
    app.add_option("--allow-origin", cli.allowed_origins,
                   "With --http: a browser origin allowed to call (repeatable); requests from "
                   "other origins are refused")
        ->type_name("ORIGIN")
        ->needs(http);
    app.add_option("--allow-host", cli.allowed_hosts,
                   "With --http on a loopback address: a Host name to answer besides localhost "
                   "and 127.0.0.1 (repeatable), for a reverse proxy that passes the Host on")
        ->type_name("NAME")
        ->needs(http)
        ->check([](const std::string& name) {
            // Refuses an empty name and one holding a space, tab, slash, colon or at sign. So
            // "proxy" passes, while "proxy:8080" fails on its colon, as does an IPv6 address.
            return !name.empty() && name.find_first_of(" \t/:@") == std::string::npos
                       ? std::string()
                       : "expected a host name without a port";
        });
    app.add_flag("--quiet", cli.quiet, "With --http: no access log on standard error")->needs(http);
    if (http::kHaveTls) {
        auto* cert = app.add_option("--tls-cert", cli.tls_cert,
                                    "With --http: serve https://HOST:PORT/mcp with this PEM "
                                    "certificate (its chain may follow it)")
                         ->type_name("FILE")
                         ->needs(http);
        auto* key = app.add_option("--tls-key", cli.tls_key,
                                   "With --tls-cert: the certificate's private key, PEM, "
                                   "unencrypted")
                        ->type_name("FILE")
                        ->needs(http);
        // Each of the two options needs the other, so one alone is a usage error. main depends on
        // it: it tests only tls_cert before it reads both.
        cert->needs(key);
        key->needs(cert);
    } else {
        // Known, so that a user who asks for TLS hears what to do instead.
        for (const char* name : {"--tls-cert", "--tls-key"})
            app.add_option(name, cli.tls_cert,
                           "Not in this build, which has no TLS: see the README's \"Serving "
                           "assistants on other machines: --http\"")
                ->type_name("FILE")
                ->check([](const std::string&) {
                    // The text is never empty, so any value given fails the check and the user
                    // reads this advice as the reason.
                    return std::string(
                        "this build has no TLS of its own: serve on 127.0.0.1 behind a reverse "
                        "proxy that holds the certificate, or reach the server through an SSH "
                        "tunnel, as the README's section \"Serving assistants on other machines: "
                        "--http\" shows");
                });
    }

    // A value here means the run is over, with that exit status; only an empty result lets the
    // filled Cli go back to main.
    if (auto ended = frontend::parse_command_line(app, args, out, err)) return Exit{*ended};
    return cli;
}

// The bearer token: from the file, else the variable; nothing when neither is given. A file
// that cannot be read, or a text that holds no token, ends the run; a file that others may read
// is said on standard error.
std::variant<std::optional<std::string>, Exit> bearer_token(const Cli& cli, std::ostream& err) {
    // The file wins outright: when one is named the variable is not looked at, even if the file
    // turns out to be unusable.
    if (cli.token_file) {
        const auto path = platform::path_from_utf8(*cli.token_file);
        auto file = read_token_file(path, *cli.token_file);
        if (!file) {
            err << "error: " << file.error() << '\n';
            return Exit{2};
        }
        // Only a warning, the token is still used. The mode is printed in octal, padded to four
        // digits: a value of 420 comes out as 0644. std::dec then puts the stream back to decimal
        // for later numbers.
        if (const auto mode = file->readable_by_others)
            err << "warning: the token file " << *cli.token_file
                << " can be read by other users (mode " << std::oct << std::setfill('0')
                << std::setw(4) << *mode << std::dec
                << "): anyone who reads it can drive the application; make it private with "
                   "chmod 600\n";
        return std::optional<std::string>(std::move(file->token));
    }
    const char* variable = std::getenv("ZENTHO_MCP_TOKEN");
    // Only an unset variable counts as no token. One that is set has to pass token_from_text, and
    // a failure there ends the run instead of serving without a token.
    if (!variable) return std::optional<std::string>();
    auto token = token_from_text(variable);
    if (!token) {
        err << "error: ZENTHO_MCP_TOKEN holds no token: " << describe(token.error(), "it") << '\n';
        return Exit{2};
    }
    return std::optional<std::string>(std::move(*token));
}

// Expects folders that parse has checked already, because each normalised path is dereferenced
// without a test. With no folders the list stays empty, which by the option's help limits nothing.
HostLimits host_limits(const Cli& cli) {
    HostLimits limits{.read_only = cli.read_only};
    for (const auto& dir : cli.allow_dirs) limits.allowed_dirs.push_back(*normalise_path(dir));
    return limits;
}

}  // namespace

// Runs in a fixed order: parse, build the server, then hand it to one of two transports, which
// blocks until serving ends. `stop` reaches only the HTTP transport; over standard input and
// output the end of the input is what ends the run.
Exit main(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
          std::ostream& err, std::stop_token stop) {
    auto parsed = parse(args, out, err);
    if (const auto* exit = std::get_if<Exit>(&parsed)) {
        // Help and version text may still sit in the stream's buffer, so it is pushed out before
        // the status is returned.
        out.flush();
        return *exit;
    }
    // A reference into `parsed`, not a copy. std::get cannot throw here, since the Exit
    // alternative has returned above.
    const Cli& cli = std::get<Cli>(parsed);

    ZenthoMcpServer server(Engine(cli.global.library_path(), cli.global.app_type_number(),
                                  SessionConfig::standard(frontend::seconds(cli.global.timeout))),
                           cli.global.max_scan_rows, cli.inline_images, host_limits(cli));
    if (cli.http) {
        // Settled before serve_http is called, so an unreadable file or a variable without a token
        // ends the run with status 2 before any request is served.
        auto token = bearer_token(cli, err);
        if (const auto* exit = std::get_if<Exit>(&token)) return *exit;
        // Dereferenced without a test, because the check on --http has refused texts that
        // parse_endpoint does not take.
        const auto endpoint = *parse_endpoint(*cli.http);
        HttpOptions options{.host = endpoint.host,
                            .port = endpoint.port,
                            .token = std::move(std::get<std::optional<std::string>>(token)),
                            .tls = {},
                            .allowed_origins = cli.allowed_origins,
                            .allowed_hosts = cli.allowed_hosts,
                            .quiet = cli.quiet};
        // tls_key is read on the strength of tls_cert alone; the mutual needs() in parse
        // guarantees that both are there.
        if (cli.tls_cert)
            options.tls = http::Tls{.certificate = platform::path_from_utf8(*cli.tls_cert),
                                    .private_key = platform::path_from_utf8(*cli.tls_key)};
        const auto served = serve_http(server, options, err, std::move(stop));
        return {served.status, served.abandoned};
    }
    // A thread that cannot start is a failure of the output or of the input, reported below.
    const ServeOutcome outcome = serve(server, in, out);
    // The report is flushed at once because threads may have been left running, in which case the
    // process ends without running destructors that could flush it.
    if (outcome.failure) {
        frontend::print_error_report(err, outcome.failure->message, outcome.failure->causes);
        err.flush();
    }
    // The two values are independent: a run can end with status 0 and still leave threads behind,
    // so the caller has to look at both.
    return {outcome.failure ? 1 : 0, outcome.abandoned};
}

}  // namespace zentho::mcp
