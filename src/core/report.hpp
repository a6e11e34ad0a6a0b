// The reports the application exports as CSV, read back: column names, rows of field texts and
// a count of lines that could not be read, with the operations paging and filtering need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/scan.hpp"

namespace zentho {

// One data row: its fields, in line order. A view into the text it was read from.
class RowView {
  public:
    // Over a line and its field ends as split_rows gives them (offsets from the line's start);
    // or over ends that are offsets from `base`, the first field starting at base + first.
    RowView(const char* line, const std::uint32_t* ends, std::size_t count)
        : RowView(line, ends, count, 2) {}
    RowView(const char* base, const std::uint32_t* ends, std::size_t count, std::uint32_t first)
        : base_(base), ends_(ends), count_(count), first_(first) {}

    std::size_t size() const { return count_; }
    std::string_view operator[](std::size_t index) const {
        // A field starts after its ="; the one before it ended in ", and so four bytes earlier.
        const std::uint32_t begin = index == 0 ? first_ : ends_[index - 1] + 4;
        return {base_ + begin, ends_[index] - begin};
    }
    // Copies of the fields.
    std::vector<std::string> texts() const;

  private:
    const char* base_;
    const std::uint32_t* ends_;
    std::size_t count_;
    std::uint32_t first_;
};

// The first header equal to the name ignoring ASCII case (A-Z only).
std::optional<std::size_t> column_index(const std::vector<std::string>& headers,
                                        std::string_view name);
// The first header whose Unicode lower-case form begins with "timestamp".
std::optional<std::size_t> timestamp_index(const std::vector<std::string>& headers);

// An exported report. Rows are neither padded nor cut to the number of headers. The filtering
// operations return new reports and leave the one they are called on unchanged; called on a
// report about to be dropped, they reuse its storage instead of copying it.
class Report {
  public:
    std::vector<std::string> headers;
    std::uint64_t unreadable_rows = 0;

    std::size_t row_count() const { return rows_.size(); }
    RowView row(std::size_t index) const;

    // The first header equal to the name ignoring ASCII case (A-Z only).
    std::optional<std::size_t> column(std::string_view name) const;
    // The first header whose Unicode lower-case form begins with "timestamp".
    std::optional<std::size_t> timestamp_column() const;
    // An annotation row: its timestamp field exists and is blank. Never without a timestamp
    // column.
    bool is_marker(RowView row) const;
    std::uint64_t marker_count() const;

    Report without_markers() const&;
    Report without_markers() &&;
    // Rows where the field at `column` (or, without one, any field) contains the text, both
    // compared in Unicode lower case.
    Report filter_contains(std::string_view text, std::optional<std::size_t> column) const&;
    Report filter_contains(std::string_view text, std::optional<std::size_t> column) &&;
    // The first `count` rows.
    Report first_rows(std::size_t count) &&;

  private:
    friend Report parse_export(std::string text, std::size_t max_rows);

    struct Storage {
        std::string text;
        FieldEnds ends;
    };
    struct RowRef {
        std::size_t line;         // offset of the line in the text
        std::size_t first_field;  // index into the ends
        std::size_t count;
    };

    template <typename Keep>
    Report keep_rows(Keep keep) &&;

    std::shared_ptr<const Storage> storage_;
    std::vector<RowRef> rows_;
};

// The report of a whole exported file, or of its first `max_rows` rows (later lines are not
// read). Never fails: lines that do not follow the format are counted in unreadable_rows.
Report parse_export(std::string text, std::size_t max_rows = SIZE_MAX);

// An export's column names and where the line after them starts (the text's size when there is
// no non-blank line). A UTF-8 byte-order mark before the first line is not part of it: Windows
// programs often start a CSV file with one.
struct ExportHeader {
    std::vector<std::string> headers;
    std::size_t body = 0;
    bool found = false;  // the text has a non-blank line
};
ExportHeader read_header(std::string_view text);

// The memory a summary's groups may take: some hundred thousand groups of short values.
inline constexpr std::size_t MAX_GROUP_MEMORY = std::size_t{64} << 20;

// What select_rows keeps of an export, in the order a page query narrows it: the first
// `row_limit` rows are read, their markers counted and, with drop_markers, dropped; then every
// filter must hold (a field at `column`, or any field, containing `contains` in Unicode lower
// case); of the rows that pass, `skip` are passed over and at most `take` kept. With `group_by`
// (column indexes), the rows that pass are counted by their values there instead of kept.
struct RowSelection {
    struct Filter {
        std::optional<std::size_t> column;
        std::string_view contains;
    };
    std::size_t row_limit = SIZE_MAX;
    bool drop_markers = false;
    std::vector<Filter> filters = {};
    std::size_t skip = 0;
    std::size_t take = SIZE_MAX;
    std::vector<std::size_t> group_by = {};
    // The most memory the groups may take; past it, select_rows and the scan fail with
    // TooManyGroups before they take more.
    std::size_t group_memory = MAX_GROUP_MEMORY;
};

// The rows that passed with the same values in the group_by columns (empty where a row is
// shorter). Timestamps are the texts of the timestamp column's fields that read as numbers, of
// the group's first and last such rows; empty when none does.
struct RowGroup {
    std::vector<std::string> values;
    std::uint64_t count = 0;
    std::uint64_t first_row = 0;  // the position of its first row among the rows that passed
    std::string first_timestamp;
    std::string last_timestamp;
};

struct SelectedRows {
    std::uint64_t markers = 0;     // among the rows read
    std::uint64_t matched = 0;     // rows that passed
    std::uint64_t unreadable = 0;  // lines that could not be read, up to the last row read
    std::vector<std::vector<std::string>> rows;  // the passing rows kept
    // With group_by: the groups in the order of their first rows, and the first and last
    // timestamps of all the rows that passed, as the groups have theirs.
    std::vector<RowGroup> groups;
    std::string first_timestamp;
    std::string last_timestamp;
};

// Whether a timestamp's text reads as a number: decimal, an optional sign, digits with an
// optional fraction (a digit at least), an optional exponent.
bool reads_as_number(std::string_view text);

// Asked by a long scan whether to go on: an error ends the scan with that error.
using ScanCheck = std::function<Result<void>()>;

// An export read as its writer writes it, in one pass: each whole line is split once, counted
// towards the announced rows and, with a selection, tested and its row kept or dropped. The
// caller hands over the file's bytes a window at a time and may drop what has been read, so
// memory is bounded by the window and the page, not by the file.
//
// `rows` are the readable data lines, the rows a page is cut from: once `wanted` of them are in,
// the page is the one the finished file gives, whatever follows, so the file is complete.
// `records` are the rows the application wrote as far as the lines show: lines that start as a
// row does (=") and do not follow a line whose last field ran to its end without a closing quote,
// since such a field may have gone on past a line feed; a line that starts otherwise is the rest
// of such a field. A line that cannot be read may be a row whose text broke its reading, or the
// rest of a field that held a line feed and then =": the format cannot tell them apart. So once a
// line has ended inside a field (`in_doubt`), the wanted rows no longer make the file complete:
// it is read to its end, where the rows and records it holds say whether the page can be
// trusted. Records never say a growing file is complete either; they tell a final file that
// stops short of the rows from one whose rows are all there but not all readable.
class RowSelector;

class ExportScan {
  public:
    // The selection for an export's column names. An error (an unknown column) is kept for
    // failure(), and the scan goes on counting, so the file is still read to its end.
    using SelectionFor = std::function<Result<RowSelection>(const std::vector<std::string>&)>;

    // A line longer than this is not kept: it is counted as unreadable once its end is read,
    // so a query's memory stays bounded whatever the file holds.
    static constexpr std::size_t kLongestLine = std::size_t{16} << 20;

    // Without a selection it only counts. A selection's row limit is the wanted rows.
    explicit ExportScan(std::uint64_t wanted, SelectionFor selection_for = {},
                        ScanCheck check = {});
    ExportScan(ExportScan&&) noexcept;
    ExportScan& operator=(ExportScan&&) noexcept;
    ~ExportScan();

    // Reads the whole lines of `text`: the file's bytes from offset consumed() on, as far as
    // they are there. Each byte is searched for a line's end once, however often it is handed
    // over again. An error from the check ends the scan.
    Result<void> feed(std::string_view text);
    // The file is final and `text` holds the rest of it. When its writer is known to be done,
    // a last line without a line feed counts; otherwise it may still be being written, so it is
    // left unread, and a header line cut that way fails.
    Result<void> finish(std::string_view text, bool writer_done = true);

    // The file offset of the first line not read: bytes before it are no longer needed.
    std::uint64_t consumed() const { return consumed_; }
    std::uint64_t wanted() const { return wanted_; }
    std::uint64_t rows() const { return rows_; }
    std::uint64_t records() const { return records_; }
    bool in_doubt() const { return doubt_; }
    // The export holds the wanted rows and no line ended inside a field. Then `end()` is the
    // file offset past the line that made them up: the file is read no further.
    bool complete() const { return end_.has_value(); }
    std::uint64_t end() const { return *end_; }
    // Its lines start more than twice the rows wanted: a file still growing is read no further
    // until its writer is done.
    bool overrun() const { return records_ > wanted_ && records_ - wanted_ > wanted_; }

    // The column names, once the header line has been read.
    const std::vector<std::string>& headers() const { return headers_; }
    // What the selection kept; empty without one.
    SelectedRows take_selected();
    // Why there is no selection: what the selection's maker said.
    const std::optional<Error>& failure() const { return failure_; }

  private:
    Result<void> read(std::string_view text, std::size_t until);
    // Where, in the text handed over from consumed(), the search for a line feed goes on.
    std::size_t unsearched() const {
        return static_cast<std::size_t>(std::max(searched_, consumed_) - consumed_);
    }
    // A line too long to keep: its bytes are let go as they come.
    Result<void> pass_long_line(std::string_view& text, bool at_end);
    // A line that could not be read, which starts as a row does or not, and ends in `rest` (all
    // of it, or at least its last three bytes).
    void unreadable_line(bool row_start, std::string_view rest);

    std::uint64_t wanted_;
    SelectionFor selection_for_;
    ScanCheck check_;
    std::unique_ptr<RowSelector> selector_;
    std::vector<std::string> headers_;
    FieldEnds ends_;  // room for the rows read carefully
    std::uint64_t consumed_ = 0;
    std::uint64_t searched_ = 0;  // the file offset searched for a line feed up to
    bool header_ = false;
    bool after_open_ = false;     // the last line read ended inside a field
    bool doubt_ = false;          // a line ended inside a field
    bool long_line_ = false;      // within a line too long to keep
    bool long_line_row_ = false;  // that line starts as a row does
    std::uint64_t rows_ = 0;
    std::uint64_t records_ = 0;
    std::optional<std::uint64_t> end_;
    std::optional<Error> failure_;
};

// One pass over the export's data lines that tests each row as it is split and copies only the
// rows it keeps: the same answer as parse_export, first_rows, without_markers and
// filter_contains, without a field table. `check`, when given, is asked at the first row and
// then each time the scan has looked at a few hundred more kilobytes (a row's bytes once for
// splitting it and again for each filter), so that many filters over many rows can still be
// stopped within milliseconds.
Result<SelectedRows> select_rows(std::string_view text, const ExportHeader& header,
                                 const RowSelection& selection, const ScanCheck& check = {});

// The fields of one data line (views into it), or an empty list when the line is unreadable.
std::vector<std::string_view> parse_row(std::string_view line);

}  // namespace zentho
