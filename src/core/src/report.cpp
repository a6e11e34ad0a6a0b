// Reading exported reports. Fields are kept as offsets into the file's text, which is shared by
// every report filtered from it, so a whole report costs little more than its file.
#include "report.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "scan.hpp"
#include "text.hpp"

namespace zentho {
namespace {

bool is_blank(std::string_view line) {
    // Nearly every line starts with a field or a name: decide on the first byte when it can.
    if (line.empty()) return true;
    const auto first = static_cast<unsigned char>(line.front());
    if (first < 0x80 && first != ' ' && (first < 0x09 || first > 0x0D)) return false;
    return trim(line).empty();
}

// The fields of a data line, one closing quote at a time: the plain reading that parse_row
// gives and the structural scan must agree with. Appends the field ends (offsets from the line's
// start) to `ends`; false, with `ends` unchanged, when the line is unreadable.
bool read_fields(std::string_view line, std::vector<std::uint32_t>& ends) {
    const std::size_t size = line.size();
    if (size < 2 || size > std::numeric_limits<std::uint32_t>::max()) return false;
    const std::size_t mark = ends.size();
    std::size_t at = 0;
    for (;;) {
        if (line[at] != '=' || line[at + 1] != '"') {
            ends.resize(mark);
            return false;
        }
        const std::size_t begin = at + 2;
        // The text ends at the first quote that ends the line or stands before a comma.
        std::size_t end = begin;
        for (;;) {
            const void* quote = std::memchr(line.data() + end, '"', size - end);
            if (!quote) {
                end = size;
                break;
            }
            end = static_cast<std::size_t>(static_cast<const char*>(quote) - line.data());
            if (end + 1 == size || line[end + 1] == ',') break;
            ++end;
        }
        at = end + 1 < size ? end + 2 : size;  // past the quote and its comma
        ends.push_back(static_cast<std::uint32_t>(end));
        if (at == size) return true;
        if (size - at == 1) {
            ends.resize(mark);
            return false;
        }
    }
}

// Line feeds in the text, counted in byte-wide blocks so the compiler can use its widest
// vector compares.
std::size_t count_line_feeds(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.size(), at + 255);
        std::uint8_t block = 0;
        for (; at < end; ++at) block = static_cast<std::uint8_t>(block + (text[at] == '\n'));
        count += block;
    }
    return count;
}

std::vector<std::string> split_header(std::string_view line) {
    std::vector<std::string> names;
    for (std::size_t at = 0;;) {
        const std::size_t comma = line.find(',', at);
        names.emplace_back(
            trim(line.substr(at, comma == std::string_view::npos ? comma : comma - at)));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    if (names.back().empty()) names.pop_back();
    return names;
}

bool equal_ascii_case(std::string_view a, std::string_view b) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() &&
           std::ranges::equal(a, b, [&](char x, char y) { return fold(x) == fold(y); });
}

// An annotation row as seen from its timestamp column.
bool blank_at(RowView row, std::optional<std::size_t> timestamp) {
    return timestamp && *timestamp < row.size() && is_blank(row[*timestamp]);
}

// Rows an export's body can hold, estimated from its first 64 KiB, so the tables are reserved
// once for an ordinary file and never beyond what the bytes can hold: a row takes at least three
// bytes (=" and its line feed).
std::size_t estimated_rows(std::string_view body) {
    const std::size_t sample = std::min<std::size_t>(body.size(), std::size_t{1} << 16);
    const std::size_t feeds = count_line_feeds(body.substr(0, sample));
    const std::size_t most = body.size() / 3 + 1;
    if (sample == body.size()) return std::min(feeds + 1, most);
    const double scaled = static_cast<double>(feeds + 1) * static_cast<double>(body.size()) /
                          static_cast<double>(sample) * 1.0625;
    return scaled >= static_cast<double>(most) ? most : static_cast<std::size_t>(scaled);
}

// How much a scan looks at between two checks: about a quarter of a millisecond of ASCII, a
// few milliseconds at worst, where every field must be lowered as Unicode.
constexpr std::size_t kCheckWork = std::size_t{1} << 18;

}  // namespace

std::vector<std::string> RowView::texts() const {
    std::vector<std::string> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.emplace_back((*this)[i]);
    return out;
}

std::optional<std::size_t> column_index(const std::vector<std::string>& headers,
                                        std::string_view name) {
    for (std::size_t i = 0; i < headers.size(); ++i)
        if (equal_ascii_case(headers[i], name)) return i;
    return std::nullopt;
}

std::optional<std::size_t> timestamp_index(const std::vector<std::string>& headers) {
    for (std::size_t i = 0; i < headers.size(); ++i)
        if (to_lower(headers[i]).starts_with("timestamp")) return i;
    return std::nullopt;
}

RowView Report::row(std::size_t index) const {
    const RowRef& ref = rows_[index];
    return {storage_->text.data() + ref.line, storage_->ends.data() + ref.first_field, ref.count};
}

std::optional<std::size_t> Report::column(std::string_view name) const {
    return column_index(headers, name);
}

std::optional<std::size_t> Report::timestamp_column() const {
    return timestamp_index(headers);
}

bool Report::is_marker(RowView row) const {
    return blank_at(row, timestamp_column());
}

std::uint64_t Report::marker_count() const {
    const auto timestamp = timestamp_column();
    if (!timestamp) return 0;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) count += blank_at(row(i), timestamp) ? 1 : 0;
    return count;
}

template <typename Keep>
Report Report::keep_rows(Keep keep) && {
    std::erase_if(rows_, [&](const RowRef& ref) {
        return !keep(RowView(storage_->text.data() + ref.line,
                             storage_->ends.data() + ref.first_field, ref.count));
    });
    return std::move(*this);
}

Report Report::without_markers() const& {
    return Report(*this).without_markers();
}

Report Report::without_markers() && {
    const auto timestamp = timestamp_column();
    if (!timestamp) return std::move(*this);
    return std::move(*this).keep_rows([&](RowView r) { return !blank_at(r, timestamp); });
}

Report Report::filter_contains(std::string_view text, std::optional<std::size_t> column) const& {
    return Report(*this).filter_contains(text, column);
}

Report Report::filter_contains(std::string_view text, std::optional<std::size_t> column) && {
    const std::string needle = to_caseless(text);
    std::string scratch;
    const auto contains = [&](std::string_view field) {
        if (needle.empty()) return true;
        scratch.clear();
        append_caseless(scratch, field);
        return scratch.find(needle) != std::string::npos;
    };
    return std::move(*this).keep_rows([&](RowView r) {
        if (column) return *column < r.size() && contains(r[*column]);
        for (std::size_t i = 0; i < r.size(); ++i)
            if (contains(r[i])) return true;
        return false;
    });
}

Report Report::first_rows(std::size_t count) && {
    if (rows_.size() > count) rows_.resize(count);
    return std::move(*this);
}

ExportHeader read_header(std::string_view text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    for (std::size_t at = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
         at < text.size();) {
        std::size_t end = text.find('\n', at);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos)
            end = text.size();
        else if (end > at && text[end - 1] == '\r')
            --end;
        const std::string_view line = text.substr(at, end - at);
        if (!is_blank(line)) return {split_header(line), next, true};
        at = next;
    }
    return {{}, text.size(), false};
}

void ExportCount::feed(std::string_view text) {
    const std::size_t last_feed = text.rfind('\n');
    if (!end_ && last_feed != std::string_view::npos && last_feed >= next_)
        read(text, last_feed + 1);
}

void ExportCount::finish(std::string_view text) {
    if (!end_ && next_ < text.size()) read(text, text.size());
}

void ExportCount::read(std::string_view text, std::size_t until) {
    const std::string_view lines = text.substr(0, until);
    if (!header_) {
        const ExportHeader header = read_header(lines);
        next_ = header.body;
        header_ = header.found;
        if (!header_) return;
    }
    const auto line_end = [&](std::size_t from) {
        const std::size_t feed = lines.find('\n', from);
        return feed == std::string_view::npos ? until : feed + 1;
    };
    // Counts a line; false once the wanted rows are in.
    const auto count = [&](std::size_t line, bool row, bool open, std::size_t end) {
        if (end_) return false;  // the split goes on past an unreadable line that ended it
        const bool record = !after_open_ && lines.substr(line, 2) == "=\"";
        after_open_ = open;
        rows_ += row ? 1 : 0;
        records_ += record ? 1 : 0;
        // A file whose lines start twice the rows asked for grows far past them: its first
        // rows are all there, and it is read no further.
        if ((row && rows_ == wanted_) || (records_ > wanted_ && records_ - wanted_ > wanted_))
            end_ = end;
        return !end_;
    };
    FieldEnds ends;
    split_rows(
        lines, next_, ends,
        [&](std::size_t line, std::size_t mark) {
            // A closed field ends at its quote; one without a closing quote at its line's end.
            const std::size_t last = line + ends.back();
            const bool open = last >= until || lines[last] != '"';
            ends.truncate(mark);
            return count(line, true, open, line_end(last));
        },
        [&](std::size_t line) {
            const std::size_t end = line_end(line);
            std::string_view rest = lines.substr(line, end - line);
            if (rest.ends_with('\n')) rest.remove_suffix(1);
            if (rest.ends_with('\r')) rest.remove_suffix(1);
            if (rest.ends_with(',')) rest.remove_suffix(1);
            count(line, false, !rest.ends_with('"'), end);
        });
    if (!end_) next_ = until;
}

Report parse_export(std::string text, std::size_t max_rows) {
    auto storage = std::make_shared<Report::Storage>();
    storage->text = std::move(text);
    Report report;
    const std::string_view all = storage->text;
    ExportHeader header = read_header(all);
    report.headers = std::move(header.headers);
    const std::string_view body = all.substr(header.body);
    if (!body.empty() && max_rows > 0) {
        // Rows mostly hold one field per header; a field takes at least two bytes (its =").
        const std::size_t estimate = std::min(estimated_rows(body), max_rows);
        const std::size_t columns = std::max<std::size_t>(report.headers.size(), 1);
        const std::size_t most_fields = body.size() / 2 + 1;
        // Filled as locals, so the scan's loop reaches them without going through the report.
        std::vector<Report::RowRef> rows;
        FieldEnds ends;
        rows.reserve(estimate);
        ends.reserve(columns <= most_fields / estimate ? estimate * columns : most_fields);
        std::uint64_t unreadable = 0;
        std::size_t left = max_rows;
        split_rows(
            all, header.body, ends,
            [&](std::size_t line, std::size_t mark) {
                rows.push_back({line, mark, ends.size() - mark});
                return --left > 0;
            },
            [&](std::size_t) { ++unreadable; });
        report.rows_ = std::move(rows);
        report.unreadable_rows = unreadable;
        storage->ends = std::move(ends);
    }
    report.storage_ = std::move(storage);
    return report;
}

Result<SelectedRows> select_rows(std::string_view text, const ExportHeader& header,
                                 const RowSelection& selection, const ScanCheck& check) {
    SelectedRows out;
    if (selection.row_limit == 0) return out;
    const auto timestamp = timestamp_index(header.headers);
    std::vector<LowerNeedle> needles;
    needles.reserve(selection.filters.size());
    for (const auto& filter : selection.filters) needles.emplace_back(filter.contains);
    FieldEnds ends;       // the row being tested; reused, so dropped rows cost nothing
    std::string scratch;  // lower-case copies of fields that are not ASCII
    std::size_t read = 0;
    // Work is counted in bytes looked at, and the clock behind `check` read only once enough has
    // been done: a read per row would cost more than testing it.
    std::size_t work = 0;
    std::optional<Error> stopped;
    // Out of line, so the test stays as small as it was without checks.
    const auto look = [&]() __attribute__((noinline)) {
        work = 0;
        if (!check) return true;
        auto go_on = check();
        if (!go_on) stopped = std::move(go_on.error());
        return go_on.has_value();
    };
    // Kept out of the splitting loop, which then keeps its own state in registers.
    const auto test = [&](std::size_t line) __attribute__((noinline)) {
        const RowView row(text.data() + line, ends.data(), ends.size());
        const bool marker = blank_at(row, timestamp);
        out.markers += marker ? 1 : 0;
        bool pass = !(marker && selection.drop_markers);
        std::size_t f = 0;
        for (; pass && f < needles.size(); ++f) {
            const auto column = selection.filters[f].column;
            if (column) {
                pass = *column < row.size() && needles[f].found_in(row[*column], scratch);
                continue;
            }
            pass = false;
            for (std::size_t i = 0; !pass && i < row.size(); ++i)
                pass = needles[f].found_in(row[i], scratch);
        }
        // The row's bytes (and one a field, so empty fields count too; a row has at least one)
        // once for splitting it and again for each filter tested.
        work += (row.size() + ends.back()) * (f + 1);
        if (work >= kCheckWork && !look()) return false;
        if (pass) {
            if (out.matched >= selection.skip && out.rows.size() < selection.take)
                out.rows.push_back(row.texts());
            ++out.matched;
        }
        ends.truncate(0);
        return ++read < selection.row_limit;
    };
    split_rows(
        text, header.body, ends, [&](std::size_t line, std::size_t) { return test(line); },
        [&](std::size_t) { ++out.unreadable; });
    if (stopped) return fail(std::move(*stopped));
    return out;
}

std::vector<std::string_view> parse_row(std::string_view line) {
    std::vector<std::uint32_t> ends;
    std::vector<std::string_view> out;
    if (!read_fields(line, ends)) return out;
    const RowView row(line.data(), ends.data(), ends.size());
    out.reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) out.push_back(row[i]);
    return out;
}

}  // namespace zentho
