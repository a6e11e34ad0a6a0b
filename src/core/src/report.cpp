// Reading exported reports. Fields are kept as offsets into the file's text, which is shared by
// every report filtered from it, so a whole report costs little more than its file.
#include "report.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "text.hpp"

namespace zentho {
namespace {

using Field = RowView::Field;

bool is_blank(std::string_view line) {
    // Nearly every line starts with a field or a name: decide on the first byte when it can.
    if (line.empty()) return true;
    const auto first = static_cast<unsigned char>(line.front());
    if (first < 0x80 && first != ' ' && (first < 0x09 || first > 0x0D)) return false;
    return trim(line).empty();
}

// Appends the fields of a data line to `fields`; false, with `fields` unchanged, when the line
// is unreadable. Offsets are 32-bit, so a line of 4 GiB or more counts as unreadable.
bool read_fields(std::string_view line, std::vector<Field>& fields) {
    const std::size_t size = line.size();
    if (size < 2 || size > std::numeric_limits<std::uint32_t>::max()) return false;
    const std::size_t mark = fields.size();
    std::size_t at = 0;
    for (;;) {
        if (line[at] != '=' || line[at + 1] != '"') {
            fields.resize(mark);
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
        fields.push_back(
            {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end - begin)});
        if (at == size) return true;
        if (size - at == 1) {
            fields.resize(mark);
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

// Calls `line(offset, text)` for each line: split at line feeds, a carriage return before the
// line feed dropped, nothing after a final line feed.
template <typename F>
void for_each_line(std::string_view text, F&& line) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos)
            end = text.size();
        else if (end > at && text[end - 1] == '\r')
            --end;
        line(at, text.substr(at, end - at));
        at = next;
    }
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

// Whether the field's lower-case form holds `needle` (already lower case); `scratch` is reused
// between calls to avoid an allocation per field.
bool contains_lower(std::string_view field, std::string_view needle, std::string& scratch) {
    if (needle.empty()) return true;
    scratch.clear();
    append_lower(scratch, field);
    return scratch.find(needle) != std::string::npos;
}

// An annotation row as seen from its timestamp column.
bool blank_at(RowView row, std::optional<std::size_t> timestamp) {
    return timestamp && *timestamp < row.size() && trim(row[*timestamp]).empty();
}

}  // namespace

std::string_view RowView::operator[](std::size_t index) const {
    return {line_ + fields_[index].begin, fields_[index].length};
}

std::vector<std::string> RowView::texts() const {
    std::vector<std::string> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.emplace_back((*this)[i]);
    return out;
}

RowView Report::row(std::size_t index) const {
    const RowRef& ref = rows_[index];
    return {storage_->text.data() + ref.line, storage_->fields.data() + ref.first_field, ref.count};
}

std::optional<std::size_t> Report::column(std::string_view name) const {
    for (std::size_t i = 0; i < headers.size(); ++i)
        if (equal_ascii_case(headers[i], name)) return i;
    return std::nullopt;
}

std::optional<std::size_t> Report::timestamp_column() const {
    for (std::size_t i = 0; i < headers.size(); ++i)
        if (to_lower(headers[i]).starts_with("timestamp")) return i;
    return std::nullopt;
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
                             storage_->fields.data() + ref.first_field, ref.count));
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
    const std::string needle = to_lower(text);
    std::string scratch;
    return std::move(*this).keep_rows([&](RowView r) {
        if (column) return *column < r.size() && contains_lower(r[*column], needle, scratch);
        for (std::size_t i = 0; i < r.size(); ++i)
            if (contains_lower(r[i], needle, scratch)) return true;
        return false;
    });
}

Report Report::first_rows(std::size_t count) && {
    if (rows_.size() > count) rows_.resize(count);
    return std::move(*this);
}

Report parse_export(std::string text) {
    auto storage = std::make_shared<Report::Storage>();
    storage->text = std::move(text);
    Report report;
    const std::string_view all = storage->text;
    bool have_header = false;
    for_each_line(all, [&](std::size_t offset, std::string_view line) {
        if (is_blank(line)) return;
        if (!have_header) {
            report.headers = split_header(line);
            have_header = true;
            // Every later line is at most one row, and rows mostly hold one field per header:
            // reserving for that saves the copies of regrowth.
            const std::size_t lines = count_line_feeds(all.substr(offset)) + 1;
            report.rows_.reserve(lines);
            storage->fields.reserve(lines * std::max<std::size_t>(report.headers.size(), 1));
            return;
        }
        const std::size_t first = storage->fields.size();
        if (read_fields(line, storage->fields))
            report.rows_.push_back({offset, first, storage->fields.size() - first});
        else
            ++report.unreadable_rows;
    });
    report.storage_ = std::move(storage);
    return report;
}

std::vector<std::string_view> parse_row(std::string_view line) {
    std::vector<Field> fields;
    std::vector<std::string_view> out;
    if (!read_fields(line, fields)) return out;
    out.reserve(fields.size());
    for (const Field& f : fields) out.push_back(line.substr(f.begin, f.length));
    return out;
}

}  // namespace zentho
