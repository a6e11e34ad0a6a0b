// ZenthoAdapter: each analyzer operation as a short, fixed sequence of application commands.
#include "adapter.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include "platform.hpp"
#include "reply.hpp"
#include "report.hpp"
#include "text.hpp"

namespace zentho {
namespace {

using std::chrono::nanoseconds;

constexpr std::string_view kCountWhat = "a row or column count";
constexpr std::string_view kUnfinishedExport =
    "an export file the application never finished writing";

// What each report is called and how its size is asked.
struct SourceInfo {
    ReportSource source;
    std::string_view row_count;
    std::string_view column_count;
    std::string_view label;
};
constexpr std::array<SourceInfo, 2> kSources{{
    {ReportSource::Exerciser, command::kPxRowCount, command::kPxColumnCount, "Exerciser"},
    {ReportSource::La, command::kLaRowCount, command::kLaColumnCount, "Logic Analyzer decode"},
}};

const SourceInfo& info(ReportSource source) {
    return source == ReportSource::Exerciser ? kSources[0] : kSources[1];
}

// The application type whose Exerciser report is asked for first.
constexpr std::int32_t kExerciserFirstAppType = 4;

// Errors that mean "this report is not there", so detection tries the next one.
bool report_unavailable(const Error& error) {
    if (error.is<Error::PreconditionFailed>()) return true;
    const auto* command = error.as<Error::Command>();
    if (!command) return false;
    const StatusName name = command->status.name();
    return name == StatusName::NotSupported || name == StatusName::SubWndInvalid ||
           name == StatusName::DecodeReportInvalid || name == StatusName::UnknownError;
}

nanoseconds deadline_after(nanoseconds now, nanoseconds span) {
    return span > nanoseconds::max() - now ? nanoseconds::max() : now + span;
}

nanoseconds since(nanoseconds start, nanoseconds now) {
    return now > start ? now - start : nanoseconds{0};
}

// Removes a temporary export whatever happens to the query that made it.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) { remove(); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { remove(); }

    const std::filesystem::path& path() const { return path_; }

  private:
    void remove() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    std::filesystem::path path_;
};

enum class Plan { Scan, Whole, Range };

std::atomic<std::uint64_t> page_counter{0};

}  // namespace

std::optional<std::uint64_t> parse_count(std::string_view reply) {
    std::string_view text = trim(reply);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::uint64_t next_page_counter() {
    return page_counter.fetch_add(1, std::memory_order_relaxed);
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    std::error_code size_error;
    if (const auto size = std::filesystem::file_size(path, size_error); !size_error)
        text.reserve(static_cast<std::size_t>(size));
    std::array<char, 1 << 16> chunk;
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0)
        text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    if (in.bad() || check_utf8(text)) return std::nullopt;
    return text;
}

ZenthoAdapter::ZenthoAdapter(Session session) : ZenthoAdapter(std::move(session), read_text_file) {}

ZenthoAdapter::ZenthoAdapter(Session session, FileReader file_reader)
    : file_reader_(std::move(file_reader)), session_(std::move(session)) {}

Result<void> ZenthoAdapter::send(std::string_view text) {
    auto reply = session_.command(text);
    if (!reply) return fail(std::move(reply.error()));
    return {};
}

Result<std::string> ZenthoAdapter::query(std::string_view text) {
    auto reply = session_.command(text);
    if (!reply) return fail(std::move(reply.error()));
    if (!*reply) return fail(Error::Command{StatusName::NoReturnData});
    return std::move(**reply);
}

Result<void> ZenthoAdapter::send_built(Result<std::string> command) {
    if (!command) return fail(std::move(command.error()));
    return send(*command);
}

Result<std::string> ZenthoAdapter::identify() {
    return query(command::kIdn);
}

Result<std::vector<std::string>> ZenthoAdapter::list_devices() {
    auto identity = identify();
    if (!identity) return fail(std::move(identity.error()));
    return std::vector<std::string>{std::move(*identity)};
}

Result<void> ZenthoAdapter::open_capture(std::string_view path) {
    return send_built(command::file_load(path));
}

Result<void> ZenthoAdapter::close_capture(bool all) {
    return send(command::file_close(all));
}

Result<void> ZenthoAdapter::start_capture() {
    return send(command::kCaptureStart);
}

Result<void> ZenthoAdapter::stop_capture() {
    return send(command::kCaptureStop);
}

Result<CaptureStatus> ZenthoAdapter::capture_status() {
    auto state = query(command::kCaptureStatus);
    if (!state) return fail(std::move(state.error()));
    auto ready = query(command::kStb);
    if (!ready) return fail(std::move(ready.error()));
    return finish_status(std::move(*state), flag(*ready));
}

Result<CaptureStatus> ZenthoAdapter::finish_status(std::string state, bool ready) {
    auto triggered = query(command::kCaptureTriggered);
    if (!triggered) return fail(std::move(triggered.error()));
    auto progress = query(command::kCaptureProgress);
    if (!progress) return fail(std::move(progress.error()));
    return CaptureStatus{std::move(state), ready, flag(*triggered), percent(*progress)};
}

Result<CaptureWait> ZenthoAdapter::wait_for_capture(nanoseconds max_wait,
                                                    const WaitControl& control) {
    using namespace std::chrono_literals;
    Clock& clock = session_.clock();
    const nanoseconds start = clock.elapsed();
    std::uint32_t polls = 1;
    nanoseconds interval = 100ms;
    auto stb = query(command::kStb);
    for (;;) {
        if (!stb) return fail(std::move(stb.error()));
        if (flag(*stb) || since(start, clock.elapsed()) >= max_wait) break;
        // Someone watching gets the phase and percentage, which costs two queries a poll.
        if (control.on_progress) {
            auto state = query(command::kCaptureStatus);
            if (!state) return fail(std::move(state.error()));
            auto progress = query(command::kCaptureProgress);
            if (!progress) return fail(std::move(progress.error()));
            control.on_progress(WaitProgress{std::move(*state), percent(*progress)});
        }
        if (control.stopped()) return fail(Error::Cancelled{});
        clock.sleep(interval);
        if (control.stopped()) return fail(Error::Cancelled{});
        stb = query(command::kStb);
        if (polls < UINT32_MAX) ++polls;
        interval = std::min<nanoseconds>(interval * 2, 1s);
    }
    if (control.stopped()) return fail(Error::Cancelled{});
    const bool settled = flag(*stb);
    auto state = query(command::kCaptureStatus);
    if (!state) return fail(std::move(state.error()));
    auto status = finish_status(std::move(*state), settled);
    if (!status) return fail(std::move(status.error()));
    return CaptureWait{std::move(*status), settled, since(start, clock.elapsed()), polls};
}

Result<std::uint64_t> ZenthoAdapter::count(std::string_view query_text) {
    auto reply = query(query_text);
    if (!reply) return fail(std::move(reply.error()));
    const auto value = parse_count(*reply);
    if (!value) return fail(Error::UnexpectedReply{kCountWhat});
    return *value;
}

Result<std::pair<ReportSource, std::uint64_t>> ZenthoAdapter::resolve_source(
    std::optional<ReportSource> requested) {
    std::array<ReportSource, 2> candidates{ReportSource::La, ReportSource::Exerciser};
    if (session_.app_type() == kExerciserFirstAppType) std::ranges::reverse(candidates);
    const std::size_t tries = requested ? 1 : candidates.size();
    if (requested) candidates[0] = *requested;

    std::optional<Error> unavailable;
    for (std::size_t i = 0; i < tries; ++i) {
        auto rows = count(info(candidates[i]).row_count);
        if (rows) return std::pair{candidates[i], *rows};
        if (!report_unavailable(rows.error())) return fail(std::move(rows.error()));
        unavailable = std::move(rows.error());
    }
    return fail(std::move(*unavailable));
}

Result<ExportedReport> ZenthoAdapter::export_report(const ExportRequest& request) {
    auto resolved = resolve_source(request.source);
    if (!resolved) return fail(std::move(resolved.error()));
    const auto [source, rows] = *resolved;
    if (rows == 0) return fail(Error::NothingToExport{info(source).label});

    Result<std::string> command = [&]() -> Result<std::string> {
        if (source == ReportSource::La)
            return command::la_decodereport_save(request.path, request.layout);
        if (request.layout != LayoutFlags{})
            return fail(Error::Unsupported{
                "export_report",
                "the Exerciser report has no layout flags; *PX:REPORT:SAVE accepts only -SAVEALL, "
                "-SAVESPLIT, -SAVERANGE, -ADVRPT and -SPLITDUR"});
        return command::px_report_save_all(request.path);
    }();
    if (auto sent = send_built(std::move(command)); !sent) return fail(std::move(sent.error()));
    return ExportedReport{request.path, source, rows};
}

Result<void> ZenthoAdapter::export_waveform_image(std::string_view path) {
    return send_built(command::save_waveform_image(path));
}

Result<std::string> ZenthoAdapter::wait_for_file(const std::filesystem::path& path) {
    Clock& clock = session_.clock();
    const nanoseconds deadline = deadline_after(clock.elapsed(), session_.config().command_timeout);
    std::optional<std::string> text = file_reader_(path);
    std::size_t noted = text ? text->size() : 0;
    for (;;) {
        if (clock.elapsed() >= deadline) return fail(Error::UnexpectedReply{kUnfinishedExport});
        clock.sleep(session_.config().backoff_max);
        text.reset();  // one copy of the file in memory at a time
        text = file_reader_(path);
        if (text && !text->empty() && text->size() == noted) return std::move(*text);
        noted = text ? text->size() : 0;
    }
}

Result<TransactionPage> ZenthoAdapter::query_transactions(const TransactionQuery& query,
                                                          const WaitControl& /*control*/) {
    auto resolved = resolve_source(query.source);
    if (!resolved) return fail(std::move(resolved.error()));
    const auto [source, total_rows] = *resolved;
    auto columns = count(info(source).column_count);
    if (!columns) return fail(std::move(columns.error()));

    const std::uint64_t limit =
        query.limit >= 1 && query.limit < MAX_PAGE_ROWS ? query.limit : MAX_PAGE_ROWS;
    const bool filters = !query.filters.empty();
    const bool empty_report = total_rows == 0 || *columns == 0;

    TransactionPage page;
    page.offset = query.offset;
    page.total_rows = total_rows;
    page.source = source;
    const auto empty_page = [&](std::uint64_t matched, bool filtered) {
        page.total_matched = matched;
        page.filtered = filtered;
        return page;
    };
    const auto too_large = [&] {
        return fail(Error::ReportTooLargeToScan{total_rows, MAX_SCAN_ROWS});
    };

    Plan plan;
    if (filters) {
        if (empty_report) return empty_page(0, true);
        if (total_rows > MAX_SCAN_ROWS) return too_large();
        plan = Plan::Scan;
    } else if (empty_report) {
        return empty_page(query.transactions_only ? 0 : total_rows, query.transactions_only);
    } else if (!query.transactions_only && query.offset >= total_rows) {
        return empty_page(total_rows, false);
    } else if (query.transactions_only) {
        if (total_rows > MAX_SCAN_ROWS) return too_large();
        plan = Plan::Scan;
    } else if (source == ReportSource::La) {
        if (total_rows > MAX_SCAN_ROWS) return too_large();
        plan = Plan::Whole;
    } else {
        plan = Plan::Range;
    }

    const std::uint64_t first_row = plan == Plan::Range ? query.offset : 0;
    const std::uint64_t last_row =
        plan == Plan::Range ? query.offset + std::min(limit - 1, total_rows - 1 - query.offset)
                            : total_rows - 1;

    auto directory = platform::private_temp_directory();
    if (!directory)
        return fail(Error::Unsupported{
            "query_transactions",
            "its private folder for temporary exports cannot be used (it is a link, belongs to "
            "another user, or cannot be created)"});
    const std::string name = "zentho-page-" + std::to_string(platform::process_id()) + "-" +
                             std::to_string(next_page_counter()) + ".csv";
    auto command = command::save_range(source, platform::command_path(*directory / name), first_row,
                                       last_row, *columns - 1);
    if (!command) return fail(std::move(command.error()));

    std::string exported;
    {
        // Removed before the export (so nothing planted there is read back) and after it.
        TemporaryFile file(*directory / name);
        if (auto sent = send(*command); !sent) return fail(std::move(sent.error()));
        auto text = wait_for_file(file.path());
        if (!text) return fail(std::move(text.error()));
        exported = std::move(*text);
    }

    // One pass over the text: rows are tested as they are split and only the page's are
    // copied; a file longer than the rows asked for is read no further than them.
    ExportHeader header = read_header(exported);
    RowSelection selection{
        .row_limit =
            static_cast<std::size_t>(std::min<std::uint64_t>(last_row - first_row + 1, SIZE_MAX)),
        .drop_markers = query.transactions_only,
        .skip = plan == Plan::Range
                    ? 0
                    : static_cast<std::size_t>(std::min<std::uint64_t>(query.offset, SIZE_MAX)),
        .take = static_cast<std::size_t>(limit),
    };
    for (const ColumnFilter& filter : query.filters) {
        std::optional<std::size_t> index;
        if (filter.column) {
            index = column_index(header.headers, *filter.column);
            if (!index) return fail(Error::UnknownColumn{*filter.column, header.headers});
        }
        selection.filters.push_back({index, filter.contains});
    }
    SelectedRows selected = select_rows(exported, header, selection);
    page.headers = std::move(header.headers);
    page.rows = std::move(selected.rows);
    page.marker_rows = selected.markers;
    page.unreadable_rows = selected.unreadable;
    page.filtered = plan == Plan::Scan;
    page.total_matched = plan == Plan::Scan ? selected.matched : total_rows;
    return page;
}

}  // namespace zentho
