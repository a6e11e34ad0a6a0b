// The reports the application exports as CSV, read back: column names, rows of field texts and
// a count of lines that could not be read, with the operations paging and filtering need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentho {

class Report;

// One data row: its fields, in line order. A view into the Report it came from; it lives as
// long as that report's text, which every report made from it shares.
class RowView {
  public:
    std::size_t size() const { return count_; }
    std::string_view operator[](std::size_t index) const;
    // Copies of the fields.
    std::vector<std::string> texts() const;

    // Where a field lies in its line; how reports store their fields.
    struct Field {
        std::uint32_t begin;  // from the start of the line
        std::uint32_t length;
    };

  private:
    friend class Report;
    RowView(const char* line, const Field* fields, std::size_t count)
        : line_(line), fields_(fields), count_(count) {}

    const char* line_;
    const Field* fields_;
    std::size_t count_;
};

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
    friend Report parse_export(std::string text);

    struct Storage {
        std::string text;
        std::vector<RowView::Field> fields;
    };
    struct RowRef {
        std::size_t line;         // offset of the line in the text
        std::size_t first_field;  // index into the fields
        std::size_t count;
    };

    template <typename Keep>
    Report keep_rows(Keep keep) &&;

    std::shared_ptr<const Storage> storage_;
    std::vector<RowRef> rows_;
};

// The report of a whole exported file. Never fails: lines that do not follow the format are
// counted in unreadable_rows.
Report parse_export(std::string text);

// The fields of one data line (views into it), or an empty list when the line is unreadable.
std::vector<std::string_view> parse_row(std::string_view line);

}  // namespace zentho
