// zentho: one command line, one connection, one subcommand.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "core/adapter.hpp"
#include "frontend/frontend.hpp"

namespace zentho::cli {

struct Idn {};
struct Open {
    std::string path;
};
struct ExportImage {
    std::string path;
};
struct Close {
    bool all = false;
};
struct Transactions {
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    std::vector<std::string> filters;
    bool transactions_only = false;
    std::optional<ReportSource> source;
};
struct Summary {
    std::vector<std::string> group_by;
    std::vector<std::string> filters;
    bool transactions_only = false;
    std::uint64_t top = 20;
    std::optional<ReportSource> source;
};
struct ExportReport {
    std::string path;
    std::optional<ReportSource> source;
    bool no_timestamp = false;
    bool seconds = false;
    bool no_header = false;
};
struct StartCapture {};
struct StopCapture {};
struct CaptureStatus {};
struct WaitCapture {
    std::uint64_t timeout = 30;  // seconds; tied to the global --timeout
};
struct Raw {
    std::string command;
};

// The subcommand and its arguments, in the order of the help listing.
using Command = std::variant<Idn, Open, ExportImage, Close, Transactions, Summary, ExportReport,
                             StartCapture, StopCapture, CaptureStatus, WaitCapture, Raw>;

struct Cli {
    frontend::GlobalOptions global;
    Command command;
};

// Runs one command line (args[0] is the program name); returns the exit status:
// 0 success, 1 failure, 2 usage error.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zentho::cli
