// The application's command language: turning one command text into a Command, or the status
// code the application refuses it with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.hpp"

namespace zentho::sim {

enum class Verb {
    Idn,
    Stb,
    FileLoad,
    FileClose,
    FileSaveImage,
    CaptureStart,
    CaptureStop,
    CaptureStatus,
    CaptureTriggered,
    CaptureProgress,
    LaRowCount,
    LaColumnCount,
    LaSave,
    PxRowCount,
    PxColumnCount,
    PxSave,
    SimFault,       // SIM:FAULT <spec>: add a fault
    SimFaultQuery,  // SIM:FAULT?: list the faults in force
    SimClear,       // SIM:CLEAR: remove every fault
    SimEcho,        // SIM:ECHO [text]: reply with the text
};

struct RowRange {
    std::uint64_t first_row = 0;
    std::uint64_t last_row = 0;
    std::uint64_t first_column = 0;
    std::uint64_t last_column = 0;
};

struct Command {
    Verb verb = Verb::Idn;
    std::string path;               // FileLoad, FileSaveImage, LaSave, PxSave
    bool all = false;               // FileClose -ALL
    bool no_timestamp = false;      // LaSave -NOTS
    bool seconds = false;           // LaSave -USESEC
    bool no_header = false;         // LaSave -NOHEADER
    std::optional<RowRange> range;  // PxSave -SAVERANGE; absent for -SAVEALL
    std::string text;               // the argument text of the SIM: commands
};

// True for the simulator's own commands, which faults never touch.
bool is_sim_command(std::string_view text);

// An unknown command or broken syntax gives InputCommandFormatError; a known command with a bad
// option or parameter gives InputParameterInvalid.
std::expected<Command, Code> parse_command(std::string_view text);

struct Token {
    std::string text;
    bool quoted = false;
};

// Splits arguments written as single-space separated words, where a word may be a text between
// double quotes (which has no escapes). Broken quoting or spacing gives nothing.
std::optional<std::vector<Token>> tokenize(std::string_view arguments);

}  // namespace zentho::sim
