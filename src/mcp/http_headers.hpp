// Header values of MCP over HTTP as the transport reads them, before anything else of a request:
// lists of media types (Accept, Content-Type) and the base64 form of text that is not ASCII.
// Pure functions of their text, so any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zentho::mcp {

// Whether a header listing media types names this one: an item equal to it but for the case of
// ASCII letters, its parameters (after ';') and white space around it left out.
bool names_media_type(std::string_view list, std::string_view type);

// Decodes a header value in the `=?base64?…?=` form MCP uses for text that is not plain ASCII;
// other values come back as they are, and a malformed encoding as nothing.
std::optional<std::string> decode_header_value(std::string_view value);

}  // namespace zentho::mcp
