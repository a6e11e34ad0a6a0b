// Conversion of core errors into JSON-RPC errors, one case per core variant, and the errors
// the server makes of its own.
#include "mcp/mcp_error.hpp"

#include <chrono>
#include <variant>

#include "core/overload.hpp"

namespace zentho::mcp {
namespace {

// What every converted error carries.
struct Row {
    std::int32_t code;
    // A view that is valid for as long as the program runs, since every case of describe fills it
    // from a string literal.
    std::string_view kind;
    bool retryable;  // for a Timeout: when the operation leaves the application's state alone
};

// Sent as the "reason" of a timeout when the operation changes state, next to a "retryable" of
// false.
constexpr std::string_view kTwiceReason =
    "the application may already have run this command and been slow to answer, so sending it "
    "again could apply it twice; check the current state before deciding";

// Makes an owned copy, needed because std::string has no operator+ for a view before C++26, and
// because the error's data must not point into the core error it came from.
std::string text(std::string_view piece) {
    return std::string(piece);
}

// The code, kind and retry hint of the error, and the members of "data" beyond kind and
// retryable put into `data`.
Row describe(const Error& error, bool changes_state, Json& data) {
    using E = Error;
    // There is no catch-all case, so a new core variant without a lambda here fails to compile
    // rather than getting a vague answer. Cases that capture nothing add no members to `data`.
    return std::visit(
        Overload{
            [](const E::LibraryLoad&) {
                return Row{kInternalError, "library_unavailable", false};
            },
            [](const E::MissingSymbol&) {
                return Row{kInternalError, "library_unavailable", false};
            },
            [](const E::LibraryNotFound&) {
                return Row{kInternalError, "library_unavailable", false};
            },
            [&](const E::ApplicationNotStarted& e) {
                data["server_name"] = text(e.server_name);
                return Row{kInternalError, "application_not_started", false};
            },
            [&](const E::FailedToConnect& e) {
                // The raw status goes along with the kind, so a client can branch on the kind and
                // still log the exact code.
                data["status_code"] = e.status.code();
                return Row{kInternalError, "failed_to_connect", true};
            },
            [&](const E::Busy& e) {
                data["status_code"] = e.status.code();
                return Row{kInternalError, "busy", true};
            },
            [&](const E::PreconditionFailed& e) {
                data["required_page"] = text(e.page);
                // An invalid request and not an internal error: the same call can work once the
                // required page is there, but repeating it unchanged is not advised.
                return Row{kInvalidRequest, "precondition_failed", false};
            },
            [&](const E::PageLimitReached&) {
                data["remedy"] = "call close_capture, then retry";
                return Row{kInvalidRequest, "page_limit_reached", false};
            },
            [&](const E::UnspecifiedFailure&) {
                data["note"] =
                    "the application returned a bare failure; its status code is "
                    "indistinguishable from application-not-started on the wire";
                return Row{kInternalError, "unspecified_failure", false};
            },
            [&](const E::Timeout& e) {
                // Sent as a whole number of milliseconds, any fraction cut off: a wait of 2.5
                // seconds gives 2500.
                data["waited_ms"] =
                    std::chrono::duration_cast<std::chrono::milliseconds>(e.duration).count();
                if (changes_state) data["reason"] = kTwiceReason;
                // Always marked retryable here, even when the operation changes state;
                // to_mcp_error takes the hint back in that case. A caller that used this row
                // directly would miss the correction.
                return Row{kInternalError, "timeout", true};
            },
            [&](const E::Command& e) {
                data["status_code"] = e.status.code();
                return Row{kInternalError, "command_failed", false};
            },
            [&](const E::InteriorNul&) {
                data["reason"] = "interior NUL byte";
                return Row{kInvalidParams, "invalid_parameter", false};
            },
            [&](const E::UnquotableParameter& e) {
                data["reason"] = text(e.reason);
                return Row{kInvalidParams, "invalid_parameter", false};
            },
            [&](const E::MissingFileExtension& e) {
                data["reason"] = text(e.what) + " must name a file with an extension, such as " +
                                 text(e.example);
                return Row{kInvalidParams, "invalid_parameter", false};
            },
            [&](const E::NothingToExport& e) {
                data["reason"] = "the " + text(e.report) +
                                 " report has no rows; capture something, or wait for the "
                                 "analysis to finish, before exporting";
                return Row{kInvalidRequest, "nothing_to_export", false};
            },
            [&](const E::ReportTooLargeToScan& e) {
                // Both numbers are in the text, the rows found and the limit, so the client can
                // judge how much less to capture.
                data["reason"] = "the report holds " + std::to_string(e.rows) +
                                 " rows, more than the " + std::to_string(e.limit) +
                                 " that can be read in one go; capture less, or export it to a "
                                 "file instead";
                return Row{kInvalidParams, "report_too_large_to_scan", false};
            },
            [&](const E::UnknownColumn& e) {
                data["column"] = e.name;
                // The names the report does have go along with the refused one, so a client can
                // correct its call without asking again.
                data["available_columns"] = e.available;
                data["reason"] =
                    "omit the column to search every field; naming one that is not in the "
                    "report is refused rather than widened";
                return Row{kInvalidParams, "unknown_column", false};
            },
            [&](const E::UnexpectedReply& e) {
                data["what"] = text(e.what);
                return Row{kInternalError, "unexpected_reply", false};
            },
            [](const E::NotUtf8&) {
                return Row{kInternalError, "response_not_utf8", false};
            },
            [&](const E::Unsupported& e) {
                data["tool"] = text(e.tool);
                data["reason"] = text(e.reason);
                // Answers with the method-not-found code although the tool exists by name; "tool"
                // and "reason" in the data tell this apart from an unknown method.
                return Row{kMethodNotFound, "unsupported", false};
            },
            [](const E::Cancelled&) {  // never answered
                return Row{kInternalError, "cancelled", false};
            },
            [&](const E::TemporaryFolder& e) {
                // This server's own host failed it, not the application or the call: nothing
                // to retry.
                data["reason"] = e.reason;
                return Row{kInternalError, "temporary_folder_unavailable", false};
            },
            [&](const E::TooManyFilters& e) {
                data["reason"] = "filters holds " + std::to_string(e.count) +
                                 " conditions; a query may have at most " + std::to_string(e.limit);
                return Row{kInvalidParams, "invalid_parameter", false};
            },
            [&](const E::TooManyGroups& e) {
                // Given as numbers besides the text in "reason", so that a program can read them
                // without parsing a sentence.
                data["groups"] = e.groups;
                data["limit_bytes"] = e.limit_bytes;
                data["reason"] =
                    "the summary stopped before its memory grew past the limit; group by other "
                    "or fewer columns, or filter the rows, so that fewer groups are counted";
                return Row{kInvalidParams, "too_many_groups", false};
            },
        },
        error.variant());
}

}  // namespace

Json McpError::to_json() const {
    Json error{{"code", code}, {"message", message}};
    // Without data the member is left out altogether, not sent as null.
    if (data) error["data"] = *data;
    return error;
}

// describe runs first and adds the members special to the variant; kind and retryable are then set
// for every error, so a converted error always has both.
McpError to_mcp_error(const Error& error, bool changes_state) {
    Json data = Json::object();
    const Row row = describe(error, changes_state, data);
    data["kind"] = text(row.kind);
    // Only a timeout depends on `changes_state`. Busy stays true either way; a timeout is true for
    // an operation that leaves the state alone and false for one that changes it, where a second
    // run could apply the command twice.
    data["retryable"] = row.retryable && !(error.is<Error::Timeout>() && changes_state);
    // The row's code and the message are taken from their sources before `data` is moved out, and
    // `data` is not used again.
    return {row.code, error.message(), std::move(data)};
}

McpError parse_error(std::string message) {
    return {kParseError, std::move(message), std::nullopt};
}

McpError invalid_request_error(std::string message, std::optional<Json> data) {
    return {kInvalidRequest, std::move(message), std::move(data)};
}

McpError method_not_found_error(std::string message) {
    return {kMethodNotFound, std::move(message), std::nullopt};
}

McpError invalid_params_error(std::string message, std::optional<Json> data) {
    return {kInvalidParams, std::move(message), std::move(data)};
}

McpError internal_error(std::string message, std::optional<Json> data) {
    return {kInternalError, std::move(message), std::move(data)};
}

McpError session_not_found_error(std::string message) {
    return {kSessionNotFound, std::move(message), std::nullopt};
}

McpError header_mismatch_error(std::string message) {
    return {kHeaderMismatch, std::move(message), std::nullopt};
}

McpError tool_not_found() {
    // An unknown tool is answered with the invalid-params code, not method-not-found, because the
    // method called was valid and the tool's name is one of its parameters. No data goes with it.
    return invalid_params_error("tool not found");
}

McpError invalid_arguments(std::string_view description) {
    return invalid_params_error("failed to deserialize parameters: " + text(description));
}

McpError invalid_parameter(std::string_view parameter, std::string message) {
    // Has the same kind and retryable members as a converted core error, so clients can treat both
    // alike. The message is copied into "reason" here and moved only in the return below; moving
    // it first would leave the reason without its text.
    Json data{{"kind", "invalid_parameter"},
              {"retryable", false},
              {"parameter", parameter},
              {"reason", message}};
    return invalid_params_error(std::move(message), std::move(data));
}

McpError engine_poisoned() {
    return internal_error("the engine lock was poisoned by an earlier panic");
}

McpError task_failed(std::string_view description) {
    return internal_error("the command task failed: " + text(description));
}

McpError invalid_request(std::string_view why) {
    return invalid_request_error("invalid request: " + text(why));
}

McpError engine_busy(std::size_t waiting) {
    // Shares the kind "busy" with the core's own Busy error but carries waiting_calls in place of
    // status_code, so a client must not count on either member being there. With 8 waiting, the
    // text reads "the server is busy: 8 calls are waiting for the application already".
    return internal_error("the server is busy: " + std::to_string(waiting) +
                              " calls are waiting for the application already; try again later",
                          Json{{"kind", "busy"}, {"retryable", true}, {"waiting_calls", waiting}});
}

McpError tasks_busy(std::size_t kept) {
    // Also of kind "busy" and retryable, told apart from a full call queue by running_tasks in
    // place of waiting_calls.
    return internal_error("the server is busy: all " + std::to_string(kept) +
                              " tasks it keeps are still running; try again later",
                          Json{{"kind", "busy"}, {"retryable", true}, {"running_tasks", kept}});
}

McpError unknown_task() {
    // One text for every cause, so the answer does not tell a caller whether the id belongs to
    // somebody else.
    return invalid_params_error(
        "unknown task: no task of this caller has that id (it may have "
        "expired)");
}

McpError task_already_ended(std::string_view status) {
    return invalid_params_error("the task cannot be cancelled: it has ended already (" +
                                text(status) + ")");
}

McpError task_not_supported(std::string_view tool) {
    return invalid_params_error("the tool \"" + text(tool) +
                                "\" does not run as a task; call it without params.task");
}

McpError tasks_extension_missing(std::string_view extension) {
    // For an extension named "x" the data is {"requiredCapabilities": {"extensions": {"x": {}}}}.
    // The doubled braces matter: the outer pair makes an object and the inner one a key with its
    // value; with a single pair, the JSON library would build an array.
    return {kMissingCapability, "Missing required client capability: " + text(extension),
            Json{{"requiredCapabilities", {{"extensions", {{text(extension), Json::object()}}}}}}};
}

std::string compact(const Json& value) {
    // An indent of -1 puts everything on one line, and line feeds inside strings are escaped, so
    // the result fits a transport that sends one message per line. Text beyond ASCII stays as
    // UTF-8. The library's default handler would throw on invalid UTF-8; this one writes U+FFFD in
    // its place.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zentho::mcp
