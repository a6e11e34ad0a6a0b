// EngineAdapter: the analyzer operations both programs call; ZenthoAdapter: their one
// implementation over a Session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/report.hpp"
#include "core/session.hpp"
#include "core/temporary.hpp"

namespace zentho {

inline constexpr std::uint64_t MAX_PAGE_ROWS = 500;
inline constexpr std::uint64_t MAX_SCAN_ROWS = 200000;
// The most filters one query may carry. Filters are ANDed, so a person or an assistant writes a
// few, about one per column; 256 is far above that and leaves room for generated queries. The
// worst query, every filter searching every field of MAX_SCAN_ROWS rows and passing, still ends
// within seconds (some 20 ms a filter), where thousands of filters took a minute.
inline constexpr std::size_t MAX_FILTERS = 256;

struct CaptureStatus {
    std::string state;  // the application's own name for the capture phase
    bool ready = false;
    bool triggered = false;
    std::optional<double> progress_percent;
};

struct CaptureWait {
    CaptureStatus status;  // status.ready == settled
    bool settled = false;
    std::chrono::nanoseconds waited{0};
    std::uint32_t polls = 0;  // "*STB?" sent, at least 1
};

// What a long wait (a capture, an export still being written) is doing, for a caller that shows
// progress. Reported at each poll.
struct WaitProgress {
    std::string message;            // short, for a person: what the wait is waiting for
    std::optional<double> percent;  // where the work's own percentage is known (0 to 100)
};

// How a caller follows and ends the long waits of wait_for_capture and query_transactions.
// Both members may be empty. A stop request ends the wait at its next poll with
// Error::Cancelled; a command already written to the application is still awaited first. The
// scan of a query's export asks too, every few milliseconds of its work.
struct WaitControl {
    // Asked at each poll, on the waiting thread. A callback rather than a std::stop_token, which
    // not every standard library the core is built with offers yet.
    std::function<bool()> stop_requested;
    std::function<void(const WaitProgress&)> on_progress;  // called on the waiting thread

    bool stopped() const { return stop_requested && stop_requested(); }
};

struct ExportRequest {
    std::string path;
    std::optional<ReportSource> source;  // absent: detect the open report
    LayoutFlags layout;
};

struct ExportedReport {
    std::string path;
    ReportSource source;
    std::uint64_t rows;
};

struct ColumnFilter {
    std::optional<std::string> column;  // absent: any column
    std::string contains;
};

struct TransactionQuery {
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;  // 0 or >= MAX_PAGE_ROWS means MAX_PAGE_ROWS
    std::vector<ColumnFilter> filters;
    bool transactions_only = false;
    std::optional<ReportSource> source;
    // The most rows a query may read in one go; 0 for no limit. Users raise it knowingly: the
    // export is read in bounded windows, so memory stays the page's, but time grows with it.
    std::uint64_t max_scan_rows = MAX_SCAN_ROWS;
};

// An export whose rows cannot all be trusted: it held fewer rows than it should (the
// application's writer stopped before the end, or, for a range of rows, the application wrote
// less than was asked), or a field held a line feed and its lines hold another number of rows.
struct ShortExport {
    // Where the number of rows expected came from.
    enum class Basis : std::uint8_t {
        Announced,  // the report's row count, as the application gave it
        Asked,      // a range of rows asked for, which the application may cut short
    };
    enum class Cause : std::uint8_t {
        Stopped,        // the file ended short of the rows
        LineFeedField,  // a field held a line feed: the lines hold more rows than expected, or
                        // start fewer, so some rows may be cut or made of the rest of a field
    };
    std::uint64_t rows_held = 0;  // readable rows
    std::uint64_t rows_expected = 0;
    Basis basis = Basis::Announced;
    Cause cause = Cause::Stopped;
    std::uint64_t records = 0;  // with LineFeedField: the lines that start a row
};
// "the export held N of the M rows the application announced", for a range "the application
// wrote N of the M rows asked for", and for a field with a line feed what its lines hold.
std::string describe(const ShortExport& short_export);

// Counts of the rows a filtered query would match, grouped by their values in a few columns.
struct SummaryQuery {
    std::vector<std::string> group_by = {};  // column names; the front ends allow 1 to 3
    std::vector<ColumnFilter> filters = {};
    bool transactions_only = false;
    std::optional<ReportSource> source = {};
    std::uint64_t top = 20;                       // groups returned: 1 to MAX_SUMMARY_GROUPS
    std::uint64_t max_scan_rows = MAX_SCAN_ROWS;  // as TransactionQuery's
};
inline constexpr std::uint64_t MAX_SUMMARY_GROUPS = 500;
inline constexpr std::size_t MAX_GROUP_COLUMNS = 3;  // group_by columns the front ends allow

// The summary's arguments both front ends refuse before the engine is involved, each in its own
// words: group_by names one to MAX_GROUP_COLUMNS columns, top is from 1 to MAX_SUMMARY_GROUPS.
constexpr bool group_columns_allowed(std::size_t columns) {
    return columns >= 1 && columns <= MAX_GROUP_COLUMNS;
}
constexpr bool summary_top_allowed(std::uint64_t top) {
    return top >= 1 && top <= MAX_SUMMARY_GROUPS;
}

struct SummaryGroup {
    std::vector<std::string> values;  // one per group_by column
    std::uint64_t count = 0;
    std::uint64_t first_row = 0;  // the position of its first row among the matched rows
    // Of its first and last rows whose timestamps read as numbers, when there are any: the
    // export's own texts, so that no digit is lost.
    std::optional<std::string> first_timestamp;
    std::optional<std::string> last_timestamp;
};

struct TransactionSummary {
    std::vector<std::string> headers;
    std::vector<std::string> group_by;  // the grouped columns' names, as the export has them
    // The largest groups, largest first; ties in the order of their first rows.
    std::vector<SummaryGroup> groups;
    std::uint64_t other_groups = 0;  // the groups left out, and their rows
    std::uint64_t other_rows = 0;
    std::uint64_t total_rows = 0;
    std::uint64_t total_matched = 0;
    std::uint64_t marker_rows = 0;
    std::uint64_t unreadable_rows = 0;
    ReportSource source = ReportSource::La;
    std::optional<std::string> first_timestamp;  // of all matched rows, as a group's
    std::optional<std::string> last_timestamp;
    std::optional<ShortExport> short_export;
};

struct TransactionPage {
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    std::uint64_t offset = 0;
    std::uint64_t total_rows = 0;
    std::uint64_t unreadable_rows = 0;
    std::uint64_t total_matched = 0;
    std::uint64_t marker_rows = 0;
    bool filtered = false;
    ReportSource source = ReportSource::La;
    // Set when the export, once final, held fewer rows than expected: the page is then read
    // from an incomplete report, and the next page starts at offset + rows.size().
    std::optional<ShortExport> short_export;
};

// How a page query reads its report, decided from the query and the report's size alone.
struct QueryPlan {
    enum class Read : std::uint8_t {
        None,      // the page is empty without an export
        TooLarge,  // refused: the report holds more rows than the query may scan
        Scan,      // every row exported and tested; total_matched counts those that pass
        Whole,     // the Logic Analyzer report exported whole, and the page cut from it
        Range,     // only the page's rows exported
    };
    Read read = Read::None;
    bool filtered = false;        // the page's `filtered`
    std::uint64_t matched = 0;    // with None: the page's total_matched
    std::uint64_t first_row = 0;  // the rows exported, with Scan, Whole and Range
    std::uint64_t last_row = 0;
};
// `columns` is the report's column count; a report without rows or columns is empty.
QueryPlan plan_query(const TransactionQuery& query, ReportSource source, std::uint64_t total_rows,
                     std::uint64_t columns);

// The analyzer operations. Each runs to completion on the calling thread; an adapter serves one
// operation at a time and its owner serialises calls.
class EngineAdapter {
  public:
    virtual ~EngineAdapter() = default;

    virtual Result<std::string> identify() = 0;
    virtual Result<std::vector<std::string>> list_devices() = 0;
    virtual Result<void> open_capture(std::string_view path) = 0;
    virtual Result<void> close_capture(bool all) = 0;
    virtual Result<void> start_capture() = 0;
    virtual Result<void> stop_capture() = 0;
    virtual Result<CaptureStatus> capture_status() = 0;
    virtual Result<CaptureWait> wait_for_capture(std::chrono::nanoseconds max_wait,
                                                 const WaitControl& control = {}) = 0;
    virtual Result<void> export_waveform_image(std::string_view path) = 0;
    virtual Result<ExportedReport> export_report(const ExportRequest& request) = 0;
    virtual Result<TransactionPage> query_transactions(const TransactionQuery& query,
                                                       const WaitControl& control = {}) = 0;
    // Reads the whole report as a filtered query does, with its limits and errors.
    virtual Result<TransactionSummary> summarize_transactions(const SummaryQuery& query,
                                                              const WaitControl& control = {}) = 0;
};

// ExportFiles: how query_transactions looks at a temporary export while the application writes
// it, and reads what has been written so far. The wait looks often and cheaply (state) and reads
// each byte once (read from where the last read ended). Implementations are called from the
// thread running the query and must be safe to call from several such threads at once.
class ExportFiles {
  public:
    ExportFiles() = default;
    ExportFiles(const ExportFiles&) = delete;
    ExportFiles& operator=(const ExportFiles&) = delete;
    virtual ~ExportFiles() = default;

    // Starts following who opens and closes the file at `path`, where the platform tells that
    // only as it happens; made before the command that has the file written is sent, and given
    // to state(). Nothing where there is no such need.
    virtual std::unique_ptr<platform::FileWatch> watch(const std::filesystem::path& path) = 0;

    // The file's size, which file it is and whether another process still holds it, as far as
    // the platform (or the watch, when given) can tell, without reading it; nothing while it
    // does not exist or cannot be looked at.
    virtual std::optional<platform::FileState> state(const std::filesystem::path& path,
                                                     platform::FileWatch* watch) = 0;

    // Appends to `out` up to `size` bytes of the file from byte `offset` on, fewer where the
    // file ends sooner. The number of bytes appended, or nothing when the file cannot be read.
    virtual std::optional<std::uint64_t> read(const std::filesystem::path& path,
                                              std::uint64_t offset, std::uint64_t size,
                                              std::string& out) = 0;

    // The production object, over the operating system's files; lives for the whole process.
    static ExportFiles& system();
};

class ZenthoAdapter final : public EngineAdapter {
  public:
    // Owns the session; reads exports through `files`, which must outlive the adapter. Sends
    // nothing.
    explicit ZenthoAdapter(Session session, ExportFiles& files = ExportFiles::system());

    Result<std::string> identify() override;
    Result<std::vector<std::string>> list_devices() override;
    Result<void> open_capture(std::string_view path) override;
    Result<void> close_capture(bool all) override;
    Result<void> start_capture() override;
    Result<void> stop_capture() override;
    Result<CaptureStatus> capture_status() override;
    Result<CaptureWait> wait_for_capture(std::chrono::nanoseconds max_wait,
                                         const WaitControl& control = {}) override;
    Result<void> export_waveform_image(std::string_view path) override;
    Result<ExportedReport> export_report(const ExportRequest& request) override;
    Result<TransactionPage> query_transactions(const TransactionQuery& query,
                                               const WaitControl& control = {}) override;
    Result<TransactionSummary> summarize_transactions(const SummaryQuery& query,
                                                      const WaitControl& control = {}) override;

    // Saves a waveform picture as export_waveform_image does, then, for a caller on the
    // application's host that shows it, reads back what the application wrote there once it is
    // whole, when it is at most `max_bytes`. Waits at most the command time-out for it.
    struct Picture {
        std::string bytes;  // the picture, when read
        std::string mime_type;
        std::string not_read;  // otherwise why not, in words to pass on
    };
    Result<Picture> export_waveform_picture(std::string_view path, std::uint64_t max_bytes,
                                            const WaitControl& control = {});

    // Report steps, open for tests.
    Result<std::uint64_t> count(std::string_view query);
    Result<std::pair<ReportSource, std::uint64_t>> resolve_source(
        std::optional<ReportSource> requested);

    Session& session() { return session_; }

  private:
    // A command whose reply, if any, is ignored.
    Result<void> send(std::string_view text);
    Result<void> send_built(Result<std::string> command);
    // A query whose reply is required.
    Result<std::string> query(std::string_view text);
    // The triggered and progress queries that end a status read.
    Result<CaptureStatus> finish_status(std::string state, bool ready);
    // Reads a temporary export through the scan `start` makes (again, should the file be cut,
    // rewritten or replaced) as the application writes it, until the scan has its rows or the
    // file is final: its writer is done, or, where the platform cannot tell, it stayed the same
    // for the quiet period; read then to its end, without a last line that may still be cut. A
    // file its writer keeps open after writing is taken so at `deadline`; one still changing
    // then fails, and so does the scan's error.
    struct ExportRead {
        ExportScan scan;
        std::optional<ShortExport> short_export;  // rows_expected the wanted rows, Announced
        bool still_held = false;                  // another process still had the file open
    };
    Result<ExportRead> wait_for_file(const std::filesystem::path& path,
                                     const std::function<ExportScan()>& start,
                                     std::chrono::nanoseconds deadline, const WaitControl& control,
                                     platform::FileWatch* watch);
    // What a query reads, before anything is exported: its filters allowed, the report found
    // (or the one named) and its size.
    struct ReportToRead {
        ReportSource source;
        std::uint64_t rows;
        std::uint64_t columns;
    };
    Result<ReportToRead> report_to_read(std::size_t filters, std::optional<ReportSource> wanted);
    // The rows first_row to last_row of the report exported and read through the selection
    // `selection_for` makes, in one pass as the application writes them.
    struct ExportedRows {
        std::vector<std::string> headers;
        SelectedRows selected;
        std::optional<ShortExport> short_export;  // rows_expected the rows asked for, Announced
    };
    Result<ExportedRows> export_rows(ReportSource source, std::uint64_t first_row,
                                     std::uint64_t last_row, std::uint64_t columns,
                                     const ExportScan::SelectionFor& selection_for,
                                     const WaitControl& control);
    // An export the application may still be writing: its query was cancelled, or it was read
    // while the application still held the file. The next command first waits until the file
    // holds its rows (when it was not read whole) and nobody holds it any more, or it has been
    // quiet for the quiet period, or its deadline passed; then the file is removed. So the
    // application is never asked for more while it is busy with it.
    struct AbandonedExport {
        std::unique_ptr<TemporaryFile> file;
        std::unique_ptr<platform::FileWatch> watch;
        std::uint64_t rows;
        std::chrono::nanoseconds deadline;
        bool read = false;  // read whole while the application still held it
    };
    void settle_abandoned_export();

    ExportFiles* files_;
    Session session_;
    std::optional<AbandonedExport> abandoned_;
};

// Numbers temporary export files; the core's only process-wide state. Returns the value taken
// (0 first) and advances the counter.
std::uint64_t next_page_counter();

// Nothing when a query may carry this many filters, else TooManyFilters. The front ends ask it
// before the engine is involved; query_transactions asks it before sending anything.
Result<void> check_filter_count(std::size_t filters);

// A row or column count reply: an optional "+" and decimal digits that fit in 64 bits, with
// white space around; nothing otherwise.
std::optional<std::uint64_t> parse_count(std::string_view reply);

}  // namespace zentho
