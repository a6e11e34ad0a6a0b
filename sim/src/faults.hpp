// Faults: settings that make the simulated application misbehave on purpose, so that programs'
// error handling can be seen and tested. Given as zentho-sim --fault options or as SIM:FAULT
// commands; both take the same text, for example: fail *LA:CAPTURE:START code=1004 count=2
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"

namespace zentho::sim {

enum class FaultKind {
    Fail,            // the command fails with code
    Refuse,          // viWrite itself fails with code
    Delay,           // the command takes ms longer
    Hang,            // the command never finishes
    NotReady,        // viSelectAppType answers DllNotReady for ms
    NotUtf8,         // the reply holds bytes that are not UTF-8
    ReplySize,       // the reply is exactly bytes long
    LineEnd,         // the reply ends in a line end
    ExportMissing,   // the export is accepted but its file never appears
    ExportGrowing,   // the export file keeps growing
    ExportPause,     // the export writer stops for ms after rows rows, then goes on
    ExportSlow,      // the export writer spreads its rows over ms
    ExportDies,      // the export writer stops for good after rows rows, leaving a short file
    ExportBusy,      // an export asked for while another is still being written fails
    ExportBom,       // the export starts with a UTF-8 byte-order mark
    ExportRowComma,  // each CSV data row ends in a comma, as the header names do
    Crash,           // the process ends abruptly ms after the command, as if killed
};

struct Fault {
    FaultKind kind = FaultKind::Fail;
    std::string prefix;                  // commands starting with it are affected
    std::optional<std::uint64_t> count;  // uses left; absent for count=always
    std::int32_t code = 0;
    std::uint64_t ms = 0;
    std::uint64_t bytes = 0;
    bool crlf = false;
    std::optional<std::uint64_t> rows;  // ExportPause, ExportDies: absent means halfway
    Duration until{};                   // NotReady: when it ends
};

// Reads one fault from its text; the error explains what is wrong in a sentence.
std::expected<Fault, std::string> parse_fault(std::string_view text);

// The syntax of every kind, one line each, for --help.
std::string fault_help();

// How the export writer misbehaves; row counts are from the first row written.
struct WriterFaults {
    std::optional<Duration> pause;
    std::optional<std::uint64_t> pause_after;  // absent: halfway
    std::optional<Duration> spread;            // the rows are written evenly over this long
    bool dies = false;
    std::optional<std::uint64_t> dies_after;  // absent: halfway
    bool byte_order_mark = false;             // as some Windows programs start a CSV file

    bool any() const { return pause || spread || dies || byte_order_mark; }
};

// What the faults in force do to one command.
struct FaultEffects {
    std::optional<std::int32_t> refuse;
    std::optional<std::int32_t> fail;
    Duration delay{};
    bool hang = false;
    bool not_utf8 = false;
    std::optional<std::uint64_t> reply_size;
    std::string line_end;
    bool export_missing = false;
    bool export_growing = false;
    bool export_busy = false;  // refused: another export is still being written
    bool export_row_comma = false;
    WriterFaults writer;
    std::optional<Duration> crash_after;
};

// The faults in force. Not thread-safe: the application calls it under its own lock.
class Faults {
  public:
    void add(Fault fault, Duration now);
    void clear() { faults_.clear(); }

    // Applies the faults to a command as it arrives: each kind acts at most once per command,
    // through its first matching fault, which uses up one count. Export faults touch exports
    // only, and export-busy only while `exporting` (an export is still being written).
    FaultEffects take(std::string_view command, bool is_export, bool exporting);

    bool not_ready(Duration now) const;

    // One line per fault in force, in the syntax parse_fault reads.
    std::vector<std::string> list(Duration now) const;

  private:
    std::vector<Fault> faults_;
};

}  // namespace zentho::sim
