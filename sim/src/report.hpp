// A page's report: its rows, its columns, and how rows are written into an export file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_type.hpp"

namespace zentho::sim {

// One report row. An annotation row ("** Trigger") has no timestamp and carries its text in the
// Type column; time_ps still orders it among the transactions.
struct Row {
    bool annotation = false;
    std::int64_t time_ps = 0;  // picoseconds from the trigger
    std::string type;
    std::string address;
    std::string rw;
    std::string data;
    std::string ack;

    bool operator==(const Row&) const = default;
};

enum class Column { Index, Timestamp, Type, Address, Rw, Data, Ack };

// The report's own columns: the decode report starts with the timestamp, the Exerciser report
// with the row index.
std::span<const Column> report_columns(PageKind kind);

enum class ExportFormat { Csv, Text };

// Chosen from the file name: ".csv" in any letter case gives CSV, anything else text.
ExportFormat export_format_for(std::string_view path);

struct ExportLayout {
    std::vector<Column> columns;
    bool seconds = false;  // timestamps in seconds instead of picoseconds
    bool header = true;
    bool row_comma = false;  // CSV data rows end in a comma too, as the header names do
};

std::string column_header(Column column, bool seconds);

// Picoseconds as seconds, exactly: sign, whole seconds and twelve decimals.
std::string seconds_text(std::int64_t time_ps);

// Appends the header line, ended by CR LF; CSV names end in a comma, text names are tab separated.
void append_header(std::string& out, const ExportLayout& layout, ExportFormat format);

// Appends one row, ended by CR LF (after a comma for CSV with row_comma). index is the row's
// position in the report (the Index column).
void append_row(std::string& out, const Row& row, std::size_t index, const ExportLayout& layout,
                ExportFormat format);

}  // namespace zentho::sim
