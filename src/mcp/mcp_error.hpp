// McpError: a JSON-RPC error as the server sends it, and to_mcp_error, which turns every core
// Error into one with a machine-readable kind and retry hint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace zentho::mcp {

using Json = nlohmann::json;

// JSON-RPC 2.0 error codes.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
// MCP's own codes for the HTTP transport's refusals.
inline constexpr std::int32_t kSessionNotFound = -32001;
inline constexpr std::int32_t kHeaderMismatch = -32020;
inline constexpr std::int32_t kMissingCapability = -32021;

struct McpError {
    std::int32_t code;
    std::string message;
    std::optional<Json> data;  // always present for a converted core Error

    // The "error" member of a response: code, message and data when present.
    Json to_json() const;

    friend bool operator==(const McpError&, const McpError&) = default;
};

// An error of each code, built in one place (as absl::InvalidArgumentError is): the message as
// sent, and the data when there is any.
McpError parse_error(std::string message);
McpError invalid_request_error(std::string message, std::optional<Json> data = std::nullopt);
McpError method_not_found_error(std::string message);
McpError invalid_params_error(std::string message, std::optional<Json> data = std::nullopt);
McpError internal_error(std::string message, std::optional<Json> data = std::nullopt);
McpError session_not_found_error(std::string message);
McpError header_mismatch_error(std::string message);

// The error answer for a failed core operation. `changes_state` is true when the operation
// changes the application's state; it decides only whether a Timeout may be retried.
McpError to_mcp_error(const Error& error, bool changes_state);

// The answers a tool call can get that do not come from a core Error.
McpError tool_not_found();
McpError invalid_arguments(std::string_view description);
// Arguments that fit the parameters but that the tool does not take: `message` says what it
// takes, and the data names the parameter, as a core error's would.
McpError invalid_parameter(std::string_view parameter, std::string message);
McpError engine_poisoned();
McpError task_failed(std::string_view description);
McpError invalid_request(std::string_view why);
// Too many calls wait for the engine already; the call may be sent again later.
McpError engine_busy(std::size_t waiting);
// Every task the server keeps is still running; a new one may be asked for later.
McpError tasks_busy(std::size_t kept);
// A task id this caller has no task under: never made, another caller's, or expired.
McpError unknown_task();
// A cancel of a task that has ended already, in the state it ended in.
McpError task_already_ended(std::string_view status);
// A tool called as a task that does not run as one.
McpError task_not_supported(std::string_view tool);
// A task method from a stateless client that did not declare the tasks extension.
McpError tasks_extension_missing(std::string_view extension);

// Compact JSON, with invalid UTF-8 replaced rather than thrown at.
std::string compact(const Json& value);

}  // namespace zentho::mcp
