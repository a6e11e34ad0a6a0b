// JSON-RPC 2.0 messages, one JSON text per line: reading a line into a Message, whatever the
// client sent, and writing the lines the server sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mcp/mcp_error.hpp"

namespace zentho::mcp {

// Deepest nesting of arrays and objects taken in one message. Deeper input is refused while it
// is read, long before copying or writing it recursively could exhaust a thread's stack (1 MB
// on Windows).
inline constexpr std::size_t kMaxNesting = 256;

// One line read as a JSON-RPC message.
struct Message {
    enum class Type { Request, Notification, Response, Invalid };
    Type type = Type::Invalid;
    Json id;  // of a request; for an invalid message, the id to answer with (maybe null)
    // The id as the client wrote it, to answer with: a number beyond what a double holds
    // exactly comes back digit for digit.
    std::string id_text = "null";
    std::string method;
    Json params;                                        // null when absent
    McpError error{kInvalidRequest, "", std::nullopt};  // why it is invalid
};

// Reads one message (a line without its line feed, or a request body). Never throws for
// anything the client sent.
Message read_message(std::string_view text);
// A line longer than `limit` bytes, which the reader skipped: a parse error.
Message oversized_message(std::size_t limit);

// Lines the server sends (without the line feed).
std::string result_line(std::string_view id_text, const Json& result);
// The same for a result already written as compact JSON.
std::string result_line_of_text(std::string_view id_text, std::string_view result_json);
std::string error_line(std::string_view id_text, const McpError& error);
std::string notification_line(std::string_view method, const Json& params);

// The same text for two ids a client means to be the same (a request's id and a cancelled
// notification's requestId).
std::string id_key(const Json& id);

}  // namespace zentho::mcp
