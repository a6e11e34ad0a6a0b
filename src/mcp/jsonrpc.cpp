// Reading JSON-RPC lines with a bounded nesting depth and numbers kept in range, and writing
// answers with the client's own id text.
#include "mcp/jsonrpc.hpp"

#include <vector>

#include "core/text.hpp"

namespace zentho::mcp {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The id and id_text defaults go together: a message whose id could not be read or used is
// answered with a JSON null. A caller that passes one must pass the other.
Message invalid(std::int32_t code, std::string message, Json id = nullptr,
                std::string id_text = "null") {
    Message m;
    m.id = std::move(id);
    m.id_text = std::move(id_text);
    m.error = {code, std::move(message), std::nullopt};
    return m;
}

Message refused(std::string_view why, Json id = nullptr, std::string id_text = "null") {
    McpError error = invalid_request(why);
    return invalid(error.code, std::move(error.message), std::move(id), std::move(id_text));
}

// Null, booleans, arrays and objects are no ids, so an "id" that is present can still be unusable;
// read_message treats that differently from an absent one.
bool usable_id(const Json& id) {
    return id.is_string() || id.is_number();
}

// nlohmann's message without its "[json.exception.parse_error.101] " prefix, and always
// starting with "parse error".
std::string parse_message(std::string_view what) {
    if (const auto end = what.find("] "); what.starts_with("[") && end != std::string_view::npos)
        what.remove_prefix(end + 2);
    if (what.starts_with("parse error")) return std::string(what);
    return "parse error: " + std::string(what);
}

// Builds the document from the parser's events. Refuses nesting beyond kMaxNesting as soon as
// it is reached, turns every parser complaint (a number beyond a double's range included) into
// a failed parse, and keeps the text of a top-level "id" that is not a plain integer.
class Builder {
  public:
    Json root;
    std::string error;
    std::optional<std::string> float_id_text;

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(Json::number_integer_t value) { return put(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
    bool number_float(Json::number_float_t value, const std::string& text) {
        // Both the double and its source text are kept, since an id sent as 1e2 would be written
        // back differently from its parsed value. A float deeper inside an "id" container is not
        // recorded, as the stack is then deeper than one.
        if (at_top_id()) float_id_text = text;
        return put(value);
    }
    bool string(std::string& value) { return put(std::move(value)); }
    bool binary(Json::binary_t& value) { return put(std::move(value)); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name) {
        if (stack_.size() == 1) {
            top_key_is_id_ = name == "id";
            // With a duplicate key the last value wins, so in {"id":1.5,"id":2} the text 1.5 must
            // be dropped, or the answer would carry it instead of 2.
            if (top_key_is_id_) float_id_text.reset();
        }
        // Creates the member, or finds it again for a duplicate key, and the value event that
        // follows fills it through slot_.
        slot_ = &(*stack_.back())[name];
        return true;
    }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        error = parse_message(e.what());
        return false;
    }

  private:
    bool at_top_id() const { return stack_.size() == 1 && top_key_is_id_; }

    // Stores a value at the current position and returns where it now lives, so open can push that
    // address. The addresses in stack_ stay valid because only the innermost open container grows;
    // its ancestors do not change until it is closed.
    template <typename V>
    Json* place(V&& value) {
        if (stack_.empty()) {
            root = Json(std::forward<V>(value));
            return &root;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(Json(std::forward<V>(value)));
            return &parent.back();
        }
        *slot_ = Json(std::forward<V>(value));
        return slot_;
    }
    template <typename V>
    bool put(V&& value) {
        place(std::forward<V>(value));
        return true;
    }
    bool open(Json container) {
        // Checked before the container is placed, so exactly kMaxNesting levels are accepted and
        // the next one fails. Returning false ends the parse without a parse_error event, so the
        // error text has to be set here.
        if (stack_.size() >= kMaxNesting) {
            error = "parse error: the message nests arrays and objects deeper than " +
                    std::to_string(kMaxNesting) + " levels";
            return false;
        }
        stack_.push_back(place(std::move(container)));
        return true;
    }
    // slot_ may still point into the closed container, which is harmless: inside an object, a key
    // event sets it again before the next value.
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<Json*> stack_;
    Json* slot_ = nullptr;
    bool top_key_is_id_ = false;
};

}  // namespace

Message oversized_message(std::size_t limit) {
    return invalid(kParseError, "parse error: the line is longer than the limit of " +
                                    std::to_string(limit) + " bytes");
}

Message read_message(std::string_view text) {
    // NUL and the byte-order mark are both valid UTF-8, so check_utf8 would not report them; they
    // need their own tests ahead of it.
    if (text.find('\0') != std::string_view::npos)
        return invalid(kParseError, "parse error: the line holds a NUL byte");
    if (text.starts_with(kByteOrderMark))
        return invalid(kParseError, "parse error: the line starts with a byte-order mark");
    if (const auto bad = check_utf8(text))
        return invalid(kParseError,
                       "parse error: the line is not valid UTF-8: " + bad->description());
    Builder builder;
    if (!Json::sax_parse(text.begin(), text.end(), &builder))
        return invalid(kParseError, std::move(builder.error));
    Json& json = builder.root;

    if (json.is_array()) return refused("batches are not supported; send one message per line");
    if (!json.is_object()) return refused("a message is a JSON object");

    // The id is taken before the other members are checked, so that later refusals can still carry
    // it to the client.
    const auto id = json.find("id");
    Json usable = nullptr;
    std::string id_text = "null";
    if (id != json.end() && usable_id(*id)) {
        // Copied, not moved, because the id iterator is looked at again below.
        usable = *id;
        id_text = builder.float_id_text ? *builder.float_id_text : compact(*id);
    }
    const auto version = json.find("jsonrpc");
    // The comparison includes the type, so the number 2.0 is refused as well as a missing member.
    if (version == json.end() || *version != "2.0")
        return refused("\"jsonrpc\" must be \"2.0\"", usable, id_text);

    const auto method = json.find("method");
    if (method == json.end()) {
        // A response is still refused, but marked with its own type so that the caller can tell it
        // from a faulty request. Without an "id" it falls through to the missing method refusal.
        if (id != json.end() && (json.contains("result") || json.contains("error"))) {
            Message m = refused("this server sends no requests, so it takes no responses");
            m.type = Message::Type::Response;
            return m;
        }
        return refused("a request needs a \"method\"", usable, id_text);
    }
    if (!method->is_string()) return refused("\"method\" must be a string", usable, id_text);
    // An "id" of null or true is an error, not a notification; only leaving the member out makes
    // one.
    if (id != json.end() && !usable_id(*id)) return refused("\"id\" must be a string or a number");

    Message m;
    m.type = id == json.end() ? Message::Type::Notification : Message::Type::Request;
    m.id = std::move(usable);
    m.id_text = std::move(id_text);
    m.method = method->get<std::string>();
    if (const auto params = json.find("params"); params != json.end())
        m.params = std::move(*params);
    return m;
}

// Both arguments are spliced in unescaped, so they must already be valid JSON, a string id with
// its quotes. With 7 and {} the line is {"id":7,"jsonrpc":"2.0","result":{}}, without a newline at
// the end.
std::string result_line_of_text(std::string_view id_text, std::string_view result_json) {
    std::string line = R"({"id":)";
    line += id_text;
    line += R"(,"jsonrpc":"2.0","result":)";
    line += result_json;
    line += '}';
    return line;
}

std::string result_line(std::string_view id_text, const Json& result) {
    return result_line_of_text(id_text, compact(result));
}

std::string error_line(std::string_view id_text, const McpError& error) {
    std::string line = R"({"error":)";
    line += compact(error.to_json());
    line += R"(,"id":)";
    line += id_text;
    line += R"(,"jsonrpc":"2.0"})";
    return line;
}

std::string notification_line(std::string_view method, const Json& params) {
    return compact({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

// The JSON form keeps the string "1" and the number 1 apart, because the string retains its
// quotes.
std::string id_key(const Json& id) {
    return compact(id);
}

}  // namespace zentho::mcp
