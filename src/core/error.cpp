// Messages of the core library's errors: every text lives here.
#include "core/error.hpp"

#include <array>

#include "core/overload.hpp"
#include "core/text.hpp"

namespace zentho {
namespace {

// The pieces are views, so temporaries among them have to live until the call returns, as those
// written inside the braces do.
std::string cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (auto piece : pieces) out += piece;
    return out;
}

}  // namespace

// With error_len set, the text gives the length of the bad sequence: length 1 at index 3 reads
// "invalid utf-8 sequence of 1 bytes from index 3". Without it, the sequence is reported as
// incomplete.
std::string Utf8Failure::description() const {
    if (error_len)
        return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
               std::to_string(valid_up_to);
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

// Prints the duration in the largest unit that it fills at least once, exactly and without
// trailing zeros: 1'500'000 ns becomes "1.5ms" and 2'000'000'000 ns becomes "2s".
std::string format_duration(std::chrono::nanoseconds duration) {
    struct Unit {
        std::int64_t nanos;
        int digits;
        std::string_view suffix;
    };
    // Largest unit first, since the loop takes the first that fits. The digits field is the number
    // of zeros in nanos, which is the width of a full fraction in that unit.
    static constexpr std::array<Unit, 4> kUnits{{
        {1'000'000'000, 9, "s"},
        {1'000'000, 6, "ms"},
        {1'000, 3, "\u00b5s"},
        {1, 0, "ns"},
    }};
    // Durations here are never negative; treat one as zero rather than print nonsense.
    const std::int64_t count = duration.count() < 0 ? 0 : duration.count();
    // Zero fills no unit, so the loop leaves this choice standing and the result is "0ns".
    const Unit* unit = &kUnits.back();
    for (const auto& u : kUnits) {
        if (count >= u.nanos) {
            unit = &u;
            break;
        }
    }
    std::string out = std::to_string(count / unit->nanos);
    // For nanoseconds the remainder is always zero, so no fraction is written.
    if (std::int64_t rest = count % unit->nanos; rest != 0) {
        std::string fraction = std::to_string(rest);
        // The leading zeros restore the place value that to_string drops. For 1'050'000 ns the
        // rest is 50000, padded to "050000" and then trimmed to "05", giving "1.05ms"; without the
        // padding it would read "1.5ms".
        fraction.insert(0, static_cast<std::size_t>(unit->digits) - fraction.size(), '0');
        // The rest is not zero here, so a non-zero digit is always found and the fraction never
        // becomes empty.
        fraction.erase(fraction.find_last_not_of('0') + 1);
        out += '.';
        out += fraction;
    }
    out += unit->suffix;
    return out;
}

// Picks the text by the type of error held. std::visit needs the same return type from every
// lambda, which is why bare literals are wrapped in std::string. An alternative that no lambda
// accepts does not compile, so a new error needs its text here.
std::string Error::message() const {
    return std::visit(
        Overload{
            [](const LibraryLoad& e) {
                // Only the failed call is named here; the system's own message is left to
                // causes().
                return cat({"could not load the Zentho client library from ", e.path, ": ",
                            e.source.call});
            },
            [](const MissingSymbol& e) {
                return cat(
                    {"the Zentho client library at ", e.path, " does not export ", e.symbol});
            },
            [](const LibraryNotFound&) {
                return std::string(
                    "no Zentho client library found; pass --library or set ZENTHO_LIBRARY");
            },
            [](const ApplicationNotStarted& e) {
                return cat({"the application is not running (no ", e.server_name, " server)"});
            },
            [](const FailedToConnect& e) {
                return "could not connect to the running application: " + e.status.to_string();
            },
            [](const Busy&) { return std::string("the application is busy; retry the command"); },
            [](const PreconditionFailed& e) {
                return cat({"command needs the ", e.page, " page to be open first"});
            },
            [](const PageLimitReached&) {
                return std::string(
                    "the application is holding its maximum number of pages; close one first");
            },
            [](const UnspecifiedFailure&) {
                return std::string("the application refused the command without giving a reason");
            },
            [](const Timeout& e) {
                return "command did not finish within " + format_duration(e.duration);
            },
            [](const Command& e) { return "command failed: " + e.status.to_string(); },
            [](const InteriorNul&) {
                return std::string("command contains an interior NUL byte and cannot be sent");
            },
            [](const UnquotableParameter& e) {
                return cat({"parameter cannot be expressed in a command: ", e.reason});
            },
            [](const MissingFileExtension& e) {
                return cat({e.what, " must name a file with an extension, such as ", e.example});
            },
            [](const NothingToExport& e) {
                return cat(
                    {"the ", e.report, " report has no rows, so there is nothing to export"});
            },
            [](const ReportTooLargeToScan& e) {
                return "the report holds " + std::to_string(e.rows) + " rows, more than the " +
                       std::to_string(e.limit) + " that can be read in one go; narrow the capture";
            },
            [](const UnknownColumn& e) {
                return cat({"no column named ", e.name, "; the report has "}) +
                       join(e.available, ", ");
            },
            [](const UnexpectedReply& e) {
                return cat({"could not make sense of ", e.what});
            },
            [](const NotUtf8& e) {
                return "the response is not valid UTF-8: " + e.failure.description();
            },
            [](const Unsupported& e) {
                return cat({e.tool, " is not available over Zentho: ", e.reason});
            },
            [](const Cancelled&) { return std::string("the operation was cancelled"); },
            [](const TemporaryFolder& e) {
                return "no folder for temporary exports can be used: " + e.reason;
            },
            [](const TooManyFilters& e) {
                return "the query has " + std::to_string(e.count) + " filters, more than the " +
                       std::to_string(e.limit) + " one query may have";
            },
            [](const TooManyGroups& e) {
                // The shift turns bytes into whole MiB, rounding down: 67'108'864 bytes print as
                // 64.
                return "the rows fall into more than " + std::to_string(e.groups) +
                       " groups, more than fit in the " + std::to_string(e.limit_bytes >> 20) +
                       " MiB a summary may use; group by other or fewer columns";
            },
        },
        variant_);
}

// Lists the underlying failures from the outermost inwards: for a library that did not load, the
// call and then the system's message. Errors with nothing beneath them give an empty list.
std::vector<std::string> Error::causes() const {
    if (const auto* load = as<LibraryLoad>()) return {load->source.call, load->source.os_message};
    if (const auto* utf8 = as<NotUtf8>()) return {utf8->failure.description()};
    return {};
}

}  // namespace zentho
