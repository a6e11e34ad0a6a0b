// ZenthoAdapter: each analyzer operation as a short, fixed sequence of application commands.
#include "core/adapter.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/app_type.hpp"
#include "core/picture.hpp"
#include "core/platform.hpp"
#include "core/reply.hpp"
#include "core/report.hpp"
#include "core/temporary.hpp"
#include "core/text.hpp"

namespace zentho {
namespace {

using std::chrono::nanoseconds;

constexpr std::string_view kCountWhat = "a row or column count";
constexpr std::string_view kUnfinishedExport =
    "an export file the application never finished writing";

// Errors that mean "this report is not there", so detection tries the next one.
bool report_unavailable(const Error& error) {
    if (error.is<Error::PreconditionFailed>()) return true;
    const auto* command = error.as<Error::Command>();
    if (!command) return false;
    const StatusName name = command->status.name();
    return name == StatusName::NotSupported || name == StatusName::SubWndInvalid ||
           name == StatusName::DecodeReportInvalid || name == StatusName::UnknownError;
}

nanoseconds since(nanoseconds start, nanoseconds now) {
    return now > start ? now - start : nanoseconds{0};
}

// The operating system's files. Stateless, so one object serves every thread.
class SystemExportFiles final : public ExportFiles {
  public:
    std::unique_ptr<platform::FileWatch> watch(const std::filesystem::path& path) override {
        return std::make_unique<platform::FileWatch>(path);
    }

    std::optional<platform::FileState> state(const std::filesystem::path& path,
                                             platform::FileWatch* watch) override {
        return platform::file_state(path, watch);
    }

    std::optional<std::uint64_t> read(const std::filesystem::path& path, std::uint64_t offset,
                                      std::uint64_t size, std::string& out) override {
        return platform::read_file_part(path, offset, size, out);
    }
};

// Exports are read at most this much at a time.
constexpr std::uint64_t kReadPiece = 1 << 20;

// How long an unfinished export may stay the same before it is taken as all its writer will
// write, where the platform cannot tell whether the writer still has it open. Writers pause: a
// busy host deschedules them for tens of milliseconds, a disk flush or a virus scanner looking
// at the file stalls them for up to about a second. Two seconds clears those with room, and
// costs a writer that died no more than two seconds of waiting. Since a writer may also pause
// longer, a file taken so is read only as far as its last line feed.
constexpr nanoseconds kQuietPeriod = std::chrono::seconds(2);
// The first and the last bytes read of an export, kept to tell whether the file is still the
// one read: a writer that truncates its file and writes it again leaves it the same file.
constexpr std::size_t kSampleBytes = 4096;
// Progress is reported at most this often, not at every look at the file.
constexpr nanoseconds kProgressInterval = std::chrono::milliseconds(100);
// Looks at the file come backoff_max apart at first, then a tenth of the time waited so far apart,
// up to this: a quick export is seen as soon as it is done, and a long one costs a few wake-ups a
// second rather than a hundred.
constexpr nanoseconds kMaxLookInterval = std::chrono::milliseconds(100);

// How long to wait before the next look at a file being written, `waited` into the wait.
nanoseconds look_interval(nanoseconds waited, const SessionConfig& config) {
    return std::clamp(waited / 10, config.backoff_max,
                      std::max(kMaxLookInterval, config.backoff_max));
}

std::atomic<std::uint64_t> page_counter{0};

// Whether a file's writer is done as far as can be told: the system says nobody else holds it,
// or, where it cannot tell, the file stayed the same for the quiet period.
bool writer_finished(const platform::FileState& state, bool quiet) {
    return state.holder == platform::FileHolder::None ||
           (state.holder == platform::FileHolder::Unknown && quiet);
}

// Whether two looks at a file tell it changed: it came or went, was written, or is another file.
bool differ(const std::optional<platform::FileState>& a,
            const std::optional<platform::FileState>& b) {
    const auto look = [](const platform::FileState& f) {
        return std::tuple(f.size, f.written, f.volume, f.index);
    };
    return a.has_value() != b.has_value() || (a && look(*a) != look(*b));
}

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

std::string describe(const ShortExport& short_export) {
    const std::string held = std::to_string(short_export.rows_held);
    const std::string expected = std::to_string(short_export.rows_expected);
    if (short_export.cause == ShortExport::Cause::LineFeedField)
        return "the export's lines hold " + held + " rows, " +
               std::to_string(short_export.records) + " of them starting as a row does, where " +
               expected + " were " +
               (short_export.basis == ShortExport::Basis::Asked ? "asked for"
                                                                : "announced by the application") +
               ": a field held a line feed, so some rows may be cut at it or made of the rest "
               "of such a field";
    if (short_export.basis == ShortExport::Basis::Asked)
        return "the application wrote " + held + " of the " + expected + " rows asked for";
    return "the export held " + held + " of the " + expected + " rows the application announced";
}

Result<void> check_filter_count(std::size_t filters) {
    if (filters > MAX_FILTERS) return fail(Error::TooManyFilters{filters, MAX_FILTERS});
    return {};
}

std::uint64_t next_page_counter() {
    return page_counter.fetch_add(1, std::memory_order_relaxed);
}

ExportFiles& ExportFiles::system() {
    // Never destroyed: a query thread may still be waiting on a file when the process exits.
    static auto* const files = new SystemExportFiles;
    return *files;
}

ZenthoAdapter::ZenthoAdapter(Session session, ExportFiles& files)
    : files_(&files), session_(std::move(session)) {}

Result<void> ZenthoAdapter::send(std::string_view text) {
    settle_abandoned_export();
    auto reply = session_.command(text);
    if (!reply) return fail(std::move(reply.error()));
    return {};
}

Result<std::string> ZenthoAdapter::query(std::string_view text) {
    settle_abandoned_export();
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
        // Someone watching gets the phase and percentage, which costs two queries a poll. Only
        // "*STB?" decides the wait: when these fail, the report says less and the wait goes on.
        if (control.on_progress) {
            constexpr std::string_view kPhaseUnknown =
                "the capture has not settled; its phase could not be read";
            auto state = query(command::kCaptureStatus);
            auto progress = query(command::kCaptureProgress);
            control.on_progress(WaitProgress{state ? std::move(*state) : std::string(kPhaseUnknown),
                                             progress ? percent(*progress) : std::nullopt});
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
    if (!value) return fail(Error::UnexpectedReply{std::string(kCountWhat)});
    return *value;
}

Result<std::pair<ReportSource, std::uint64_t>> ZenthoAdapter::resolve_source(
    std::optional<ReportSource> requested) {
    std::array<ReportSource, 2> candidates{ReportSource::La, ReportSource::Exerciser};
    if (first_report(session_.app_type()) == ReportSource::Exerciser)
        std::ranges::reverse(candidates);
    const std::size_t tries = requested ? 1 : candidates.size();
    if (requested) candidates[0] = *requested;

    std::optional<Error> unavailable;
    for (std::size_t i = 0; i < tries; ++i) {
        auto rows = count(report_source_info(candidates[i]).row_count);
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
    if (rows == 0) return fail(Error::NothingToExport{report_source_info(source).label});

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

Result<ZenthoAdapter::Picture> ZenthoAdapter::export_waveform_picture(std::string_view path_text,
                                                                      std::uint64_t max_bytes,
                                                                      const WaitControl& control) {
    const std::filesystem::path path = platform::path_from_utf8(path_text);
    // Only what the application writes now is read back, never a file that was there before.
    const auto before = path.is_absolute() ? files_->state(path, nullptr) : std::nullopt;
    const auto watch = path.is_absolute() ? files_->watch(path) : nullptr;
    if (auto saved = export_waveform_image(path_text); !saved)
        return fail(std::move(saved.error()));
    Picture picture;
    if (!path.is_absolute()) {
        picture.not_read =
            "the path is relative, so where the application wrote the picture is "
            "not known here";
        return picture;
    }
    Clock& clock = session_.clock();
    const nanoseconds start = clock.elapsed();
    const nanoseconds timeout = session_.config().command_timeout;
    const nanoseconds deadline = deadline_after(start, timeout);
    std::optional<platform::FileState> seen;
    nanoseconds last_change = start;
    std::string why = "the application had not written the picture";
    for (;;) {
        if (control.stopped()) return fail(Error::Cancelled{});
        const nanoseconds now = clock.elapsed();
        const auto state = files_->state(path, watch.get());
        if (differ(state, seen)) last_change = now;
        seen = state;
        const bool written = state && differ(state, before);
        if (written && state->size > max_bytes) {
            picture.not_read = "the picture is " + std::to_string(state->size) +
                               " bytes, more than the " + std::to_string(max_bytes) +
                               " that are attached";
            return picture;
        }
        // Taken by the rule an export is: once its writer is done, or (where the platform
        // cannot tell) it stayed the same for the quiet period; a picture's last bytes can look
        // like its end while it is still being written.
        if (written && writer_finished(*state, now - last_change >= kQuietPeriod)) {
            std::string bytes;
            const auto got = files_->read(path, 0, state->size, bytes);
            if (got && *got == state->size) {
                const auto type = picture_type(bytes);
                if (!type || !type->whole) {
                    picture.not_read =
                        "the file the application wrote is not a whole PNG, JPEG, GIF or BMP "
                        "picture";
                    return picture;
                }
                picture.bytes = std::move(bytes);
                picture.mime_type = type->mime_type;
                return picture;
            }
            why = "the picture could not be read";
        } else if (written) {
            why = "the picture was still being written";
        }
        if (now >= deadline) {
            picture.not_read =
                why + " after " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                " s";
            return picture;
        }
        nanoseconds next = now + look_interval(since(start, now), session_.config());
        if (const nanoseconds quiet_end = last_change + kQuietPeriod; written && quiet_end > now)
            next = std::min(next, quiet_end);
        clock.sleep(std::min(next, deadline) - now);
    }
}

Result<ZenthoAdapter::ExportRead> ZenthoAdapter::wait_for_file(
    const std::filesystem::path& path, const std::function<ExportScan()>& start,
    nanoseconds deadline, const WaitControl& control, platform::FileWatch* watch) {
    using platform::FileHolder;
    Clock& clock = session_.clock();
    const nanoseconds begun = clock.elapsed();
    ExportRead result{start(), std::nullopt, false};
    ExportScan& scan = result.scan;
    const std::uint64_t rows = scan.wanted();
    // The file's bytes from `base` on: the line the scan has not read yet, and what follows it.
    // Each byte is read once, and dropped once the scan has read it.
    std::string window;
    std::uint64_t base = 0;
    const auto read_so_far = [&] { return base + window.size(); };
    // Which file was read, and its first and last bytes read, to see it rewritten or replaced.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
    std::string head, tail;
    // Text that is not UTF-8 fails the wait, once the file is read: the application is not left
    // writing a file nobody waits for.
    std::optional<Error> not_utf8;
    const auto restart = [&] {
        result.scan = start();
        window.clear();
        base = 0;
        identity.reset();
        head.clear();
        tail.clear();
        not_utf8.reset();
    };
    // Hands the window to the scan, checks that what it read is UTF-8, and drops it.
    const auto scanned = [&](bool final, bool writer_done) -> Result<void> {
        auto read = final ? scan.finish(window, writer_done) : scan.feed(window);
        if (!read) return read;
        const std::uint64_t until = scan.complete() ? scan.end() : scan.consumed();
        const std::string_view text(window.data(), static_cast<std::size_t>(until - base));
        if (auto failure = not_utf8 ? std::nullopt : check_utf8(text)) {
            const auto at = static_cast<std::size_t>(failure->valid_up_to);
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(text[at]));
            not_utf8 = Error::UnexpectedReply{"the export file " + platform::display_path(path) +
                                              ", whose byte " + byte + " at offset " +
                                              std::to_string(base + at) + " is not UTF-8"};
        }
        window.erase(0, text.size());
        base = until;
        return {};
    };
    // Whether the bytes read can still be the file's: the same file, at least as long.
    const auto still_read = [&](const platform::FileState& state) {
        return read_so_far() == 0 ||
               (*identity == std::pair(state.volume, state.index) && state.size >= read_so_far());
    };
    // Asked before the answer: the file still holds the first and last bytes read (one read
    // where they are near). A file rewritten in place shows there.
    const auto same_bytes = [&] {
        std::string now;
        const std::uint64_t end = read_so_far();
        if (end <= 2 * kSampleBytes) {
            std::string all = head + tail.substr(tail.size() - (end - head.size()));
            return files_->read(path, 0, end, now) == end && now == all;
        }
        if (files_->read(path, 0, head.size(), now) != head.size() || now != head) return false;
        now.clear();
        return files_->read(path, end - tail.size(), tail.size(), now) == tail.size() &&
               now == tail;
    };
    std::optional<platform::FileState> seen;
    nanoseconds last_change = begun;
    std::optional<nanoseconds> last_progress;
    for (;;) {
        if (control.stopped()) return fail(Error::Cancelled{});
        const nanoseconds now = clock.elapsed();
        const auto state = files_->state(path, watch);
        if (differ(state, seen)) last_change = now;
        seen = state;
        // Gone, rewritten or replaced: what was read is not the file's, which is read anew.
        if (!state ? read_so_far() > 0 : !still_read(*state)) restart();
        if (state) {
            if (!identity) identity = std::pair(state->volume, state->index);
            const bool writer_done = state->holder == FileHolder::None;
            const bool held = state->holder == FileHolder::Held;
            // In pieces, so that a file far longer than announced is read no further than its
            // rows; one whose lines start far more rows is read on once its writer is done.
            while (state->size > read_so_far() && !scan.complete() &&
                   (!scan.overrun() || writer_done)) {
                const auto piece = std::min(state->size - read_so_far(), kReadPiece);
                const std::size_t before = window.size();
                const auto got = files_->read(path, read_so_far(), piece, window);
                if (!got || *got == 0) break;
                const std::string_view fresh = std::string_view(window).substr(before);
                if (head.size() < kSampleBytes) head += fresh.substr(0, kSampleBytes - head.size());
                tail += fresh.substr(fresh.size() - std::min(fresh.size(), kSampleBytes));
                if (tail.size() > kSampleBytes) tail.erase(0, tail.size() - kSampleBytes);
                if (auto read = scanned(false, false); !read) return fail(std::move(read.error()));
            }
            const bool all_read = read_so_far() == state->size;  // a failed read is tried again
            const bool quiet = now - last_change >= kQuietPeriod;
            // Final: its writer is done, or (where the platform cannot tell) it stayed the same
            // for the quiet period; or it stayed so, still held, until the deadline, as with a
            // writer that keeps its file open.
            const bool final = writer_finished(*state, quiet) || (quiet && now >= deadline);
            if (scan.complete() || (read_so_far() > 0 && all_read && final)) {
                // The last look before the answer: a file rewritten meanwhile is read again.
                if (!same_bytes()) {
                    restart();
                    continue;
                }
                if (!scan.complete())
                    if (auto read = scanned(true, writer_done); !read)
                        return fail(std::move(read.error()));
                if (not_utf8) return fail(std::move(*not_utf8));
                result.still_held = held;
                const std::uint64_t got = scan.rows();
                if (scan.in_doubt() && (got > rows || scan.records() < rows))
                    result.short_export = ShortExport{.rows_held = got,
                                                      .rows_expected = rows,
                                                      .cause = ShortExport::Cause::LineFeedField,
                                                      .records = scan.records()};
                // Every row written but not every one readable is complete: the unreadable
                // lines show in the page.
                else if (!scan.complete() && std::max(got, scan.records()) < rows)
                    result.short_export = ShortExport{.rows_held = got, .rows_expected = rows};
                return result;
            }
        }
        if (now >= deadline) return fail(Error::UnexpectedReply{std::string(kUnfinishedExport)});
        if (control.on_progress && (!last_progress || now - *last_progress >= kProgressInterval)) {
            last_progress = now;
            const std::uint64_t held = scan.records();
            control.on_progress(WaitProgress{
                state ? "the export file is still growing (" + std::to_string(held) + " rows of " +
                            std::to_string(rows) + ")"
                      : std::string("the application has not started the export file yet"),
                std::min(100.0, 100.0 * static_cast<double>(held) / static_cast<double>(rows))});
        }
        nanoseconds next = now + look_interval(since(begun, now), session_.config());
        // Look again just as the quiet period ends.
        if (const nanoseconds quiet_end = last_change + kQuietPeriod; quiet_end > now)
            next = std::min(next, quiet_end);
        clock.sleep(std::min(next, deadline) - now);
    }
}

void ZenthoAdapter::settle_abandoned_export() {
    if (!abandoned_) return;
    AbandonedExport abandoned = std::move(*abandoned_);
    abandoned_.reset();
    const std::filesystem::path& path = abandoned.file->path();
    // Whatever the outcome, the file is removed as `abandoned` goes. A file the wait took as final
    // (its writer done, or quiet that long) needs no more; one it took for its rows may still be
    // held.
    bool held = abandoned.read;
    if (!abandoned.read) {
        const auto waited = wait_for_file(
            path, [&] { return ExportScan(abandoned.rows); }, abandoned.deadline, {},
            abandoned.watch.get());
        held = waited && waited->still_held;
    }
    if (!held) return;
    Clock& clock = session_.clock();
    std::optional<std::uint64_t> seen_size;
    nanoseconds last_change = clock.elapsed();
    for (;;) {
        const auto state = files_->state(path, abandoned.watch.get());
        const nanoseconds now = clock.elapsed();
        if (!state || state->holder != platform::FileHolder::Held || now >= abandoned.deadline)
            return;
        if (state->size != seen_size) last_change = now;
        seen_size = state->size;
        if (now - last_change >= kQuietPeriod) return;
        clock.sleep(std::min(kMaxLookInterval, abandoned.deadline - now));
    }
}

namespace {

// A text, or nothing when it is empty.
std::optional<std::string> present(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// Whether a report this long may not be read whole under the limit (0 for none).
bool exceeds_scan_limit(std::uint64_t total_rows, std::uint64_t max_scan_rows) {
    return max_scan_rows != 0 && total_rows > max_scan_rows;
}

std::uint64_t page_limit(const TransactionQuery& query) {
    return query.limit >= 1 && query.limit < MAX_PAGE_ROWS ? query.limit : MAX_PAGE_ROWS;
}

// The filters of a query, their columns found among the export's.
Result<void> add_filters(RowSelection& selection, const std::vector<ColumnFilter>& filters,
                         const std::vector<std::string>& headers) {
    for (const ColumnFilter& filter : filters) {
        std::optional<std::size_t> index;
        if (filter.column) {
            index = column_index(headers, *filter.column);
            if (!index) return fail(Error::UnknownColumn{*filter.column, headers});
        }
        selection.filters.push_back({index, filter.contains});
    }
    return {};
}

}  // namespace

QueryPlan plan_query(const TransactionQuery& query, ReportSource source, std::uint64_t total_rows,
                     std::uint64_t columns) {
    using Read = QueryPlan::Read;
    const bool empty_report = total_rows == 0 || columns == 0;
    const bool too_many = exceeds_scan_limit(total_rows, query.max_scan_rows);
    const auto exported = [&](Read read, bool filtered) {
        return QueryPlan{.read = too_many ? Read::TooLarge : read,
                         .filtered = filtered,
                         .last_row = total_rows - 1};
    };
    const auto empty = [](bool filtered, std::uint64_t matched) {
        return QueryPlan{.read = Read::None, .filtered = filtered, .matched = matched};
    };
    if (!query.filters.empty()) return empty_report ? empty(true, 0) : exported(Read::Scan, true);
    if (empty_report)
        return empty(query.transactions_only, query.transactions_only ? 0 : total_rows);
    if (query.transactions_only) return exported(Read::Scan, true);
    if (query.offset >= total_rows) return empty(false, total_rows);
    if (source == ReportSource::La) return exported(Read::Whole, false);
    return {
        .read = Read::Range,
        .first_row = query.offset,
        .last_row = query.offset + std::min(page_limit(query) - 1, total_rows - 1 - query.offset)};
}

Result<ZenthoAdapter::ReportToRead> ZenthoAdapter::report_to_read(
    std::size_t filters, std::optional<ReportSource> wanted) {
    if (auto allowed = check_filter_count(filters); !allowed)
        return fail(std::move(allowed.error()));
    auto resolved = resolve_source(wanted);
    if (!resolved) return fail(std::move(resolved.error()));
    auto columns = count(report_source_info(resolved->first).column_count);
    if (!columns) return fail(std::move(columns.error()));
    return ReportToRead{resolved->first, resolved->second, *columns};
}

Result<ZenthoAdapter::ExportedRows> ZenthoAdapter::export_rows(
    ReportSource source, std::uint64_t first_row, std::uint64_t last_row, std::uint64_t columns,
    const ExportScan::SelectionFor& selection_for, const WaitControl& control) {
    auto directory = platform::private_temp_directory();
    if (!directory) return fail(Error::TemporaryFolder{std::move(directory.error())});
    const std::string name = "zentho-page-" + std::to_string(platform::process_id()) + "-" +
                             std::to_string(next_page_counter()) + ".csv";
    auto command = command::save_range(source, platform::command_path(*directory / name), first_row,
                                       last_row, columns - 1);
    if (!command) return fail(std::move(command.error()));

    const std::uint64_t rows = last_row - first_row + 1;
    // Stopped already: no export is asked for that no one reads and the next call must wait out.
    if (control.stopped()) return fail(Error::Cancelled{});
    // Removed before the export (so nothing planted there is read back) and after it.
    auto file = std::make_unique<TemporaryFile>(*directory / name);
    auto watch = files_->watch(file->path());
    if (auto sent = send(*command); !sent) return fail(std::move(sent.error()));
    const nanoseconds deadline =
        deadline_after(session_.clock().elapsed(), session_.config().command_timeout);
    // The rows are tested as the export is read, in one pass; the scan has the command time-out
    // of its own on top of the export's, so an export that came late is still read.
    // It is counted from the scan's first look, at the first row it tests.
    std::optional<nanoseconds> scan_deadline;
    const auto check = [&]() -> Result<void> {
        const nanoseconds timeout = session_.config().command_timeout;
        if (!scan_deadline) scan_deadline = deadline_after(session_.clock().elapsed(), timeout);
        if (control.stopped()) return fail(Error::Cancelled{});
        if (session_.clock().elapsed() >= *scan_deadline) return fail(Error::Timeout{timeout});
        return {};
    };
    auto waited = wait_for_file(
        file->path(), [&] { return ExportScan(rows, selection_for, check); }, deadline, control,
        watch.get());
    if (!waited) {
        // Stopped while the application may still be writing it: the next command waits it out
        // first. Not once its deadline has passed.
        if (session_.clock().elapsed() < deadline)
            abandoned_ = AbandonedExport{std::move(file), std::move(watch), rows, deadline};
        return fail(std::move(waited.error()));
    }
    if (waited->still_held)
        abandoned_ = AbandonedExport{std::move(file), std::move(watch), rows, deadline, true};
    if (const auto& failure = waited->scan.failure()) return fail(Error(*failure));
    return ExportedRows{.headers = waited->scan.headers(),
                        .selected = waited->scan.take_selected(),
                        .short_export = waited->short_export};
}

Result<TransactionPage> ZenthoAdapter::query_transactions(const TransactionQuery& query,
                                                          const WaitControl& control) {
    auto report = report_to_read(query.filters.size(), query.source);
    if (!report) return fail(std::move(report.error()));
    const auto [source, total_rows, columns] = *report;

    using Read = QueryPlan::Read;
    const QueryPlan plan = plan_query(query, source, total_rows, columns);
    TransactionPage page;
    page.offset = query.offset;
    page.total_rows = total_rows;
    page.source = source;
    page.filtered = plan.filtered;
    if (plan.read == Read::TooLarge)
        return fail(Error::ReportTooLargeToScan{total_rows, query.max_scan_rows});
    if (plan.read == Read::None) {
        page.total_matched = plan.matched;
        return page;
    }
    // The page's selection, once the export's column names are known.
    const auto selection_for =
        [&](const std::vector<std::string>& headers) -> Result<RowSelection> {
        RowSelection selection{
            .drop_markers = query.transactions_only,
            .skip = plan.read == Read::Range
                        ? 0
                        : static_cast<std::size_t>(std::min<std::uint64_t>(query.offset, SIZE_MAX)),
            .take = static_cast<std::size_t>(page_limit(query)),
        };
        if (auto added = add_filters(selection, query.filters, headers); !added)
            return fail(std::move(added.error()));
        return selection;
    };
    auto scanned =
        export_rows(source, plan.first_row, plan.last_row, columns, selection_for, control);
    if (!scanned) return fail(std::move(scanned.error()));
    page.short_export = scanned->short_export;
    if (page.short_export && plan.read == Read::Range)
        page.short_export->basis = ShortExport::Basis::Asked;
    SelectedRows& selected = scanned->selected;
    page.headers = std::move(scanned->headers);
    page.rows = std::move(selected.rows);
    page.marker_rows = selected.markers;
    page.unreadable_rows = selected.unreadable;
    page.total_matched = plan.read == Read::Scan ? selected.matched : total_rows;
    return page;
}

Result<TransactionSummary> ZenthoAdapter::summarize_transactions(const SummaryQuery& query,
                                                                 const WaitControl& control) {
    auto report = report_to_read(query.filters.size(), query.source);
    if (!report) return fail(std::move(report.error()));
    const auto [source, total_rows, columns] = *report;

    TransactionSummary summary;
    summary.group_by = query.group_by;
    summary.total_rows = total_rows;
    summary.source = source;
    if (total_rows == 0 || columns == 0) return summary;
    if (exceeds_scan_limit(total_rows, query.max_scan_rows))
        return fail(Error::ReportTooLargeToScan{total_rows, query.max_scan_rows});

    const auto selection_for =
        [&](const std::vector<std::string>& headers) -> Result<RowSelection> {
        RowSelection selection{.drop_markers = query.transactions_only};
        if (auto added = add_filters(selection, query.filters, headers); !added)
            return fail(std::move(added.error()));
        for (const std::string& name : query.group_by) {
            const auto index = column_index(headers, name);
            if (!index) return fail(Error::UnknownColumn{name, headers});
            selection.group_by.push_back(*index);
            summary.group_by[selection.group_by.size() - 1] = headers[*index];
        }
        return selection;
    };
    auto scanned = export_rows(source, 0, total_rows - 1, columns, selection_for, control);
    if (!scanned) return fail(std::move(scanned.error()));
    summary.short_export = scanned->short_export;
    SelectedRows& selected = scanned->selected;
    summary.headers = std::move(scanned->headers);
    summary.total_matched = selected.matched;
    summary.marker_rows = selected.markers;
    summary.unreadable_rows = selected.unreadable;
    summary.first_timestamp = present(std::move(selected.first_timestamp));
    summary.last_timestamp = present(std::move(selected.last_timestamp));

    // The `top` largest, equal counts in the order of their first rows (the groups' order),
    // picked without sorting them all: the groups may be many, the shown ones are few.
    std::vector<RowGroup>& groups = selected.groups;
    const auto top = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        query.top, 1, std::min<std::uint64_t>(MAX_SUMMARY_GROUPS, SIZE_MAX)));
    const auto before = [&](std::size_t a, std::size_t b) {
        return groups[a].count != groups[b].count ? groups[a].count > groups[b].count : a < b;
    };
    std::vector<std::size_t> shown;  // a heap whose front is the least of those shown so far
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (shown.size() == top && !before(i, shown.front())) continue;
        if (shown.size() == top) {
            std::ranges::pop_heap(shown, before);
            shown.pop_back();
        }
        shown.push_back(i);
        std::ranges::push_heap(shown, before);
    }
    std::ranges::sort_heap(shown, before);
    summary.other_groups = groups.size() - shown.size();
    summary.other_rows = selected.matched;
    for (const std::size_t i : shown) {
        RowGroup& group = groups[i];
        summary.other_rows -= group.count;
        summary.groups.push_back({.values = std::move(group.values),
                                  .count = group.count,
                                  .first_row = group.first_row,
                                  .first_timestamp = present(std::move(group.first_timestamp)),
                                  .last_timestamp = present(std::move(group.last_timestamp))});
    }
    return summary;
}

}  // namespace zentho
