// The server's self-description and the tool table: each tool declared once, with its name,
// description, parameter and result types and handler.
#include "mcp/server.hpp"

#include <algorithm>
#include <chrono>

#include "core/command.hpp"
#include "core/text.hpp"
#include "mcp/expected.hpp"
#include "mcp/schema.hpp"

namespace zentho::mcp {
namespace {

namespace s = schema;

// Adjacent literals join into one string, which get_info sends under "instructions". It refers to
// `kind` and `retryable`, the keys check_host_path puts in its error data, and to capture_status
// and query_transactions, names declared in tool_router. Renaming any of these there means
// changing the prose here too, since nothing ties the two together at compile time.
constexpr std::string_view kInstructions =
    "Drives one running Orlex logic analyzer application over Zentho. The underlying library "
    "holds a single connection and cannot run commands concurrently, so calls are serialised. "
    "Errors carry a data object with `kind` and `retryable`; `retryable: true` means wait and "
    "send the identical call again. `retryable: false` on a timeout is not a plain failure: the "
    "command reached the application and may have run, so check the current state -- with "
    "capture_status or query_transactions -- before deciding what to do. Sending it again could "
    "apply it twice.";

// Ties the words a client writes to the enum that close_capture compares with All. The `scope`
// field is declared through s::field with no fallback value, so a call has to say which pages it
// gives up.
s::Kind<CloseScopeParam> close_scope() {
    return s::named("CloseScopeParam",
                    s::choice<CloseScopeParam>(
                        {{"current", CloseScopeParam::Current}, {"all", CloseScopeParam::All}},
                        "Which pages to discard. Named explicitly so a "
                        "closure is never implied."));
}

// Used by the wait result alone. capture_status describes the same value with a longer text of its
// own, so a change of meaning has to be made in both places.
constexpr std::string_view kProgressPercent =
    "How far through the trigger phases, when the application says.";
// Shared by the capture_status and wait_for_capture results, so that the same flag reads the same
// in both schemas.
constexpr std::string_view kTriggered = "Whether the trigger has fired.";

// The report names as clients write them; results use the same texts.
s::Kind<std::optional<ReportSource>> report_source() {
    // The accepted words come from the core's report_sources() and not from a list kept here, so a
    // report added there becomes a valid `source` for query_transactions, summarize_transactions
    // and export_report without touching this function.
    std::vector<s::Choice<ReportSource>> choices;
    for (const auto& report : report_sources())
        choices.push_back({report.name, report.source, report.description});
    // The optional wraps the named choice, not the reverse: a client that leaves `source` out
    // yields an empty std::optional, which the handlers pass on unchanged as the request to detect
    // the open page.
    return s::optional(
        s::named("ReportSourceParam", s::choice(std::move(choices), "Which report to read.")));
}

// A whole number from 1 to `most`, the bounds in its schema; read whatever its sign, so that
// the tool's check refuses the others saying what it takes.
s::Kind<std::int64_t> bounded_number(std::uint64_t most) {
    // Reading the number as signed lets a value such as -5 get as far as the tool's check, which
    // can then answer "`top` is from 1 to ..., not -5". The format name "uint" is only what the
    // schema advertises.
    auto kind = s::signed_number("uint", "a whole number from 1 to " + std::to_string(most));
    // These two keys are added to the schema after the kind has been made, so they tell clients
    // the range but do not by themselves enforce it. A tool that uses this kind needs a check of
    // its own, as summarize_transactions has for `top`.
    kind.schema["minimum"] = 1;
    kind.schema["maximum"] = most;
    return kind;
}

// The list helper is given an upper bound only, so the lower one is written into the schema by
// hand. The count itself is judged again in the check of summarize_transactions, through
// group_columns_allowed, which is where an empty list gets its worded refusal.
s::Kind<std::vector<std::string>> group_columns() {
    auto kind = s::list(s::text(), MAX_GROUP_COLUMNS);
    kind.schema["minItems"] = 1;
    return kind;
}

// The types' field lists, built at their first use (the tool table's) rather than at every
// start.
struct Schemas {
    // Members are constructed in the order they are declared, and some initialisers call as_named
    // on an earlier member: the filter type feeds both report queries, the short export both
    // report results, the image attachment and the summary group one result each. A nested type
    // must stay above its users, or they would read an object that does not exist yet.
    const s::ObjectType<NoParams> kNoParams{};

    // The one result type of the tools made by ack_tool, which is why AckSpec has no result member
    // to fill in.
    const s::ObjectType<Ack> kAck{{
        s::field("ok", &Ack::ok, s::boolean()),
        s::field("detail", &Ack::detail, s::text(),
                 "What was sent, so an agent can see the command it caused."),
    }};

    const s::ObjectType<DevicesResult> kDevicesResult{{
        s::field("devices", &DevicesResult::devices, s::list(s::text()),
                 "Always one entry: the library binds a single application instance."),
    }};

    const s::ObjectType<OpenCaptureParams> kOpenCaptureParams{{
        s::field("path", &OpenCaptureParams::path, s::text(),
                 "Path to the capture file, as the application's own filesystem sees it."),
    }};

    // Both forms of export_waveform_image read these parameters, so turning inline pictures on
    // changes the tool's result schema but not what a client sends.
    const s::ObjectType<ExportWaveformImageParams> kExportWaveformImageParams{{
        s::field("path", &ExportWaveformImageParams::path, s::text(),
                 "File to write, on the application's own filesystem. The extension\nchooses the "
                 "format, so name one: `D:/shots/run1.png`."),
    }};

    const s::ObjectType<CloseCaptureParams> kCloseCaptureParams{{
        s::field("scope", &CloseCaptureParams::scope, close_scope(),
                 "`current` closes the page in front, `all` closes every page."),
    }};

    // Left out, the wait is 30 seconds. The 600 in the text is written by hand, while the handler
    // takes its cap from kMaxWaitSeconds, so the two have to be changed together. A larger request
    // is shortened, not refused.
    const s::ObjectType<WaitForCaptureParams> kWaitForCaptureParams{{
        s::field_or(
            "timeout_seconds", &WaitForCaptureParams::timeout_seconds, s::unsigned_number("uint64"),
            "How long to wait, in seconds. Capped by the server at 600.", std::uint64_t{30}),
    }};

    // A wait that runs out is still a successful result with `settled` false, so clients tell the
    // two outcomes apart by this field and not by an error.
    const s::ObjectType<WaitForCaptureResult> kWaitForCaptureResult{{
        s::field("settled", &WaitForCaptureResult::settled, s::boolean(),
                 "Whether the application went idle. False means the wait ran out, which\nis not a "
                 "failure: read `state` to see what it is still doing."),
        s::field("state", &WaitForCaptureResult::state, s::text(),
                 "The application's name for the phase it is in."),
        s::field("triggered", &WaitForCaptureResult::triggered, s::boolean(), kTriggered),
        s::field_optional("progress_percent", &WaitForCaptureResult::progress_percent,
                          s::optional(s::floating()), kProgressPercent),
        s::field("waited_seconds", &WaitForCaptureResult::waited_seconds, s::floating(),
                 "Seconds spent waiting."),
        s::field("polls", &WaitForCaptureResult::polls, s::unsigned32(),
                 "How many times the application was asked."),
    }};

    const s::ObjectType<CaptureStatusResult> kCaptureStatusResult{{
        s::field(
            "state", &CaptureStatusResult::state, s::text(),
            "The application's own name for the phase, such as `Wait For Trigger`\nor `Analysis "
            "Finished`. Passed through, so an unfamiliar state is\nreported rather than "
            "swallowed."),
        s::field(
            "ready", &CaptureStatusResult::ready, s::boolean(),
            "False while the application is capturing, while a sub-window is busy,\nor while a "
            "modal dialog is waiting on a person. Other tools will block\nuntil this is true."),
        s::field("triggered", &CaptureStatusResult::triggered, s::boolean(), kTriggered),
        s::field_optional("progress_percent", &CaptureStatusResult::progress_percent,
                          s::optional(s::floating()),
                          "How far through the trigger phases, when the application says. Absent\n"
                          "means it did not say, which is not the same as zero."),
    }};

    // The three flags are gathered into the layout of one ExportRequest by the handler. With all
    // of them omitted the report keeps its timestamps, in picoseconds, and its header row.
    const s::ObjectType<ExportReportParams> kExportReportParams{{
        s::field("path", &ExportReportParams::path, s::text(),
                 "File to write, on the application's own filesystem. The extension\nchooses the "
                 "format: `.csv` is CSV, anything else is text."),
        s::field_optional("source", &ExportReportParams::source, report_source(),
                          "Which report to write. Omitted, the open page is detected, exactly as\n"
                          "`query_transactions` does it."),
        s::field_or("include_timestamp", &ExportReportParams::include_timestamp, s::boolean(),
                    "Keep the timestamp column. Logic Analyzer report only.", true),
        s::field_or(
            "timestamp_in_seconds", &ExportReportParams::timestamp_in_seconds, s::boolean(),
            "Write timestamps in seconds rather than picoseconds. Logic Analyzer\nreport only, "
            "and only when the report shows time relative to the\ntrigger: one displaying "
            "absolute capture dates writes those regardless.",
            false),
        s::field_or("include_header", &ExportReportParams::include_header, s::boolean(),
                    "Keep the header row. Logic Analyzer report only.", true),
    }};

    const s::ObjectType<ExportReportResult> kExportReportResult{{
        s::field(
            "path", &ExportReportResult::path, s::text(),
            "Where the file was written, on the application's host rather than this\nserver's."),
        s::field("source", &ExportReportResult::source, s::text(),
                 "Which report answered, which matters when it was detected."),
        s::field("rows", &ExportReportResult::rows, s::unsigned_number("uint"),
                 "Rows the report held when it was written."),
    }};

    // One filter type serves query_transactions and summarize_transactions. That is what lets a
    // client take a group's `first_row` from a summary and use it as `offset` in a query with the
    // very same filters. An omitted `column` is read as an empty optional, meaning every column.
    const s::ObjectType<ColumnFilter> kFilterParam{
        {
            s::field_or("column", &ColumnFilter::column, s::optional(s::text()),
                        "Header name to search within. Omit to search every column.",
                        std::optional<std::string>{}),
            s::field("contains", &ColumnFilter::contains, s::text(),
                     "Case-insensitive substring the column must contain."),
        },
        "One condition a row must meet."};

    // `offset` and `limit` default to zero and are handed to the core as they are: the handler
    // neither replaces a zero limit nor applies the cap, it only reports the cap back as
    // `max_rows_per_page`. MAX_FILTERS goes into the schema here, and the tool's check tests the
    // count again before the engine is involved.
    const s::ObjectType<QueryTransactionsParams> kQueryTransactionsParams{{
        s::field_or("offset", &QueryTransactionsParams::offset, s::unsigned_number("uint"),
                    "First row to return, counting from zero.", std::uint64_t{0}),
        s::field_or("limit", &QueryTransactionsParams::limit, s::unsigned_number("uint"),
                    "Rows to return. Capped server-side; omit or pass 0 for the maximum.",
                    std::uint64_t{0}),
        s::field_optional(
            "filters", &QueryTransactionsParams::filters,
            s::list(kFilterParam.as_named("FilterParam"), MAX_FILTERS),
            "Conditions a row must meet, ALL of them. Use one entry per column:\na "
            "private write is [{column: Type, contains: Private}, {column: RW,\ncontains: "
            "Wr}], which no single substring can express because the two\nvalues live in "
            "different columns."),
        s::field_or(
            "transactions_only", &QueryTransactionsParams::transactions_only, s::boolean(),
            "Drop annotation rows such as `** Capture Stopped`, leaving only bus\nactivity. They "
            "are included by default and always counted.",
            false),
        s::field_optional("source", &QueryTransactionsParams::source, report_source(),
                          "Which report to read. Omit to detect which page is open."),
    }};

    // Nested in both report results. short_export_result fills exactly one of `rows_announced` and
    // `rows_asked`, so a client can tell from which one is present whether a whole report or a
    // range was exported.
    const s::ObjectType<ShortExportResult> kShortExportResult{
        {
            s::field("next_offset", &ShortExportResult::next_offset, s::unsigned_number("uint"),
                     "The `offset` to ask for next to read on past this page."),
            s::field("note", &ShortExportResult::note, s::text(),
                     "What happened and how to go on, in words to pass on to the user."),
            s::field("rows_held", &ShortExportResult::rows_held, s::unsigned_number("uint"),
                     "Rows the export held once the application had finished writing it."),
            s::field_if_present(
                "rows_announced", &ShortExportResult::rows_announced, s::unsigned_number("uint"),
                "Rows the application said the report holds. Present when the whole "
                "report\nwas exported; otherwise `rows_asked` is."),
            s::field_if_present(
                "rows_asked", &ShortExportResult::rows_asked, s::unsigned_number("uint"),
                "Rows of the range this page asked the application to export. "
                "Present when\na range was exported; otherwise `rows_announced` is."),
        },
        "An export that ended early."};

    // `offset` and the number of `rows` together say where a page ends, and transactions_result
    // derives `next_offset` from them when the export was short. The two totals differ once a
    // filter applies: `total_rows` counts the report, `total_matched` counts what paging runs
    // through.
    const s::ObjectType<TransactionsResult> kTransactionsResult{{
        s::field("headers", &TransactionsResult::headers, s::list(s::text()),
                 "Column names, so the rows can be read without another call."),
        s::field("rows", &TransactionsResult::rows, s::list(s::list(s::text()))),
        s::field("offset", &TransactionsResult::offset, s::unsigned_number("uint")),
        s::field("total_rows", &TransactionsResult::total_rows, s::unsigned_number("uint"),
                 "Rows in the report before filtering; use it to page."),
        s::field(
            "unreadable_rows", &TransactionsResult::unreadable_rows, s::unsigned_number("uint"),
            "Lines of the export this server could not parse. Normally zero. A\nnon-zero count "
            "means the page is short for a reason that is not\nfiltering, so do not read it as "
            "\"the report holds this few rows\"."),
        s::field(
            "total_matched", &TransactionsResult::total_matched, s::unsigned_number("uint"),
            "Rows that passed the filters, across the whole report rather than this\npage. Equal "
            "to `total_rows` when nothing was filtered.\n\nWhen filtering, `offset` counts within "
            "these: page a filtered result by\nadvancing `offset` until it reaches "
            "`total_matched`."),
        s::field("filtered", &TransactionsResult::filtered, s::boolean(),
                 "True when a filter was applied, so a short page is not the end."),
        s::field(
            "marker_rows", &TransactionsResult::marker_rows, s::unsigned_number("uint"),
            "Annotation rows in the fetched range, so `total_rows` is not read\nas a count of bus "
            "activity."),
        s::field("source", &TransactionsResult::source, s::text(),
                 "Which report answered: `exerciser` or `la`."),
        s::field("max_rows_per_page", &TransactionsResult::max_rows_per_page,
                 s::unsigned_number("uint"), "The cap the server applies to `limit`."),
        s::field_if_present(
            "short_export", &TransactionsResult::short_export,
            kShortExportResult.as_named("ShortExport"),
            "Present only when the export this page was read from ended early: the\npage holds "
            "fewer "
            "rows than asked for, and the rows after it are missing\nfrom this read, not from the "
            "capture. Read on from `next_offset`."),
    }};

    // `attached` decides which of the other fields to expect: type and size come with a picture,
    // `reason` comes without one. waveform_image_tool sets them on separate branches, so a type
    // never appears beside a reason.
    const s::ObjectType<ImageAttachment> kImageAttachment{
        {
            s::field("attached", &ImageAttachment::attached, s::boolean(),
                     "True when the picture follows this text as an image content item."),
            s::field_if_present("mime_type", &ImageAttachment::mime_type, s::text(),
                                "The picture's type, from the file's first bytes."),
            s::field_if_present("size_bytes", &ImageAttachment::size_bytes,
                                s::unsigned_number("uint"), "The file's size."),
            s::field_if_present(
                "reason", &ImageAttachment::reason, s::text(),
                "Why the picture is not attached, when it is not. The file is still\n"
                "on the application's host."),
        },
        "What became of the picture."};

    // WaveformImageResult also has a `picture` member holding the raw bytes, deliberately given no
    // field here: they reach the client through the tool's more_content as an image item, not
    // inside the structured result.
    const s::ObjectType<WaveformImageResult> kWaveformImageResult{{
        s::field("ok", &WaveformImageResult::ok, s::boolean()),
        s::field("detail", &WaveformImageResult::detail, s::text(),
                 "What was sent, so an agent can see the command it caused."),
        s::field("image", &WaveformImageResult::image, kImageAttachment.as_named("ImageAttachment"),
                 "Whether the picture is attached to this result, so it can be looked at."),
    }};

    // With the default `top` of 20, a report that falls into 50 groups returns the 20 largest and
    // accounts for the other 30 in `other_groups`, with their rows in `other_rows`. Nothing is
    // dropped without being counted.
    const s::ObjectType<SummarizeTransactionsParams> kSummarizeTransactionsParams{{
        s::field("group_by", &SummarizeTransactionsParams::group_by, group_columns(),
                 "One to three header names to count the rows by, together: [Type] counts\neach "
                 "transaction type, [Type, Address] each type at each target."),
        s::field_optional("filters", &SummarizeTransactionsParams::filters,
                          s::list(kFilterParam.as_named("FilterParam"), MAX_FILTERS),
                          "Conditions a row must meet to be counted, ALL of them, exactly as\n"
                          "`query_transactions` takes them."),
        s::field_or(
            "transactions_only", &SummarizeTransactionsParams::transactions_only, s::boolean(),
            "Leave annotation rows such as `** Capture Stopped` uncounted. They are\ncounted "
            "by default, each under its own text.",
            false),
        s::field_or(
            "top", &SummarizeTransactionsParams::top, bounded_number(MAX_SUMMARY_GROUPS),
            "Groups to return, the largest first; the rest are summed up in\n`other_groups` "
            "and `other_rows`.",
            std::int64_t{20}),
        s::field_optional("source", &SummarizeTransactionsParams::source, report_source(),
                          "Which report to read. Omit to detect which page is open."),
    }};

    // The timestamps are carried as number text and not as a floating-point value, because a long
    // whole number would lose its last digits in a double. Both are missing for a group in which
    // no timestamp reads as a number.
    const s::ObjectType<SummaryGroupResult> kSummaryGroupResult{
        {
            s::field("values", &SummaryGroupResult::values, s::list(s::text()),
                     "The group's values, one per `group_by` column."),
            s::field("count", &SummaryGroupResult::count, s::unsigned_number("uint"),
                     "Rows with these values among those that passed the filters."),
            s::field("first_row", &SummaryGroupResult::first_row, s::unsigned_number("uint"),
                     "The group's first row, counted among the rows that passed: pass it as\n"
                     "`offset` to `query_transactions` with the same filters to read from it."),
            s::field_if_present(
                "first_timestamp", &SummaryGroupResult::first_timestamp, s::number_text(),
                "The timestamp of the group's first row whose timestamp reads as a\n"
                "number, in the report's unit: exact where the report's text is a\n"
                "whole number. Absent when none does."),
            s::field_if_present("last_timestamp", &SummaryGroupResult::last_timestamp,
                                s::number_text(), "The same for the group's last such row."),
        },
        "Rows that share their values in the grouped columns."};

    // The counts in `groups` and `other_rows` add up to `total_matched`. With counts of 70 and 20
    // returned and 10 rows left out, `total_matched` is 100, however many rows `total_rows` gives
    // for the report before filtering.
    const s::ObjectType<SummaryResult> kSummaryResult{{
        s::field("headers", &SummaryResult::headers, s::list(s::text()),
                 "The report's column names."),
        s::field("group_by", &SummaryResult::group_by, s::list(s::text()),
                 "The grouped columns, named as the report names them."),
        s::field(
            "groups", &SummaryResult::groups, s::list(kSummaryGroupResult.as_named("SummaryGroup")),
            "The largest groups, largest first; equal counts in the order of their\nfirst rows."),
        s::field("other_groups", &SummaryResult::other_groups, s::unsigned_number("uint"),
                 "Groups left out beyond `top`."),
        s::field("other_rows", &SummaryResult::other_rows, s::unsigned_number("uint"),
                 "Rows in the groups left out."),
        s::field("total_rows", &SummaryResult::total_rows, s::unsigned_number("uint"),
                 "Rows in the report before filtering."),
        s::field("total_matched", &SummaryResult::total_matched, s::unsigned_number("uint"),
                 "Rows that passed the filters: the sum of every group's count."),
        s::field("marker_rows", &SummaryResult::marker_rows, s::unsigned_number("uint"),
                 "Annotation rows in the report, counted or not."),
        s::field("unreadable_rows", &SummaryResult::unreadable_rows, s::unsigned_number("uint"),
                 "Lines of the export this server could not parse, and so counted in no\ngroup. "
                 "Normally zero."),
        s::field("source", &SummaryResult::source, s::text(),
                 "Which report answered: `exerciser` or `la`."),
        s::field_if_present("first_timestamp", &SummaryResult::first_timestamp, s::number_text(),
                            "The first timestamp among the rows that passed, as a group's."),
        s::field_if_present("last_timestamp", &SummaryResult::last_timestamp, s::number_text(),
                            "The last timestamp among the rows that passed, as a group's."),
        s::field_if_present(
            "short_export", &SummaryResult::short_export,
            kShortExportResult.as_named("ShortExport"),
            "Present only when the export this summary was read from ended early: the\ncounts "
            "leave "
            "out the rows after `next_offset`, which are missing from this\nread, not from the "
            "capture."),
    }};
};

const Schemas& schemas() {
    // A function-local static is constructed once, at the first call, even if several threads
    // arrive together. The tool specs hold references to its members, so it has to be a long-lived
    // object like this and not something returned by value.
    static const Schemas all;
    return all;
}

// What a handler reaches the application through: the call's turn at the engine with the tool's
// changes_state and the call's stop request, and the wait control of the call.
struct EngineCall {
    // Comes from the server's configuration and is copied into the queries, so a client has no
    // parameter with which to raise it.
    std::uint64_t max_scan_rows;  // the server's, for queries
    bool changes_state;
    // Held by reference: an EngineCall is made for one handler call and must not be kept beyond
    // it. Handlers that need the wait control inside their operation capture a copy of what
    // control() returns, not this object.
    const CallContext& context;

    template <typename F>
    auto operator()(F operation) const {
        // The one way from a handler to the adapter. Passing changes_state and the stop request
        // here means no handler has to remember them, and the operation's result comes back for
        // the handler to transform into the tool's own type.
        return context.engine->run_for(changes_state, std::move(operation), context.stop);
    }
    // Handlers call this while building the operation's captures, before the engine runs it,
    // because the operation itself is given the adapter and nothing else.
    WaitControl control() const { return context.control(); }
};

// A handler gets its parameters already read and checked, and reports failure as an McpError.
// Being a std::function, it needs a callable that can be copied, so a lambda that captures a
// move-only object will not compile here.
template <typename P, typename R>
using Handler =
    std::function<std::expected<R, McpError>(const P& params, const EngineCall& engine)>;
// Refuses arguments before the engine is involved: nothing waits, nothing is sent.
template <typename P>
using Check = std::function<std::expected<void, McpError>(const P& params)>;

// A flag without a default: a declaration that leaves it out does not compile, so every tool
// has to say.
struct Stated {
    // Stated has no default constructor, so an aggregate that omits it is ill-formed. A plain bool
    // member would be zero-initialised without a word, and a tool that writes files could then be
    // declared without saying so.
    bool value;
    Stated(bool stated) : value(stated) {}  // implicit, so that `.only_reads = true` reads plainly
};

// One tool as it is declared: what "tools/list" shows of it, whether a failure may have changed
// the application's state, whether it leaves the application's host as it was, and what a call
// does.
template <typename P, typename R>
struct ToolSpec {
    // Views are enough because tool() copies both texts into the strings of the table entry. They
    // need to live only until that call returns.
    std::string_view name;
    std::string_view description;
    // Reaches the engine with every call through EngineCall and is also recorded in the table.
    // Unlike `only_reads` it may be left out, and then counts as false, so a tool that alters what
    // the application holds must set it.
    bool changes_state = false;
    // Independent of `changes_state`. export_report and export_waveform_image leave the
    // application's state alone but write a file on its host, so they keep `changes_state` false
    // and still declare `only_reads` false.
    Stated only_reads;
    // References, normally to members of schemas(). tool() copies the field lists it needs for
    // later calls, so the finished table entry does not refer back to the spec.
    const s::ObjectType<P>& params;
    const s::ObjectType<R>& result;
    Handler<P, R> handler;
    // May be empty, in which case reading the arguments and the path check are the only tests
    // before the handler. A check sees one parameter object and no server, so rules that depend on
    // the server's configuration belong elsewhere, as check_host_path does.
    Check<P> check = {};
    // The parameter that names a file on the application's host, judged by check_host_path.
    std::string P::*host_path = nullptr;
    // Content items after the text item, from the result.
    std::function<std::vector<Json>(const R& result)> more_content = {};
    // None, the default, keeps the "execution" member out of the tool's listing. Any other value
    // advertises task support when the session has it.
    Tasking tasking = Tasking::None;
};

// A short export as the result tells it, with where the page leaves off, or for a summary,
// which has no offset to read on from, how to count the rest.
ShortExportResult short_export_result(const ShortExport& short_export, std::uint64_t next,
                                      bool summary = false) {
    // The note has three shapes. A line-feed cause adds nothing to describe(); otherwise the basis
    // picks the reason and `summary` picks the advice. A range that ended early with `next` at 150
    // adds "; the application may end a range early, so this page covers only part of the report:
    // read on from offset 150". The whole concatenation is the second branch of the outer
    // conditional.
    const bool asked = short_export.basis == ShortExport::Basis::Asked;
    // Rows a field's line feed made up or cut leave nothing further to read on to.
    const std::string why =
        short_export.cause == ShortExport::Cause::LineFeedField
            ? std::string()
            : std::string(asked ? "; the application may end a range early"
                                : "; its writer stopped before the end") +
                  (summary ? ", so this summary counts only the rows it held: summarize again "
                             "to count the whole report"
                           : ", so this page covers only part of the report: read on from "
                             "offset " +
                                 std::to_string(next));
    // Both counts start empty and the statement after this one assigns a single one, chosen by the
    // basis. If 500 rows were asked for, `rows_asked` becomes 500 and `rows_announced` stays
    // absent. `next_offset` is set whatever the cause, even where the note gives no advice to read
    // on.
    ShortExportResult result{.next_offset = next,
                             .note = describe(short_export) + why,
                             .rows_held = short_export.rows_held,
                             .rows_announced = std::nullopt,
                             .rows_asked = std::nullopt};
    (asked ? result.rows_asked : result.rows_announced) = short_export.rows_expected;
    return result;
}

// The table entry of one tool: it reads P, checks it, runs the handler and writes R.
template <typename P, typename R>
Tool tool(ToolSpec<P, R> spec) {
    // What every call of the tool shares, made once with the table rather than copied per call.
    struct Run {
        // A copy of the field list, needed after the spec is gone to write results.
        s::ObjectType<R> result;
        Handler<P, R> handler;
        bool changes_state;
        std::function<std::vector<Json>(const R& result)> more_content;
    };
    // The handler and more_content are moved out of the spec here, so the code below may use only
    // members that were not moved. The shared object is const: jobs of the same tool hold the same
    // Run, and none of them can alter it for the others.
    auto run = std::make_shared<const Run>(Run{spec.result, std::move(spec.handler),
                                               spec.changes_state, std::move(spec.more_content)});
    // First half of a call, run on the reading thread: it settles everything that can be refused
    // without the application and returns a job for later. The order matters to clients, since the
    // first failure is the one reported: unreadable arguments, then a path outside the allowed
    // folders, then the tool's own check.
    auto prepare = [params = spec.params, check = std::move(spec.check), host_path = spec.host_path,
                    run](const ZenthoMcpServer& server,
                         const Json& arguments) -> std::expected<ToolJob, McpError> {
        // Produces a typed P or a message about the argument that did not fit. From here on the
        // code works on the typed value and does not look at the JSON again.
        auto read = params.read(arguments);
        if (!read) return std::unexpected(invalid_arguments(read.error()));
        // A pointer to member, so this generic code can pick the path out of any parameter type.
        // It is null for tools that name no file, and they skip the test.
        if (host_path)
            if (auto allowed = server.check_host_path((*read).*host_path); !allowed)
                return std::unexpected(std::move(allowed.error()));
        // Tested first because calling an empty std::function throws std::bad_function_call.
        if (check)
            if (auto checked = check(*read); !checked)
                return std::unexpected(std::move(checked.error()));
        // Only what the call needs of the server: a copy would take its shared handles on the
        // reading thread and let them go on the engine's.
        return ToolJob([max_scan_rows = server.max_scan_rows(), p = std::move(*read),
                        run](const CallContext& context) {
            // The writer runs only when the handler succeeded; an McpError passes through as it
            // is. That is why no handler has to deal with JSON or with the output format.
            return transform(
                run->handler(p, EngineCall{max_scan_rows, run->changes_state, context}),
                [&](const R& value) {
                    // The structured part is written through the same field list that produced the
                    // output schema, which keeps the two in step. Tools without more_content give
                    // an empty vector, and their result has the text item alone.
                    return ToolOutput{run->result.write(value), run->more_content
                                                                    ? run->more_content(value)
                                                                    : std::vector<Json>{}};
                });
        });
    };
    // Both schemas are taken from the spec now and stored, so listing the tools does not build
    // them again. `names_host_path` is derived from the pointer to member and cannot disagree with
    // what prepare checks.
    return {.name = std::string(spec.name),
            .description = std::string(spec.description),
            .input_schema = spec.params.root_schema(),
            .output_schema = spec.result.root_schema(),
            .changes_state = spec.changes_state,
            .only_reads = spec.only_reads.value,
            .names_host_path = spec.host_path != nullptr,
            .tasking = spec.tasking,
            .prepare = std::move(prepare)};
}

// A tool that only acknowledges: it runs one operation and answers with what was sent.
template <typename P>
struct AckSpec {
    std::string_view name;
    std::string_view description;
    bool changes_state = false;
    Stated only_reads;
    const s::ObjectType<P>& params;
    // A plain function pointer, so the lambda given here must not capture anything. What it needs
    // has to come from the adapter or from the parameters.
    Result<void> (*run)(ZenthoAdapter& adapter, const P& params);
    // Sees only the parameters and nothing the application returned, so the text can say what was
    // sent but not what came of it.
    std::string (*detail)(const P& params);
    Check<P> check = {};
    std::string P::*host_path = nullptr;
    Tasking tasking = Tasking::None;
};

template <typename P>
Tool ack_tool(AckSpec<P> spec) {
    // Fills in the parts that acknowledging tools have in common and leaves reading, checking and
    // writing to tool(). The template arguments are spelled out because they cannot be deduced
    // from a braced list.
    return tool<P, Ack>({
        .name = spec.name,
        .description = spec.description,
        .changes_state = spec.changes_state,
        .only_reads = spec.only_reads,
        .params = spec.params,
        .result = schemas().kAck,
        .handler =
            [run = spec.run, detail = spec.detail](const P& p, const EngineCall& engine) {
                // The operation yields no value, so the second function takes no argument. It is
                // called on success only: "opened D:/a.cap" is never sent for a file the
                // application failed to open. The captured references point into the job's
                // parameters, which outlive the call.
                return transform(engine([&](ZenthoAdapter& a) { return run(a, p); }),
                                 [&] { return Ack{.ok = true, .detail = detail(p)}; });
            },
        .check = std::move(spec.check),
        .host_path = spec.host_path,
        .tasking = spec.tasking,
    });
}

// What the core refuses without the application (a path its parser could not take, too many
// filters) is refused before the engine is involved.
template <typename T>
std::expected<void, McpError> refuse(const Result<T>& checked) {
    // Only whether the core accepted the input matters here. A value in the result, such as the
    // command built for a path, is dropped, which is why any T will do and why checks can call the
    // command builders directly.
    if (checked) return {};
    return std::unexpected(to_mcp_error(checked.error(), false));
}

double in_seconds(std::chrono::nanoseconds duration) {
    // Whole seconds and the remainder are converted apart, so that a large nanosecond count is not
    // rounded before the division: 2,500,000,000 ns gives 2 + 500,000,000 / 1e9 = 2.5. The cast
    // truncates toward zero, so a negative duration works the same way: -1.5 s is -1 plus -0.5.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
    return static_cast<double>(whole.count()) +
           static_cast<double>((duration - whole).count()) / 1e9;
}

// The core's results as the tools' results, member by member.

CaptureStatusResult status_result(const CaptureStatus& status) {
    // Like the other converters below, this is a named function so that a handler can hand it
    // straight to transform. Designated initialisers must follow the order in which the members
    // are declared, so reordering the struct means reordering these lines.
    return {.state = status.state,
            .ready = status.ready,
            .triggered = status.triggered,
            .progress_percent = status.progress_percent};
}

// Flattens the nested status into the result, so clients find `state` and `triggered` at the same
// level as in a capture_status answer.
WaitForCaptureResult wait_result(const CaptureWait& wait) {
    return {.settled = wait.settled,
            .state = wait.status.state,
            .triggered = wait.status.triggered,
            .progress_percent = wait.status.progress_percent,
            .waited_seconds = in_seconds(wait.waited),
            .polls = wait.polls};
}

// The name comes from the core's report table, so what a client reads in `source` can be sent back
// as the `source` parameter of another call.
ExportReportResult export_result(const ExportedReport& report) {
    return {.path = report.path,
            .source = std::string(report_source_info(report.source).name),
            .rows = report.rows};
}

// Takes the page by value so that its rows, which can be many, are moved into the result instead
// of copied. After the initialiser `page.headers` and `page.rows` must not be read again.
TransactionsResult transactions_result(TransactionPage page) {
    TransactionsResult result{.headers = std::move(page.headers),
                              .rows = std::move(page.rows),
                              .offset = page.offset,
                              .total_rows = page.total_rows,
                              .unreadable_rows = page.unreadable_rows,
                              .total_matched = page.total_matched,
                              .filtered = page.filtered,
                              .marker_rows = page.marker_rows,
                              .source = std::string(report_source_info(page.source).name),
                              .max_rows_per_page = MAX_PAGE_ROWS};
    // The position is computed from `result`, because the rows have left `page` by now. A short
    // page that began at offset 200 and holds 37 rows gives a `next_offset` of 237.
    if (page.short_export)
        result.short_export =
            short_export_result(*page.short_export, result.offset + result.rows.size());
    return result;
}

// The groups are left empty in the initialiser and filled by the loop, since each one has to be
// converted to the result's own group type.
SummaryResult summary_result(TransactionSummary summary) {
    SummaryResult result{.headers = std::move(summary.headers),
                         .group_by = std::move(summary.group_by),
                         .groups = {},
                         .other_groups = summary.other_groups,
                         .other_rows = summary.other_rows,
                         .total_rows = summary.total_rows,
                         .total_matched = summary.total_matched,
                         .marker_rows = summary.marker_rows,
                         .unreadable_rows = summary.unreadable_rows,
                         .source = std::string(report_source_info(summary.source).name),
                         .first_timestamp = summary.first_timestamp,
                         .last_timestamp = summary.last_timestamp};
    // A non-const reference, so that each group's values can be moved out. The loop keeps the
    // core's order, which is what the schema promises as largest first.
    for (SummaryGroup& group : summary.groups)
        result.groups.push_back({.values = std::move(group.values),
                                 .count = group.count,
                                 .first_row = group.first_row,
                                 .first_timestamp = group.first_timestamp,
                                 .last_timestamp = group.last_timestamp});
    // A summary has no page position, so `total_matched` stands in for it: `offset` counts rows
    // that passed the filters, and with 900 of them counted, the next one not covered would be at
    // 900. The final `true` changes the advice in the note to summarizing again.
    if (summary.short_export)
        result.short_export =
            short_export_result(*summary.short_export, result.total_matched, true);
    return result;
}

// export_waveform_image, declared once: with `inline_images` its result also attaches the
// picture it saved.
Tool waveform_image_tool(bool inline_images) {
    constexpr std::string_view kName = "export_waveform_image";
    // Shared by both forms of the tool so that they refuse the same paths. It has the core build
    // the command for the path and keeps only the verdict; nothing is sent.
    const Check<ExportWaveformImageParams> check = [](const ExportWaveformImageParams& p) {
        return refuse(command::save_waveform_image(p.path));
    };
    // Captures nothing on purpose: that lets it convert to the function pointer AckSpec wants,
    // while the other form copies it into its handler.
    const auto detail = [](const ExportWaveformImageParams& p) {
        return "wrote a waveform image to " + p.path;
    };
    // The plain form answers with the common acknowledgement. Since the choice is made while the
    // table is built, a server offers one form or the other for its whole life, and its listed
    // output schema matches what calls return.
    if (!inline_images)
        return ack_tool<ExportWaveformImageParams>({
            .name = kName,
            .description =
                "Screenshot the waveform area to an image file on the application's host. Give "
                "a file path whose extension chooses the format, such as .png, not a directory.",
            .only_reads = false,
            .params = schemas().kExportWaveformImageParams,
            .run =
                [](ZenthoAdapter& a, const ExportWaveformImageParams& p) {
                    return a.export_waveform_image(p.path);
                },
            .detail = detail,
            .check = check,
            .host_path = &ExportWaveformImageParams::path,
            .tasking = Tasking::Optional,
        });
    return tool<ExportWaveformImageParams, WaveformImageResult>({
        .name = kName,
        .description = "Screenshot the waveform area to an image file on the application's "
                       "host, and attach the picture to the result so you can look at it. "
                       "Give an absolute file path whose extension chooses the format, such "
                       "as .png, not a directory.",
        .only_reads = false,
        .params = schemas().kExportWaveformImageParams,
        .result = schemas().kWaveformImageResult,
        .handler =
            [detail](const ExportWaveformImageParams& p, const EngineCall& engine) {
                // The operation owns a copy of the path and of the wait control. The size limit is
                // passed down so that the adapter can decline a picture that is too large and say
                // so, instead of returning bytes that would have to be thrown away here.
                return transform(
                    engine([path = p.path, control = engine.control()](ZenthoAdapter& a) {
                        return a.export_waveform_picture(path, kMaxAttachedImage, control);
                    }),
                    [&](ZenthoAdapter::Picture picture) {
                        WaveformImageResult result{
                            .ok = true, .detail = detail(p), .image = {}, .picture = {}};
                        // An empty `not_read` is the sign that the bytes were read. A picture that
                        // could not be attached is not an error: `ok` stays true, because the file
                        // was written, and `reason` explains the rest.
                        result.image.attached = picture.not_read.empty();
                        if (result.image.attached) {
                            result.image.mime_type = picture.mime_type;
                            // Has to come before the next line, which moves the bytes away and
                            // leaves `picture.bytes` with no dependable size.
                            result.image.size_bytes = picture.bytes.size();
                            result.picture = std::move(picture.bytes);
                        } else {
                            result.image.reason = std::move(picture.not_read);
                        }
                        return result;
                    });
            },
        .check = check,
        .host_path = &ExportWaveformImageParams::path,
        .more_content =
            [](const WaveformImageResult& result) {
                std::vector<Json> items;
                // This test also guards the dereference of `mime_type` below, which is set on the
                // attached branch only. Base64 turns three bytes into four characters, so a
                // picture of 300,000 bytes adds 400,000 characters to the answer, which is a
                // reason to keep the limit on attached pictures modest.
                if (result.image.attached)
                    items.push_back({{"type", "image"},
                                     {"data", base64_encode(result.picture)},
                                     {"mimeType", *result.image.mime_type}});
                return items;
            },
        // The picture is read back once the application has written it.
        .tasking = Tasking::Optional,
    });
}

}  // namespace

// The order of the entries does not reach clients, as list_tools sorts by name. Names must be
// unique: calls are resolved by a linear search that stops at the first match, so a second tool of
// the same name would be listed but never run.
std::vector<Tool> tool_router(bool inline_images) {
    std::vector<Tool> tools;
    tools.push_back(tool<NoParams, DevicesResult>({
        .name = "list_devices",
        .description =
            "The instrument this server is connected to. Always one entry: the client library "
            "binds a single application instance.",
        .only_reads = true,
        .params = schemas().kNoParams,
        .result = schemas().kDevicesResult,
        .handler =
            [](const NoParams&, const EngineCall& engine) {
                // Asked of the adapter under the engine's turn like any other call, so it waits
                // while another command is running.
                return transform(engine([](ZenthoAdapter& a) { return a.list_devices(); }),
                                 [](std::vector<std::string> devices) {
                                     return DevicesResult{.devices = std::move(devices)};
                                 });
            },
    }));
    // A path passes three tests before the engine is involved: it must be a readable argument, lie
    // in an allowed folder, and be one the core can build a load command from. Since the tool
    // changes state, a failure later on may leave the application altered.
    tools.push_back(ack_tool<OpenCaptureParams>({
        .name = "open_capture",
        .description = "Open a saved capture file in the application.",
        .changes_state = true,
        .only_reads = false,
        .params = schemas().kOpenCaptureParams,
        .run = [](ZenthoAdapter& a, const OpenCaptureParams& p) { return a.open_capture(p.path); },
        .detail = [](const OpenCaptureParams& p) { return "opened " + p.path; },
        .check = [](const OpenCaptureParams& p) { return refuse(command::file_load(p.path)); },
        .host_path = &OpenCaptureParams::path,
        // Loading a large capture file takes the application a while.
        .tasking = Tasking::Optional,
    }));
    // Names no file and has no check, because the choice kind already limits `scope` to its two
    // words. It changes state, as the pages it closes are gone.
    tools.push_back(ack_tool<CloseCaptureParams>({
        .name = "close_capture",
        .description =
            "Discard open pages. The application caps how many it holds, so open_capture fails "
            "until one is closed. This throws away the pages it closes.",
        .changes_state = true,
        .only_reads = false,
        .params = schemas().kCloseCaptureParams,
        .run =
            [](ZenthoAdapter& a, const CloseCaptureParams& p) {
                // Only All closes everything; any other value means the page in front. An
                // enumerator added to CloseScopeParam would therefore act as Current here, and in
                // the detail text below, until both are extended.
                return a.close_capture(p.scope == CloseScopeParam::All);
            },
        .detail =
            [](const CloseCaptureParams& p) {
                return std::string("closed ") +
                       (p.scope == CloseScopeParam::All ? "every page" : "the current page");
            },
    }));
    // The answer confirms the start only. Progress and outcome have to be read with capture_status
    // or wait_for_capture, which is why this tool has no tasking of its own.
    tools.push_back(ack_tool<NoParams>({
        .name = "start_capture",
        .description =
            "Begin a capture using the settings the application already holds. Nothing is "
            "configured here: load a capture file that carries the settings first. Returns as "
            "soon as the capture starts, so poll capture_status for the rest.",
        .changes_state = true,
        .only_reads = false,
        .params = schemas().kNoParams,
        .run = [](ZenthoAdapter& a, const NoParams&) { return a.start_capture(); },
        .detail = [](const NoParams&) { return std::string("started a capture"); },
    }));
    // Success means that the capture was told to end, not that its report is complete. A client
    // should let wait_for_capture settle before it reads or exports anything.
    tools.push_back(ack_tool<NoParams>({
        .name = "stop_capture",
        .description =
            "End the capture in progress. The application then analyses what it caught, which "
            "query_transactions can read once capture_status reports ready.",
        .changes_state = true,
        .only_reads = false,
        .params = schemas().kNoParams,
        .run = [](ZenthoAdapter& a, const NoParams&) { return a.stop_capture(); },
        .detail = [](const NoParams&) { return std::string("stopped the capture"); },
    }));
    tools.push_back(tool<NoParams, CaptureStatusResult>({
        .name = "capture_status",
        .description =
            "Where the capture has got to: the phase, whether the application is ready for "
            "another command, whether the trigger has fired, and how far through it is.",
        .only_reads = true,
        .params = schemas().kNoParams,
        .result = schemas().kCaptureStatusResult,
        .handler =
            [](const NoParams&, const EngineCall& engine) {
                // A single reading with no waiting of its own, in contrast to wait_for_capture,
                // which keeps asking until the application is idle or the time is up.
                return transform(engine([](ZenthoAdapter& a) { return a.capture_status(); }),
                                 status_result);
            },
    }));
    tools.push_back(tool<WaitForCaptureParams, WaitForCaptureResult>({
        .name = "wait_for_capture",
        .description =
            "Block until the application goes idle, or until the timeout. Use this between "
            "stop_capture and reading or exporting a report: the analysis that follows a "
            "capture takes time, and a report read during it is incomplete. A wait that runs "
            "out is not an error -- check `settled` and `state`, then wait again if it is still "
            "working.",
        .only_reads = true,
        .params = schemas().kWaitForCaptureParams,
        .result = schemas().kWaitForCaptureResult,
        .handler =
            [](const WaitForCaptureParams& p, const EngineCall& engine) {
                // The cap is applied before the conversion to std::chrono::seconds, whose count is
                // signed. Converting first would turn the largest 64-bit value into -1 and so into
                // a wait of no length. std::min needs both arguments to have one type, so
                // kMaxWaitSeconds has to stay a std::uint64_t.
                const auto limit =
                    std::chrono::seconds(std::min(p.timeout_seconds, kMaxWaitSeconds));
                // The wait happens inside the operation, so it holds the engine's turn. It is
                // given the call's control for that reason, along with the limit.
                return transform(engine([limit, control = engine.control()](ZenthoAdapter& a) {
                                     return a.wait_for_capture(limit, control);
                                 }),
                                 wait_result);
            },
        .tasking = Tasking::AtOnce,
    }));
    tools.push_back(tool<QueryTransactionsParams, TransactionsResult>({
        .name = "query_transactions",
        .description =
            "A page of decoded transactions from the open capture, with column headers. Reads "
            "the Exerciser or Logic Analyzer report, detecting which page is open unless told. "
            "Filters are ANDed, one per column, each a case-insensitive substring, and are "
            "matched against the whole report rather than one page, so `offset` counts matches "
            "and `total_matched` says how many there are. Page size is capped by the server.",
        .only_reads = true,
        .params = schemas().kQueryTransactionsParams,
        .result = schemas().kTransactionsResult,
        .handler =
            [](const QueryTransactionsParams& p, const EngineCall& engine) {
                // The parameters are const here, so the filters are copied into the query, which
                // then belongs to the operation. `max_scan_rows` is the one member that comes from
                // the server and not from the client.
                TransactionQuery query{.offset = p.offset,
                                       .limit = p.limit,
                                       .filters = p.filters,
                                       .transactions_only = p.transactions_only,
                                       .source = p.source,
                                       .max_scan_rows = engine.max_scan_rows};
                // The query is moved into the operation and passed on by reference from there.
                // transactions_result then turns the core's page into the tool's result, including
                // the advice for a short export.
                return transform(
                    engine([query = std::move(query), control = engine.control()](
                               ZenthoAdapter& a) { return a.query_transactions(query, control); }),
                    transactions_result);
            },
        .check =
            [](const QueryTransactionsParams& p) {
                // The schema states the same limit, but a client need not honour it. Testing the
                // count here refuses the call before it takes a turn at the engine.
                return refuse(check_filter_count(p.filters.size()));
            },
        // A filtered page reads the whole export, which the application may still be writing.
        .tasking = Tasking::Optional,
    }));
    tools.push_back(tool<SummarizeTransactionsParams, SummaryResult>({
        .name = "summarize_transactions",
        .description =
            "What a capture holds, in one call: counts of its decoded transactions by the values "
            "of one to three columns (which types, targets and outcomes occur, and how often), "
            "each group with its first row and its first and last timestamps. Use it before "
            "paging, to see what a capture holds; then read a group's rows with "
            "`query_transactions`, the same filters and `offset` set to the group's "
            "`first_row`. Reads the whole report, as a filtered `query_transactions` does.",
        .only_reads = true,
        .params = schemas().kSummarizeTransactionsParams,
        .result = schemas().kSummaryResult,
        .handler =
            [](const SummarizeTransactionsParams& p, const EngineCall& engine) {
                // The cast of `top` relies on the check below having refused anything under 1.
                // Without it a negative number would become a huge unsigned one and ask for
                // practically unlimited groups.
                SummaryQuery query{.group_by = p.group_by,
                                   .filters = p.filters,
                                   .transactions_only = p.transactions_only,
                                   .source = p.source,
                                   .top = static_cast<std::uint64_t>(p.top),
                                   .max_scan_rows = engine.max_scan_rows};
                // Takes the wait control as a filtered query does, since the whole report has to
                // be exported and read before the first count is final.
                return transform(engine([query = std::move(query),
                                         control = engine.control()](ZenthoAdapter& a) {
                                     return a.summarize_transactions(query, control);
                                 }),
                                 summary_result);
            },
        .check = [](const SummarizeTransactionsParams& p) -> std::expected<void, McpError> {
            // The column count is judged first, so a call with several mistakes hears about
            // `group_by` before `top` and about the filters last. The message gives the number
            // received, so an empty list is answered with "not 0".
            if (!group_columns_allowed(p.group_by.size()))
                return std::unexpected(invalid_parameter(
                    "group_by", "`group_by` names one to " + std::to_string(MAX_GROUP_COLUMNS) +
                                    " columns, not " + std::to_string(p.group_by.size())));
            // The sign test must stand before the cast: for -1 the condition is already true and
            // the conversion, which would give 18446744073709551615, is not evaluated.
            if (p.top < 1 || !summary_top_allowed(static_cast<std::uint64_t>(p.top)))
                return std::unexpected(invalid_parameter(
                    "top", "`top` is from 1 to " + std::to_string(MAX_SUMMARY_GROUPS) + ", not " +
                               std::to_string(p.top)));
            return refuse(check_filter_count(p.filters.size()));
        },
        .tasking = Tasking::Optional,
    }));
    tools.push_back(tool<ExportReportParams, ExportReportResult>({
        .name = "export_report",
        .description =
            "Write the whole open report to a file on the application's host, as CSV or text. "
            "Use this for a log someone keeps; use query_transactions to read rows back here. "
            "The whole report only: the application drops the end of a row range, so a partial "
            "export cannot be trusted. Returns once the command is accepted; the write may "
            "still be running, so call wait_for_capture if you need the file to exist before "
            "going on.",
        .only_reads = false,
        .params = schemas().kExportReportParams,
        .result = schemas().kExportReportResult,
        .handler =
            [](const ExportReportParams& p, const EngineCall& engine) {
                // An empty `source` is passed on as such, and the result's `source` then tells the
                // client which report was detected. The flags go along for any report, although
                // their descriptions limit them to the Logic Analyzer one.
                ExportRequest request{.path = p.path,
                                      .source = p.source,
                                      .layout = {.include_timestamp = p.include_timestamp,
                                                 .timestamp_in_seconds = p.timestamp_in_seconds,
                                                 .include_header = p.include_header}};
                // Returns when the application has accepted the command, so the operation takes no
                // wait control and success does not prove that the file is complete. `rows` is the
                // core's count, not one taken from the file.
                return transform(engine([request = std::move(request)](ZenthoAdapter& a) {
                                     return a.export_report(request);
                                 }),
                                 export_result);
            },
        .host_path = &ExportReportParams::path,
        .tasking = Tasking::AtOnce,
    }));
    // Declared through a function of its own because its result type depends on `inline_images`,
    // and the two forms are different instantiations of tool().
    tools.push_back(waveform_image_tool(inline_images));
    return tools;
}

Json Tool::listing(bool task_support) const {
    // Clients may validate answers against the output schema, so it is listed beside the input
    // schema. Both were stored when the table was built.
    Json listed{{"name", name},
                {"description", description},
                {"inputSchema", input_schema},
                {"outputSchema", output_schema}};
    // Optional and AtOnce are both listed as "optional": the difference between them is for the
    // server and is not visible to clients. Without task support in the session the member is left
    // out altogether.
    if (task_support && tasking != Tasking::None)
        listed["execution"] = {{"taskSupport", "optional"}};
    return listed;
}

// The queue and the table are held through shared pointers, so copies of the server use the same
// engine and the same tools. Construction only records `inline_images`; the table itself waits
// until tools() is first called.
ZenthoMcpServer::ZenthoMcpServer(Engine engine, std::uint64_t max_scan_rows, bool inline_images,
                                 HostLimits limits)
    : engine_(std::make_shared<EngineQueue>(std::move(engine))),
      tools_(std::make_shared<ToolTable>(inline_images)),
      max_scan_rows_(max_scan_rows),
      limits_(std::move(limits)) {}

const std::vector<Tool>& ZenthoMcpServer::tools() const {
    // Lets a const method build the table on first use, once, even with several threads or several
    // copies of the server, as the flag lives in the shared table. If building throws, the flag
    // stays unset and the next call tries again. The vector is not changed afterwards, so pointers
    // and iterators into it stay valid.
    std::call_once(tools_->built,
                   [&table = *tools_] { table.tools = tool_router(table.inline_images); });
    return tools_->tools;
}

Json ZenthoMcpServer::get_info() {
    // The empty object under "tools" is what announces the capability. It must be an object and
    // not null, hence the explicit Json::object().
    return {{"capabilities", {{"tools", Json::object()}}},
            {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
            {"instructions", kInstructions}};
}

Json ZenthoMcpServer::call_result(ToolOutput output) {
    // The text must be made before `output.structured` is moved into the answer at the end. The
    // same data is sent twice, as text for clients that read only content items and as
    // "structuredContent" for the others.
    std::string text = compact(output.structured);
    Json content = Json::array({{{"type", "text"}, {"text", std::move(text)}}});
    // Keeps the text item first and any picture after it, as the description of `attached`
    // promises.
    for (Json& item : output.more_content) content.push_back(std::move(item));
    return {{"content", std::move(content)},
            {"isError", false},
            {"structuredContent", std::move(output.structured)}};
}

std::string ZenthoMcpServer::call_result_text(const ToolOutput& output, std::string_view meta,
                                              std::string_view result_type) {
    // Serialised once and used twice: quoted as the text item and verbatim as the structured
    // content. Writing the answer as text avoids building a second JSON tree; its members must be
    // kept in step with call_result.
    const std::string structured = compact(output.structured);
    std::string text = "{";
    // `meta` is appended as it stands, so it has to be complete, valid JSON already. An empty view
    // means there is none, and the member is left out with its comma.
    if (!meta.empty()) {
        text += R"("_meta":)";
        text += meta;
        text += ',';
    }
    text += R"("content":[{"text":)";
    // Wrapping the text in a Json string makes compact() quote and escape it: {"ok":true} becomes
    // "{\"ok\":true}". Appending it directly would put an object where a string is required.
    text += compact(Json(structured));
    text += R"(,"type":"text"})";
    // The comma goes before each item because the text item is always there first. With no further
    // items the array closes right after it.
    for (const Json& item : output.more_content) {
        text += ',';
        text += compact(item);
    }
    text += R"(],"isError":false,)";
    // Unlike `meta`, this is a bare word and goes through Json to be quoted. It is skipped when
    // empty, so ordinary answers do not carry the member.
    if (!result_type.empty()) {
        text += R"("resultType":)";
        text += compact(Json(result_type));
        text += ',';
    }
    text += R"("structuredContent":)";
    text += structured;
    text += '}';
    return text;
}

Json ZenthoMcpServer::list_tools(bool task_support) const {
    // Pointers into the table, so that sorting does not copy tools with their schemas. They stay
    // valid because the table is not changed once it is built.
    std::vector<const Tool*> sorted;
    for (const auto& t : tools())
        if (offered(t)) sorted.push_back(&t);
    // Sorting through the projection compares names only and gives clients a listing that does not
    // depend on the order of declaration.
    std::ranges::sort(sorted, {}, &Tool::name);
    Json listed = Json::array();
    for (const auto* t : sorted) listed.push_back(t->listing(task_support));
    return {{"tools", std::move(listed)}};
}

Tasking ZenthoMcpServer::tasking(std::string_view name) const {
    const auto& table = tools();
    const auto it = std::ranges::find(table, name, &Tool::name);
    // An unknown name counts as None instead of failing here. The caller gets the proper error
    // from prepare_call, which looks the name up again.
    return it == table.end() ? Tasking::None : it->tasking;
}

std::expected<ToolJob, McpError> ZenthoMcpServer::prepare_call(std::string_view name,
                                                               const Json& arguments) const {
    // The separate calls to tools() return the same vector, so this iterator can be compared with
    // the end taken below. An unknown name and a tool that exists but is not offered get different
    // errors, so the client can tell a typing mistake from a read-only server.
    const auto it = std::ranges::find(tools(), name, &Tool::name);
    if (it == tools().end()) return std::unexpected(tool_not_found());
    if (!offered(*it))
        return std::unexpected(invalid_params_error(
            "the tool \"" + it->name + "\" is not offered: zentho-mcp runs with --read-only"));
    static const Json kNoArguments = Json::object();  // both sides lvalues: nothing is copied
    // A call without arguments is treated like one with an empty object, so tools without
    // parameters need nothing sent. For the others the reader then applies defaults or names the
    // missing field. The result is a job to be run later; nothing has been sent to the application
    // yet.
    return it->prepare(*this, arguments.is_null() ? kNoArguments : arguments);
}

std::expected<void, McpError> ZenthoMcpServer::check_host_path(std::string_view path) const {
    const auto& allowed = limits_.allowed_dirs;
    // No configured folders means no restriction. This comes before the path is normalised, so
    // such a server does not refuse a path here, whatever its form.
    if (allowed.empty()) return {};
    // The comparison is made on the normalised form, not on the text as sent. A path that cannot
    // be normalised is refused once there are allowed folders, since it cannot be placed inside
    // any of them.
    const auto normal = normalise_path(path);
    if (normal && std::ranges::any_of(
                      allowed, [&](const NormalPath& dir) { return is_inside(*normal, dir); }))
        return {};
    // Collected in two forms: one line of text for the message and an array for programs that read
    // the error data.
    std::string folders;
    Json listed = Json::array();
    for (const auto& dir : allowed) {
        // The separator depends on whether something is there already, so two folders read "D:/a,
        // D:/b" with no comma at either end.
        folders += (folders.empty() ? "" : ", ") + dir.text;
        listed.push_back(dir.text);
    }
    // `normal.error()` may be read only when normalising failed, and the conditional sees to that.
    // A normalised path that got this far failed the folder test, so the other reason applies.
    const std::string reason = normal ? std::string("it lies outside the allowed folders")
                                      : std::string(describe(normal.error()));
    // Quotes the path as the client sent it, so that it can recognise its own argument.
    // `retryable` is false because the same path would be refused again; the client has to choose
    // one under a folder in `allowed_dirs`.
    return std::unexpected(invalid_params_error("the path \"" + std::string(path) +
                                                    "\" is refused: " + reason +
                                                    "; the allowed folders are " + folders,
                                                Json{{"kind", "invalid_parameter"},
                                                     {"retryable", false},
                                                     {"reason", reason},
                                                     {"path", path},
                                                     {"allowed_dirs", std::move(listed)}}));
}

}  // namespace zentho::mcp
