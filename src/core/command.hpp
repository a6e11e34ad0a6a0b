// Command builders: every parameterised command the system sends, and the refusals of
// parameters the application's parser cannot take.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zentho {

// Layout of a Logic Analyzer decode report export; the report's own layout is {true, false, true}.
struct LayoutFlags {
    bool include_timestamp = true;
    bool timestamp_in_seconds = false;
    bool include_header = true;

    friend bool operator==(const LayoutFlags&, const LayoutFlags&) = default;
};

// Which report a report command addresses.
enum class ReportSource { Exerciser, La };

// What each report is called, in each program's words, and how its size is asked.
struct ReportSourceInfo {
    ReportSource source;
    std::string_view name;         // as both programs take it and the server's results give it
    std::string_view label;        // in the core's messages: "the {label} report"
    std::string_view note_label;   // in the command line's notes on standard error
    std::string_view commands;     // the command family, as the command line's help shows it
    std::string_view description;  // the server's description of the name
    std::string_view row_count;    // the queries for its size
    std::string_view column_count;
};

// Every report, in the order help lists them.
std::span<const ReportSourceInfo> report_sources();
const ReportSourceInfo& report_source_info(ReportSource source);
std::optional<ReportSource> find_report_source(std::string_view name);

namespace command {

// The text between double quotes; refuses an empty text and one holding a double quote, a line
// break or another control character from U+0001 to U+001F.
Result<std::string> quote(std::string_view text);

Result<std::string> file_load(std::string_view path);
Result<std::string> save_waveform_image(std::string_view path);
std::string file_close(bool all);
Result<std::string> la_decodereport_save(std::string_view path, LayoutFlags layout);
Result<std::string> la_decodereport_save_all(std::string_view path);
Result<std::string> px_report_save_all(std::string_view path);
Result<std::string> px_report_save_range(std::string_view path, std::uint64_t first_row,
                                         std::uint64_t last_row, std::uint64_t first_column,
                                         std::uint64_t last_column);

// The command for a temporary export of part of a report: the decode report whole, the
// Exerciser report for the rows given across all columns.
Result<std::string> save_range(ReportSource source, std::string_view path, std::uint64_t first_row,
                               std::uint64_t last_row, std::uint64_t last_column);

// Fixed commands.
inline constexpr std::string_view kIdn = "*IDN?";
inline constexpr std::string_view kCaptureStart = "*LA:CAPTURE:START";
inline constexpr std::string_view kCaptureStop = "*LA:CAPTURE:STOP";
inline constexpr std::string_view kCaptureStatus = "*LA:CAPTURE:STATUS?";
inline constexpr std::string_view kStb = "*STB?";
inline constexpr std::string_view kCaptureTriggered = "*LA:CAPTURE:TRIGGERED?";
inline constexpr std::string_view kCaptureProgress = "*LA:CAPTURE:PROGRESS?";
inline constexpr std::string_view kLaRowCount = "*LA:DECODEREPORT:ROWCOUNT?";
inline constexpr std::string_view kPxRowCount = "*PX:REPORT:ROWCOUNT?";
inline constexpr std::string_view kLaColumnCount = "*LA:DECODEREPORT:COLUMNCOUNT?";
inline constexpr std::string_view kPxColumnCount = "*PX:REPORT:COLUMNCOUNT?";

}  // namespace command
}  // namespace zentho
