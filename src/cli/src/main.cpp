// The command line, the start-up sequence and the subcommands of zentho.
#include "main.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>

#include "clock.hpp"
#include "loader.hpp"
#include "session.hpp"
#include "transactions.hpp"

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

Failure plain(const Error& error) {
    return {error.message(), error.causes()};
}

// SourceArg: the reports users can name for --source.
struct SourceArg {
    std::string_view name;
    ReportSource source;
    std::string_view help;
    std::string_view label;  // in the notes on standard error
};
constexpr std::array<SourceArg, 2> kSourceArgs{{
    {"exerciser", ReportSource::Exerciser, "`*PX:REPORT:*`", "exerciser"},
    {"la", ReportSource::La, "`*LA:DECODEREPORT:*`", "logic analyzer"},
}};

std::string_view label(ReportSource source) {
    return std::ranges::find(kSourceArgs, source, &SourceArg::source)->label;
}

void add_source_option(CLI::App& sub, std::optional<ReportSource>& source, std::string help) {
    std::vector<std::string> names;
    help += "\nPossible values:";
    for (const auto& arg : kSourceArgs) {
        names.emplace_back(arg.name);
        help += "\n  " + std::string(arg.name) + ": " + std::string(arg.help);
    }
    sub.add_option_function<std::string>(
           "--source",
           [&source](const std::string& text) {
               source = std::ranges::find(kSourceArgs, text, &SourceArg::name)->source;
           },
           help)
        ->type_name("SOURCE")
        ->check(CLI::IsMember(names));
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

    // Each subcommand fills its own value; the one parsed becomes the Command.
    std::vector<std::pair<CLI::App*, std::function<Command()>>> subcommands;
    const auto add = [&](const char* name, const char* description, auto& value) {
        auto* sub = app.add_subcommand(name, description);
        subcommands.emplace_back(sub, [&value] { return Command(value); });
        return sub;
    };

    Idn idn;
    add("idn", "Print the instrument identity", idn);

    Open open;
    add("open", "Open a saved capture file", open)->add_option("PATH", open.path, "")->required();

    ExportImage image;
    add("export-image", "Screenshot the waveform area to an image file", image)
        ->add_option("PATH", image.path,
                     "File to write; the extension chooses the format, e.g. shot.png")
        ->required();

    Close close;
    add("close", "Close open pages, freeing room for another open", close)
        ->add_flag("--all", close.all, "Close every page instead of only the one in front");

    Transactions transactions;
    auto* transactions_app =
        add("transactions", "Print a page of decoded transactions as TSV", transactions);
    frontend::add_unsigned_option(*transactions_app, "--offset", transactions.offset,
                                  "First row to print, counting from zero", "OFFSET")
        ->default_str("0");
    frontend::add_unsigned_option(*transactions_app, "--limit", transactions.limit,
                                  "Rows to print. Capped by the adapter; 0 means the maximum",
                                  "LIMIT")
        ->default_str("0");
    transactions_app
        ->add_option("--filter", transactions.filters,
                     "Keep rows where a column contains text, as Column=text. Repeat to require "
                     "several at once; omit Column= to search every field")
        ->type_name("COLUMN=TEXT")
        ->allow_extra_args(false);
    transactions_app->add_flag("--transactions-only", transactions.transactions_only,
                               "Drop annotation rows such as `** Capture Stopped`");
    add_source_option(*transactions_app, transactions.source,
                      "Which report to read. Omitted, the open page is detected");

    ExportReport report;
    auto* report_app =
        add("export-report", "Write the whole open report to a file, as CSV or text", report);
    report_app->add_option("PATH", report.path, "File to write; .csv gives CSV, anything else text")
        ->required();
    add_source_option(*report_app, report.source,
                      "Which report to write. Omitted, the open page is detected");
    report_app->add_flag("--no-timestamp", report.no_timestamp, "Drop the timestamp column");
    report_app->add_flag("--seconds", report.seconds,
                         "Write timestamps in seconds. Ignored when the report shows absolute "
                         "capture dates rather than time from the trigger");
    report_app->add_flag("--no-header", report.no_header, "Drop the header row");

    StartCapture start;
    add("start-capture", "Begin a capture with the settings the application already holds", start);
    StopCapture stop;
    add("stop-capture", "End the capture in progress", stop);
    CaptureStatus status;
    add("capture-status", "Print where the capture has got to", status);

    WaitCapture wait;
    auto* wait_app =
        add("wait-capture", "Block until the application goes idle, then print where it ended up",
            wait);
    auto* wait_timeout = frontend::add_unsigned_option(
        *wait_app, "--timeout", wait.timeout, "Seconds to wait before giving up", "TIMEOUT");
    wait_timeout->default_str(std::to_string(kDefaultTimeout));

    Raw raw;
    add("raw", "Send a command verbatim and print any reply", raw)
        ->add_option("COMMAND", raw.command, "The full command, for example '*LA:CAPTURE:STATUS?'")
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

    if (auto ended = frontend::parse_command_line(app, args, out, err)) return Exit{*ended};

    if (help_app->parsed()) {
        if (help_topic.empty()) {
            out << app.help();
            return Exit{0};
        }
        try {
            out << app.get_subcommand(help_topic)->help(app.get_name());
            return Exit{0};
        } catch (const CLI::OptionNotFound&) {
            frontend::print_usage_error(err, app, app, "no subcommand named " + help_topic);
            return Exit{2};
        }
    }

    // wait-capture's --timeout and the global one are one value: the one given, the later one
    // when both are, else the default.
    if (wait_app->parsed()) {
        if (wait_timeout->count() == 0) wait.timeout = cli.global.timeout;
        cli.global.timeout = wait.timeout;
    }

    for (const auto& [sub, command] : subcommands)
        if (sub->parsed()) cli.command = command();
    return cli;
}

// One line per item on `out`; a line end inside a text is written as it stands.
void line(std::ostream& out, std::string_view text) {
    out << text << '\n';
}

std::string_view yes_no(bool value) {
    return value ? "true" : "false";
}

// A percentage in plain decimal notation with the fewest digits that read back exactly.
std::string plain_number(double value) {
    std::array<char, 512> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed);
    return std::string(buffer.data(), result.ptr);
}

// Seconds rounded to one decimal place: 0.0s, 1.5s.
std::string tenths_of_seconds(std::chrono::nanoseconds waited) {
    const auto tenths = (waited.count() + 50'000'000) / 100'000'000;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "s";
}

// The subcommands that work through the adapter; each prints only once its one operation has
// succeeded.
struct Runner {
    EngineAdapter& adapter;
    std::ostream& out;
    std::ostream& err;

    using Outcome = std::optional<Failure>;

    template <typename T>
    Outcome done(const Result<T>& result) {
        if (!result) return plain(result.error());
        return std::nullopt;
    }

    Outcome operator()(const Idn&) {
        auto identity = adapter.identify();
        if (identity) line(out, *identity);
        return done(identity);
    }
    Outcome operator()(const Open& open) { return done(adapter.open_capture(open.path)); }
    Outcome operator()(const ExportImage& image) {
        return done(adapter.export_waveform_image(image.path));
    }
    Outcome operator()(const Close& close) { return done(adapter.close_capture(close.all)); }
    Outcome operator()(const StartCapture&) { return done(adapter.start_capture()); }
    Outcome operator()(const StopCapture&) { return done(adapter.stop_capture()); }

    Outcome operator()(const CaptureStatus&) {
        auto status = adapter.capture_status();
        if (!status) return plain(status.error());
        line(out, "state\t" + status->state);
        line(out, "ready\t" + std::string(yes_no(status->ready)));
        line(out, "triggered\t" + std::string(yes_no(status->triggered)));
        line(out, "progress\t" + (status->progress_percent
                                      ? plain_number(*status->progress_percent) + "%"
                                      : std::string("-")));
        return std::nullopt;
    }

    Outcome operator()(const WaitCapture& wait) {
        auto result = adapter.wait_for_capture(frontend::seconds(wait.timeout));
        if (!result) return plain(result.error());
        line(out, "settled\t" + std::string(yes_no(result->settled)));
        line(out, "state\t" + result->status.state);
        line(out, "triggered\t" + std::string(yes_no(result->status.triggered)));
        line(out, "waited\t" + tenths_of_seconds(result->waited));
        line(out, "polls\t" + std::to_string(result->polls));
        if (!result->settled) line(err, "# still busy after " + std::to_string(wait.timeout) + "s");
        return std::nullopt;
    }

    Outcome operator()(const Transactions& t) {
        TransactionQuery query{t.offset, t.limit, {}, t.transactions_only, t.source};
        for (const auto& filter : t.filters) query.filters.push_back(parse_filter(filter));
        auto page = adapter.query_transactions(query);
        if (!page) return plain(page.error());
        line(out, join_tabs(page->headers));
        for (const auto& row : page->rows) line(out, join_tabs(row));
        std::string note = "# " + page_summary(page->offset, page->rows.size(), page->total_rows,
                                               page->total_matched, page->filtered);
        note += " from the " + std::string(label(page->source)) + " report";
        if (page->marker_rows != 0)
            note += ", " + std::to_string(page->marker_rows) + " annotation rows";
        line(err, note);
        if (const auto& short_export = page->short_export)
            line(err, "# the export held " + std::to_string(short_export->rows_held) + " of the " +
                          std::to_string(short_export->rows_announced) +
                          " rows the application announced");
        return std::nullopt;
    }

    Outcome operator()(const ExportReport& r) {
        const ExportRequest request{r.path, r.source, {!r.no_timestamp, r.seconds, !r.no_header}};
        auto exported = adapter.export_report(request);
        if (!exported) return plain(exported.error());
        line(err, "# wrote " + std::to_string(exported->rows) + " rows of the " +
                      std::string(label(exported->source)) + " report to " + exported->path);
        return std::nullopt;
    }

    Outcome operator()(const Raw&) { return std::nullopt; }  // runs on the session, see run

    static std::string join_tabs(const std::vector<std::string>& cells) {
        std::string text;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i) text += '\t';
            text += cells[i];
        }
        return text;
    }
};

// Runs a subcommand that needs only the session.
std::optional<Failure> run_raw(Session& session, const Raw& raw, std::ostream& out) {
    auto reply = session.command(raw.command);
    if (!reply) return plain(reply.error());
    if (*reply) out << **reply << '\n';
    return std::nullopt;
}

std::optional<Failure> run(const Cli& cli, std::ostream& out, std::ostream& err) {
    auto api = DynVisa::discover(cli.global.library_path());
    if (!api) return with_context("could not load the Zentho client library", api.error());

    auto session =
        Session::open_with(std::make_unique<DynVisa>(*api), std::make_unique<SystemClock>(),
                           cli.global.app_type_number(),
                           SessionConfig::standard(frontend::seconds(cli.global.timeout)));
    if (!session) return with_context("could not connect to the application", session.error());

    if (const auto* raw = std::get_if<Raw>(&cli.command)) return run_raw(*session, *raw, out);
    ZenthoAdapter adapter(std::move(*session));
    return std::visit(Runner{adapter, out, err}, cli.command);
}

}  // namespace

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    auto parsed = parse(args, out, err);
    if (const auto* exit = std::get_if<Exit>(&parsed)) return exit->status;

    // The session is gone (connection closed) by the time a failure is printed.
    const auto failure = run(std::get<Cli>(parsed), out, err);
    out.flush();
    if (!failure) return 0;
    frontend::print_error_report(err, failure->message, failure->causes);
    err.flush();
    return 1;
}

}  // namespace zentho::cli
