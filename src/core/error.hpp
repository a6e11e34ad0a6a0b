// The core library's one error type, and the failures it can carry as causes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/status.hpp"

namespace zentho {

// Why the platform's loader could not open a library file.
struct LoaderFailure {
    std::string call;        // one line naming the failed system call, e.g. "dlopen failed"
    std::string os_message;  // the operating system's own message; the cause of `call`
};

// Where and how a byte sequence stopped being valid UTF-8.
struct Utf8Failure {
    std::size_t valid_up_to = 0;           // index of the first bad byte sequence
    std::optional<std::size_t> error_len;  // its length; absent when the input ends inside it

    // "invalid utf-8 sequence of {n} bytes from index {i}" or
    // "incomplete utf-8 byte sequence from index {i}".
    std::string description() const;
};

// A duration in the largest unit of s, ms, µs, ns in which it is at least 1: 1.5s, 250ms, 0ns.
std::string format_duration(std::chrono::nanoseconds duration);

class Error {
  public:
    struct LibraryLoad {
        std::string path;
        LoaderFailure source;
    };
    struct MissingSymbol {
        std::string path;
        std::string_view symbol;
    };
    struct LibraryNotFound {};
    struct ApplicationNotStarted {
        std::string_view server_name;
    };
    struct FailedToConnect {
        Status status;
    };
    struct Busy {
        Status status;
    };
    struct PreconditionFailed {
        std::string_view page;
    };
    struct PageLimitReached {};
    struct UnspecifiedFailure {};
    struct Timeout {
        std::chrono::nanoseconds duration;
    };
    struct Command {
        Status status;
        // The library refused the write itself, so the application never saw the command.
        bool unsent = false;
    };
    struct InteriorNul {};
    struct UnquotableParameter {
        std::string_view reason;
    };
    struct MissingFileExtension {
        std::string_view what;
        std::string_view example;
    };
    struct NothingToExport {
        std::string_view report;
    };
    struct ReportTooLargeToScan {
        std::uint64_t rows;
        std::uint64_t limit;
    };
    struct UnknownColumn {
        std::string name;
        std::vector<std::string> available;
    };
    struct UnexpectedReply {
        std::string what;  // owned: it may name a file
    };
    struct NotUtf8 {
        std::string bytes;
        Utf8Failure failure;
    };
    struct Unsupported {
        std::string_view tool;
        std::string reason;  // owned: it may name a folder
    };
    // The caller asked a wait to stop (WaitControl::stop_requested) before it ended.
    struct Cancelled {};
    // No folder for temporary exports could be made or used on this host.
    struct TemporaryFolder {
        std::string reason;  // names the folder and what the system said about it
    };
    // A query with more filters than one query may carry.
    struct TooManyFilters {
        std::size_t count;
        std::size_t limit;
    };
    // A summary whose rows fall into more groups than fit in the memory a summary may use.
    struct TooManyGroups {
        std::uint64_t groups;       // counted when the next one did not fit
        std::uint64_t limit_bytes;  // the memory the groups may use
    };

    // The variants, in their fixed order; `index()` numbers them from 0.
    using Variant =
        std::variant<LibraryLoad, MissingSymbol, LibraryNotFound, ApplicationNotStarted,
                     FailedToConnect, Busy, PreconditionFailed, PageLimitReached,
                     UnspecifiedFailure, Timeout, Command, InteriorNul, UnquotableParameter,
                     MissingFileExtension, NothingToExport, ReportTooLargeToScan, UnknownColumn,
                     UnexpectedReply, NotUtf8, Unsupported, Cancelled, TemporaryFolder,
                     TooManyFilters, TooManyGroups>;

    template <typename V>
    requires std::is_constructible_v<Variant, V&&> Error(V&& variant)
        : variant_(std::forward<V>(variant)) {}

    const Variant& variant() const { return variant_; }
    std::size_t index() const { return variant_.index(); }

    template <typename V>
    const V* as() const {
        return std::get_if<V>(&variant_);
    }
    template <typename V>
    bool is() const {
        return std::holds_alternative<V>(variant_);
    }

    // One line, lower case at the start, no final punctuation.
    std::string message() const;

    // The chain of underlying errors, outermost first; empty for all but LibraryLoad and NotUtf8.
    std::vector<std::string> causes() const;

  private:
    Variant variant_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function whose result is a `Result`.
inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

}  // namespace zentho
