// The command line, the start-up sequence and the subcommands of zentho.
#include "cli/main.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <expected>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "cli/transactions.hpp"
#include "core/clock.hpp"
#include "core/loader.hpp"
#include "core/session.hpp"
#include "core/text.hpp"

namespace zentho::cli {
namespace {

constexpr std::uint64_t kDefaultTimeout = 30;

// A failure ready to print: the outermost message and its causes.
struct Failure {
    std::string message;
    std::vector<std::string> causes;
};

using Outcome = std::expected<void, Failure>;

std::unexpected<Failure> with_context(std::string message, const Error& error) {
    std::vector<std::string> causes{error.message()};
    for (auto& cause : error.causes()) causes.push_back(std::move(cause));
    return std::unexpected(Failure{std::move(message), std::move(causes)});
}

std::unexpected<Failure> plain(const Error& error) {
    return std::unexpected(Failure{error.message(), error.causes()});
}

// The outcome of an operation whose result is not printed.
template <typename T>
Outcome done(const Result<T>& result) {
    if (!result) return plain(result.error());
    return {};
}

void add_source_option(CLI::App& sub, std::optional<ReportSource>& source, std::string help) {
    std::vector<std::string> names;
    help += "\nPossible values:";
    for (const auto& report : report_sources()) {
        names.emplace_back(report.name);
        help += "\n  " + std::string(report.name) + ": " + std::string(report.commands);
    }
    sub.add_option_function<std::string>(
           "--source", [&source](const std::string& text) { source = find_report_source(text); },
           help)
        ->type_name("SOURCE")
        ->check(CLI::IsMember(names));
}

// Text arguments must be text. A Linux argument may hold any bytes, and a Windows one unpaired
// surrogates, which arrive here encoded as WTF-8.
const CLI::Validator kText(
    [](std::string& value) -> std::string {
        if (const auto bad = check_utf8(value)) return "not valid text: " + bad->description();
        return {};
    },
    "");

CLI::Option* add_path(CLI::App& sub, std::string& path, const std::string& help) {
    return sub.add_option("PATH", path, help)->required()->check(kText);
}

// Results go to standard output, a line each; notes for a human reader to standard error.
class Printer {
  public:
    Printer(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    void line(std::string_view text) { out_.line(text); }

    // A note follows the results it is about, so they go out first; once they could not be
    // written, the failure is what the run reports.
    void note(std::string_view text) {
        if (out_.flush()) err_ << "# " << text << '\n';
    }

    Outcome flush() {
        if (auto flushed = out_.flush(); !flushed) {
            std::vector<std::string> causes;
            if (!flushed.error().empty()) causes.push_back(flushed.error());
            return std::unexpected(
                Failure{std::string(frontend::kOutputFailed), std::move(causes)});
        }
        return {};
    }

  private:
    frontend::Output out_;
    std::ostream& err_;
};

// What a subcommand runs with: the adapter, which owns the session, the output, and the global
// options (transactions takes its scan limit from them).
struct Context {
    ZenthoAdapter& adapter;
    Printer& print;
    const frontend::GlobalOptions& global;
};

// A subcommand in one entry: its name and description, the arguments it registers on its part
// of the command line (filling `value`; `global` is there for wait-capture's --timeout, which
// shares the global one), and its run, which calls one operation and prints only once that has
// succeeded.
template <typename T>
struct Subcommand {
    using Value = T;
    std::string_view name;
    std::string_view description;
    void (*add_args)(CLI::App& sub, T& value, frontend::GlobalOptions& global);
    Outcome (*run)(const T& value, Context& context);
};

void no_args(CLI::App&, auto&, frontend::GlobalOptions&) {}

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

// "label<TAB>value"
std::string field(std::string_view label, std::string_view value) {
    std::string text(label);
    text += '\t';
    text += value;
    return text;
}

Outcome run_capture_status(const CaptureStatus&, Context& c) {
    auto status = c.adapter.capture_status();
    if (!status) return plain(status.error());
    c.print.line(field("state", status->state));
    c.print.line(field("ready", yes_no(status->ready)));
    c.print.line(field("triggered", yes_no(status->triggered)));
    c.print.line(field("progress", status->progress_percent
                                       ? plain_number(*status->progress_percent) + "%"
                                       : std::string("-")));
    return {};
}

void add_wait_args(CLI::App& sub, WaitCapture& wait, frontend::GlobalOptions& global) {
    auto* timeout = frontend::add_unsigned_option(sub, "--timeout", wait.timeout,
                                                  "Seconds to wait before giving up", "TIMEOUT");
    timeout->default_str(std::to_string(kDefaultTimeout));
    // This --timeout and the global one are one value: the one given, the later one when both
    // are (this one follows the subcommand name), else the default. Runs after both are read.
    sub.callback([&wait, &global, timeout] {
        if (timeout->count() == 0) wait.timeout = global.timeout;
        global.timeout = wait.timeout;
    });
}

Outcome run_wait(const WaitCapture& wait, Context& c) {
    auto result = c.adapter.wait_for_capture(frontend::seconds(wait.timeout));
    if (!result) return plain(result.error());
    c.print.line(field("settled", yes_no(result->settled)));
    c.print.line(field("state", result->status.state));
    c.print.line(field("triggered", yes_no(result->status.triggered)));
    c.print.line(field("waited", tenths_of_seconds(result->waited)));
    c.print.line(field("polls", std::to_string(result->polls)));
    if (!result->settled) c.print.note("still busy after " + std::to_string(wait.timeout) + "s");
    return {};
}

// --filter Column=text, repeatable; `what` says what the rows kept are for.
void add_filter_option(CLI::App& sub, std::vector<std::string>& filters, std::string_view what) {
    sub.add_option("--filter", filters,
                   std::string(what) +
                       " where a column contains text, as Column=text. Repeat to require "
                       "several at once; omit Column= to search every field")
        ->type_name("COLUMN=TEXT")
        ->allow_extra_args(false)
        ->check(kText);
}

// Too many filters is a usage error, as the core would refuse the query. For a subcommand's
// callback, which runs once all are read.
void check_filters(const std::vector<std::string>& filters) {
    if (auto allowed = check_filter_count(filters.size()); !allowed)
        throw CLI::ValidationError("--filter", allowed.error().message());
}

std::vector<ColumnFilter> parse_filters(const std::vector<std::string>& args) {
    std::vector<ColumnFilter> filters;
    for (const auto& arg : args) filters.push_back(parse_filter(arg));
    return filters;
}

void add_transactions_args(CLI::App& sub, Transactions& t, frontend::GlobalOptions&) {
    frontend::add_unsigned_option(sub, "--offset", t.offset,
                                  "First row to print, counting from zero", "OFFSET")
        ->default_str("0");
    frontend::add_unsigned_option(sub, "--limit", t.limit,
                                  "Rows to print. Capped by the adapter; 0 means the maximum",
                                  "LIMIT")
        ->default_str("0");
    add_filter_option(sub, t.filters, "Keep rows");
    sub.callback([&t] { check_filters(t.filters); });
    sub.add_flag("--transactions-only", t.transactions_only,
                 "Drop annotation rows such as `** Capture Stopped`");
    add_source_option(sub, t.source, "Which report to read. Omitted, the open page is detected");
}

Outcome run_transactions(const Transactions& t, Context& c) {
    TransactionQuery query{.offset = t.offset,
                           .limit = t.limit,
                           .filters = parse_filters(t.filters),
                           .transactions_only = t.transactions_only,
                           .source = t.source,
                           .max_scan_rows = c.global.max_scan_rows};
    auto page = c.adapter.query_transactions(query);
    if (!page) return plain(page.error());
    c.print.line(join(page->headers, "\t"));
    for (const auto& row : page->rows) c.print.line(join(row, "\t"));
    std::string note = page_summary(page->offset, page->rows.size(), page->total_rows,
                                    page->total_matched, page->filtered);
    note += " from the " + std::string(report_source_info(page->source).note_label) + " report";
    if (page->marker_rows != 0)
        note += ", " + std::to_string(page->marker_rows) + " annotation rows";
    // The summary stays the last line, where scripts look for it.
    // Rows a field's line feed made up or cut leave nothing further to read on to.
    if (const auto& short_export = page->short_export)
        c.print.note(
            describe(*short_export) +
            (short_export->cause == ShortExport::Cause::Stopped
                 ? "; read on with --offset " + std::to_string(page->offset + page->rows.size())
                 : std::string()));
    c.print.note(note);
    return {};
}

void add_summary_args(CLI::App& sub, Summary& summary, frontend::GlobalOptions&) {
    sub.add_option("--group-by", summary.group_by,
                   "A column to count the rows by; repeat for up to three, counted together")
        ->type_name("COLUMN")
        ->required()
        ->allow_extra_args(false)
        ->check(kText);
    add_filter_option(sub, summary.filters, "Count only rows");
    sub.add_flag("--transactions-only", summary.transactions_only,
                 "Drop annotation rows such as `** Capture Stopped`");
    frontend::add_unsigned_option(sub, "--top", summary.top,
                                  "Groups to print, the largest first, 1 to " +
                                      std::to_string(MAX_SUMMARY_GROUPS) +
                                      "; the rest are summed up in the note",
                                  "N")
        ->default_str("20");
    add_source_option(sub, summary.source,
                      "Which report to read. Omitted, the open page is detected");
    // Runs once all are read: what the core would refuse is a usage error.
    sub.callback([&summary] {
        if (!group_columns_allowed(summary.group_by.size()))
            throw CLI::ValidationError("--group-by", "at most " +
                                                         std::to_string(MAX_GROUP_COLUMNS) +
                                                         " columns can be counted together");
        if (!summary_top_allowed(summary.top))
            throw CLI::ValidationError("--top",
                                       "must be from 1 to " + std::to_string(MAX_SUMMARY_GROUPS));
        check_filters(summary.filters);
    });
}

// A timestamp as the export wrote it; nothing without one.
std::string timestamp_text(const std::optional<std::string>& text) {
    return text.value_or(std::string());
}

Outcome run_summary(const Summary& s, Context& c) {
    SummaryQuery query{.group_by = s.group_by,
                       .filters = parse_filters(s.filters),
                       .transactions_only = s.transactions_only,
                       .source = s.source,
                       .top = s.top,
                       .max_scan_rows = c.global.max_scan_rows};
    auto summary = c.adapter.summarize_transactions(query);
    if (!summary) return plain(summary.error());
    std::vector<std::string> cells = summary->group_by;
    for (const char* name : {"count", "first_row", "first_timestamp", "last_timestamp"})
        cells.emplace_back(name);
    c.print.line(join(cells, "\t"));
    for (const SummaryGroup& group : summary->groups) {
        cells = group.values;
        cells.push_back(std::to_string(group.count));
        cells.push_back(std::to_string(group.first_row));
        cells.push_back(timestamp_text(group.first_timestamp));
        cells.push_back(timestamp_text(group.last_timestamp));
        c.print.line(join(cells, "\t"));
    }
    const auto n = [](std::uint64_t value) { return std::to_string(value); };
    const std::uint64_t groups = summary->groups.size() + summary->other_groups;
    std::string note = n(summary->groups.size()) + " of " + n(groups) + " groups";
    if (summary->other_groups != 0)
        note +=
            " (" + n(summary->other_rows) + " rows in the other " + n(summary->other_groups) + ")";
    note += ", " + n(summary->total_matched) + " rows matched (" + n(summary->total_rows) +
            " scanned) from the " + std::string(report_source_info(summary->source).note_label) +
            " report";
    if (summary->marker_rows != 0) note += ", " + n(summary->marker_rows) + " annotation rows";
    if (const auto& short_export = summary->short_export) c.print.note(describe(*short_export));
    c.print.note(note);
    return {};
}

void add_export_report_args(CLI::App& sub, ExportReport& r, frontend::GlobalOptions&) {
    add_path(sub, r.path, "File to write; .csv gives CSV, anything else text");
    add_source_option(sub, r.source, "Which report to write. Omitted, the open page is detected");
    sub.add_flag("--no-timestamp", r.no_timestamp, "Drop the timestamp column");
    sub.add_flag("--seconds", r.seconds,
                 "Write timestamps in seconds. Ignored when the report shows absolute capture "
                 "dates rather than time from the trigger");
    sub.add_flag("--no-header", r.no_header, "Drop the header row");
}

Outcome run_export_report(const ExportReport& r, Context& c) {
    const ExportRequest request{r.path, r.source, {!r.no_timestamp, r.seconds, !r.no_header}};
    auto exported = c.adapter.export_report(request);
    if (!exported) return plain(exported.error());
    c.print.note("wrote " + std::to_string(exported->rows) + " rows of the " +
                 std::string(report_source_info(exported->source).note_label) + " report to " +
                 exported->path);
    return {};
}

// The subcommands, in the order of Command and of the help listing.
const std::tuple kSubcommands{
    Subcommand<Idn>{"idn", "Print the instrument identity", no_args,
                    [](const Idn&, Context& c) -> Outcome {
                        auto identity = c.adapter.identify();
                        if (!identity) return plain(identity.error());
                        c.print.line(*identity);
                        return {};
                    }},
    Subcommand<Open>{
        "open", "Open a saved capture file",
        [](CLI::App& sub, Open& open, frontend::GlobalOptions&) { add_path(sub, open.path, ""); },
        [](const Open& open, Context& c) { return done(c.adapter.open_capture(open.path)); }},
    Subcommand<ExportImage>{
        "export-image", "Screenshot the waveform area to an image file",
        [](CLI::App& sub, ExportImage& image, frontend::GlobalOptions&) {
            add_path(sub, image.path,
                     "File to write; the extension chooses the format, e.g. shot.png");
        },
        [](const ExportImage& image, Context& c) {
            return done(c.adapter.export_waveform_image(image.path));
        }},
    Subcommand<Close>{
        "close", "Close open pages, freeing room for another open",
        [](CLI::App& sub, Close& close, frontend::GlobalOptions&) {
            sub.add_flag("--all", close.all, "Close every page instead of only the one in front");
        },
        [](const Close& close, Context& c) { return done(c.adapter.close_capture(close.all)); }},
    Subcommand<Transactions>{"transactions", "Print a page of decoded transactions as TSV",
                             add_transactions_args, run_transactions},
    Subcommand<Summary>{"summary",
                        "Count the decoded transactions by the values of a few columns, as TSV",
                        add_summary_args, run_summary},
    Subcommand<ExportReport>{"export-report",
                             "Write the whole open report to a file, as CSV or text",
                             add_export_report_args, run_export_report},
    Subcommand<StartCapture>{
        "start-capture", "Begin a capture with the settings the application already holds", no_args,
        [](const StartCapture&, Context& c) { return done(c.adapter.start_capture()); }},
    Subcommand<StopCapture>{
        "stop-capture", "End the capture in progress", no_args,
        [](const StopCapture&, Context& c) { return done(c.adapter.stop_capture()); }},
    Subcommand<CaptureStatus>{"capture-status", "Print where the capture has got to", no_args,
                              run_capture_status},
    Subcommand<WaitCapture>{"wait-capture",
                            "Block until the application goes idle, then print where it ended up",
                            add_wait_args, run_wait},
    // raw needs only the session: no adapter operation is involved.
    Subcommand<Raw>{"raw", "Send a command verbatim and print any reply",
                    [](CLI::App& sub, Raw& raw, frontend::GlobalOptions&) {
                        sub.add_option("COMMAND", raw.command,
                                       "The full command, for example '*LA:CAPTURE:STATUS?'")
                            ->required()
                            ->check(kText);
                    },
                    [](const Raw& raw, Context& c) -> Outcome {
                        auto reply = c.adapter.session().command(raw.command);
                        if (!reply) return plain(reply.error());
                        if (*reply) c.print.line(**reply);
                        return {};
                    }},
};

constexpr std::size_t kSubcommandCount = std::tuple_size_v<decltype(kSubcommands)>;
static_assert(std::variant_size_v<Command> == kSubcommandCount);
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
    return (std::is_same_v<std::variant_alternative_t<I, Command>,
                           typename std::tuple_element_t<I, decltype(kSubcommands)>::Value> &&
            ...);
}(std::make_index_sequence<kSubcommandCount>{}));

// Calls f(entry, value) for each subcommand, with its entry and its slot in `values`.
template <typename Values, typename F>
void for_each_subcommand(Values& values, F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::get<I>(kSubcommands), std::get<I>(values)), ...);
    }
    (std::make_index_sequence<kSubcommandCount>{});
}

// One value of each Command alternative, for the parser to fill.
template <typename>
struct ValuesOf;
template <typename... T>
struct ValuesOf<std::variant<T...>> {
    using type = std::tuple<T...>;
};

// Parses the command line into a Cli, or gives the exit status the run ends with (help,
// version, usage error).
std::expected<Cli, int> parse(const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err) {
    CLI::App app{"Drive a running Orlex application over Zentho", "zentho"};
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", "zentho " ZENTHO_VERSION, "Print version");
    app.require_subcommand(1);

    Cli cli;
    frontend::add_global_options(app, cli.global, kDefaultTimeout);

    ValuesOf<Command>::type values;
    std::vector<std::pair<CLI::App*, std::function<Command()>>> parsers;
    for_each_subcommand(values, [&](const auto& entry, auto& value) {
        auto* sub = app.add_subcommand(std::string(entry.name), std::string(entry.description));
        entry.add_args(*sub, value, cli.global);
        parsers.emplace_back(sub, [&value] { return Command(value); });
    });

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
        return std::unexpected(2);
    }

    if (auto ended = frontend::parse_command_line(app, args, out, err))
        return std::unexpected(*ended);

    if (help_app->parsed()) {
        if (help_topic.empty()) return std::unexpected(frontend::print_text(out, err, app.help()));
        const auto subs = app.get_subcommands({});
        const auto named = std::ranges::find(subs, help_topic, &CLI::App::get_name);
        if (named == subs.end()) {
            frontend::print_usage_error(err, app, app, "no subcommand named " + help_topic);
            return std::unexpected(2);
        }
        return std::unexpected(frontend::print_text(out, err, (*named)->help(app.get_name())));
    }

    for (const auto& [sub, command] : parsers)
        if (sub->parsed()) cli.command = command();
    return cli;
}

// Binds the library, opens the session and runs the subcommand. Its output is flushed before the
// session is closed, so that output which could not be written fails the run.
Outcome run(const Cli& cli, Printer& print) {
    auto api = DynVisa::discover(cli.global.library_path());
    if (!api) return with_context("could not load the Zentho client library", api.error());

    auto session =
        Session::open_with(std::make_unique<DynVisa>(*api), std::make_unique<SystemClock>(),
                           cli.global.app_type_number(),
                           SessionConfig::standard(frontend::seconds(cli.global.timeout)));
    if (!session) return with_context("could not connect to the application", session.error());

    ZenthoAdapter adapter(std::move(*session));
    Context context{adapter, print, cli.global};
    auto outcome = std::visit(
        [&context](const auto& value) {
            using T = std::remove_cvref_t<decltype(value)>;
            return std::get<Subcommand<T>>(kSubcommands).run(value, context);
        },
        cli.command);
    if (!outcome) return outcome;
    return print.flush();
}

}  // namespace

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    auto parsed = parse(args, out, err);
    if (!parsed) return parsed.error();

    // The session is gone (connection closed) by the time a failure is printed.
    Printer print(out, err);
    const auto outcome = run(*parsed, print);
    if (outcome) return 0;
    frontend::print_error_report(err, outcome.error().message, outcome.error().causes);
    err.flush();
    return 1;
}

}  // namespace zentho::cli
