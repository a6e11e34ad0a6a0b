// Command builders. The application's parser has no escapes, so a parameter is refused rather
// than rewritten when it cannot stand between double quotes.
#include "core/command.hpp"

#include <algorithm>
#include <array>

namespace zentho::command {
namespace {

constexpr std::string_view kReportPath = "the report path";
constexpr std::string_view kCsvExample = ".csv";

// The file name (after the last / or \) has a dot that is neither its first nor its last
// character.
bool has_extension(std::string_view path) {
    // Only the last path component counts: "out.d/report" has no extension, though its folder has
    // a dot.
    const auto slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // This refuses "report", ".csv" and "report.", and accepts "report.csv".
    return dot != std::string_view::npos && dot != 0 && dot + 1 != name.size();
}

// The extension is tested before the quoting rules, so an empty path is reported as a missing
// extension and not as an empty parameter.
Result<std::string> quote_with_extension(std::string_view path, std::string_view what,
                                         std::string_view example) {
    if (!has_extension(path)) return fail(Error::MissingFileExtension{what, example});
    return quote(path);
}

// The command word, one space, the quoted parameter, then the options as given.
Result<std::string> with_quoted(std::string_view word, Result<std::string> quoted,
                                std::string_view options = {}) {
    // A refused parameter passes through unchanged and no command is built. The options are
    // appended outside the quotes without a check, so callers pass only text built in this file,
    // starting with its own space.
    if (!quoted) return fail(std::move(quoted.error()));
    std::string out;
    out.reserve(word.size() + 1 + quoted->size() + options.size());
    out += word;
    out += ' ';
    out += *quoted;
    out += options;
    return out;
}

// The space comes first, so numbers can be appended one after another to an option word.
void append_number(std::string& out, std::uint64_t value) {
    out += ' ';
    out += std::to_string(value);
}

}  // namespace

// Nothing is escaped or altered: the result is either the text itself between quotes or an error.
// Each test has its own reason text, and the first that matches decides.
Result<std::string> quote(std::string_view text) {
    if (text.empty()) return fail(Error::UnquotableParameter{"parameter is empty"});
    if (text.find('"') != std::string_view::npos)
        return fail(Error::UnquotableParameter{
            "parameter contains a double quote, which the command parser cannot escape"});
    // A line break would end the command early and let the rest run as a command of its own.
    // NUL is left to the session, which refuses it in any command.
    if (text.find_first_of("\r\n") != std::string_view::npos)
        return fail(Error::UnquotableParameter{
            "parameter contains a line break, which would end the command"});
    // The lower bound leaves out NUL, and also the bytes of non-ASCII UTF-8 characters, which are
    // negative where char is signed. Without it a path with an accented letter would be refused
    // there. A tab is refused.
    if (std::ranges::any_of(text, [](char c) { return c > '\0' && c < ' '; }))
        return fail(Error::UnquotableParameter{"parameter contains a control character"});
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

// Unlike the image and report saves that go through quote_with_extension(), loading does not ask
// for an extension.
Result<std::string> file_load(std::string_view path) {
    return with_quoted("*FILE:LOAD", quote(path));
}

// The path "a.png" gives *FILE:SAVEIMAGE "a.png" -WAVEAREA.
Result<std::string> save_waveform_image(std::string_view path) {
    return with_quoted("*FILE:SAVEIMAGE", quote_with_extension(path, "the image path", ".png"),
                       " -WAVEAREA");
}

std::string file_close(bool all) {
    return all ? "*FILE:CLOSE -ALL" : "*FILE:CLOSE -CURRENT";
}

// Options are added only where the layout departs from the default, so a default LayoutFlags sends
// none. The layout {false, true, false} sends -NOTS -USESEC -NOHEADER.
Result<std::string> la_decodereport_save(std::string_view path, LayoutFlags layout) {
    std::string options;
    if (!layout.include_timestamp) options += " -NOTS";
    if (layout.timestamp_in_seconds) options += " -USESEC";
    if (!layout.include_header) options += " -NOHEADER";
    return with_quoted("*LA:DECODEREPORT:SAVE",
                       quote_with_extension(path, kReportPath, kCsvExample), options);
}

// Sends the same command word as la_decodereport_save() with no options, and accepts a path
// without an extension.
Result<std::string> la_decodereport_save_all(std::string_view path) {
    return with_quoted("*LA:DECODEREPORT:SAVE", quote(path));
}

Result<std::string> px_report_save_all(std::string_view path) {
    return with_quoted("*PX:REPORT:SAVE", quote_with_extension(path, kReportPath, kCsvExample),
                       " -SAVEALL");
}

// The numbers go out as first row, last row, first column, last column: rows 0 to 9 and columns 0
// to 4 give -SAVERANGE 0 9 0 4. The bounds are not compared with each other or with the report's
// size.
Result<std::string> px_report_save_range(std::string_view path, std::uint64_t first_row,
                                         std::uint64_t last_row, std::uint64_t first_column,
                                         std::uint64_t last_column) {
    std::string options = " -SAVERANGE";
    for (const std::uint64_t n : {first_row, last_row, first_column, last_column})
        append_number(options, n);
    return with_quoted("*PX:REPORT:SAVE", quote(path), options);
}

}  // namespace zentho::command

namespace zentho {
namespace {

// Each ReportSource value needs an entry here, because report_source_info() dereferences its
// search result without testing for the end.
constexpr std::array<ReportSourceInfo, 2> kReportSources{{
    {.source = ReportSource::Exerciser,
     .name = "exerciser",
     .label = "Exerciser",
     .note_label = "exerciser",
     .commands = "`*PX:REPORT:*`",
     .description = "The Exerciser report, `*PX:REPORT:*`.",
     .row_count = command::kPxRowCount,
     .column_count = command::kPxColumnCount},
    {.source = ReportSource::La,
     .name = "la",
     .label = "Logic Analyzer decode",
     .note_label = "logic analyzer",
     .commands = "`*LA:DECODEREPORT:*`",
     .description = "The Logic Analyzer decode report, `*LA:DECODEREPORT:*`.",
     .row_count = command::kLaRowCount,
     .column_count = command::kLaColumnCount},
}};

}  // namespace

std::span<const ReportSourceInfo> report_sources() {
    return kReportSources;
}

const ReportSourceInfo& report_source_info(ReportSource source) {
    return *std::ranges::find(kReportSources, source, &ReportSourceInfo::source);
}

// The match is exact and case-sensitive: "la" is found, "LA" is not.
std::optional<ReportSource> find_report_source(std::string_view name) {
    const auto it = std::ranges::find(kReportSources, name, &ReportSourceInfo::name);
    if (it == kReportSources.end()) return std::nullopt;
    return it->source;
}

}  // namespace zentho

namespace zentho::command {

// For the decode report the row and column arguments are ignored, so the caller has to pick its
// rows out of the whole export. For the Exerciser report the columns start at 0.
Result<std::string> save_range(ReportSource source, std::string_view path, std::uint64_t first_row,
                               std::uint64_t last_row, std::uint64_t last_column) {
    if (source == ReportSource::La) return la_decodereport_save_all(path);
    return px_report_save_range(path, first_row, last_row, 0, last_column);
}

}  // namespace zentho::command
