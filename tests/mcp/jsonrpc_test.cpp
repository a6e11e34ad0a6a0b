// JSON-RPC messages in process: what read_message makes of each line a client may send, and the
// exact bytes of the lines the server writes back.
#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zentho::mcp {
namespace {

using Type = Message::Type;

// A message's params nested `depth` arrays deep, the message itself one level more.
std::string nested_params(std::size_t depth) {
    // The brackets are plain text, so `depth` 2 gives "params":[[]], which is three levels with
    // the message's own object. A depth of 0 would leave "params" without a value, and the line
    // would not be JSON.
    return R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
}

// Each row goes through read_message and is compared field by field with what the server should
// see. The rows cover the two accepted types, a request and a notification; refusals have their
// own test below.
TEST(ReadMessage, ReadsEachLineAsTheClientMeantIt) {
    struct Case {
        std::string name;
        std::string line;
        Type type;
        // This is JSON text and not the id's value, so a string id keeps its quotes: "7" in quotes
        // and a bare 7 are different answers.
        std::string id_text = "null";  // to answer with
        std::string method = {};
        // A JSON null stands for a message that sent no params, as in the first row.
        Json params = nullptr;
    };
    // Rows are filled by position, so a new field in Case belongs at the end with a default, or
    // the rows below shift. The nesting row passes kMaxNesting - 1 because the message's object
    // adds the last level; it sits exactly on the limit.
    const Case cases[] = {
        {"a request", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", Type::Request, "1",
         "tools/list"},
        {"members in any order, white space around",
         " \t{\"method\":\"m\", \"params\":{\"x\":[1,2]}, \"id\":2, \"jsonrpc\":\"2.0\"}\r ",
         Type::Request, "2", "m", Json{{"x", {1, 2}}}},
        {"params of any type: the method judges them",
         R"({"jsonrpc":"2.0","id":3,"method":"m","params":[true]})", Type::Request, "3", "m",
         Json::array({true})},
        {"a notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
         Type::Notification, "null", "notifications/initialized"},
        {"nesting at the limit", nested_params(kMaxNesting - 1), Type::Request, "1", "m",
         Json::parse(std::string(kMaxNesting - 1, '[') + std::string(kMaxNesting - 1, ']'))},
        // Ids, kept as the client wrote them so that the answer carries the same text.
        {"a string id", R"({"jsonrpc":"2.0","id":"a\"b","method":"m"})", Type::Request, R"("a\"b")",
         "m"},
        {"an empty string id", R"({"jsonrpc":"2.0","id":"","method":"m"})", Type::Request, R"("")",
         "m"},
        {"a string of digits stays a string", R"({"jsonrpc":"2.0","id":"7","method":"m"})",
         Type::Request, R"("7")", "m"},
        {"a negative id", R"({"jsonrpc":"2.0","id":-7,"method":"m"})", Type::Request, "-7", "m"},
        {"a fraction as written", R"({"jsonrpc":"2.0","id":1.50,"method":"m"})", Type::Request,
         "1.50", "m"},
        {"an exponent as written", R"({"jsonrpc":"2.0","id":1E3,"method":"m"})", Type::Request,
         "1E3", "m"},
        {"the largest unsigned 64-bit id",
         R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"m"})", Type::Request,
         "18446744073709551615", "m"},
        {"an integer past 64 bits, digit for digit",
         R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"m"})", Type::Request,
         "123456789012345678901234567890", "m"},
        {"an id's text is the top-level id's, not a nested one's",
         R"({"jsonrpc":"2.0","id":1.5,"method":"m","params":{"id":2.5,"x":[3.5]}})", Type::Request,
         "1.5", "m", Json{{"id", 2.5}, {"x", {3.5}}}},
        {"the last of two ids, as the parser keeps it",
         R"({"id":1.5,"jsonrpc":"2.0","method":"m","id":4})", Type::Request, "4", "m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Message m = read_message(c.line);
        // A wrong type ends the whole test here, since the fields below mean little for a message
        // of another type. The error text is printed because a refusal comes back inside the
        // message.
        ASSERT_EQ(m.type, c.type) << m.error.message;
        EXPECT_EQ(m.id_text, c.id_text);
        EXPECT_EQ(m.method, c.method);
        EXPECT_EQ(m.params, c.params);
        // The parsed id is null for a notification and for nothing else here; id_text alone could
        // not show that its "null" means no id was sent.
        EXPECT_EQ(m.id.is_null(), c.type == Type::Notification);
    }
}

// Two codes split the refusals: kParseError when the line cannot be read as JSON, kInvalidRequest
// when it is JSON of the wrong shape.
TEST(ReadMessage, RefusesWhatIsNotOneJsonRpcMessage) {
    struct Case {
        std::string name;
        std::string line;
        std::int32_t code;
        std::string says;              // a part of the error's message
        // The id survives when the line parsed and the id is a string or a number, so a wrong
        // version with id 5 is still answered to 5. It stays null when parsing failed, when the id
        // itself is of a bad type, and for responses, even though those rows carry id 1.
        std::string id_text = "null";  // the refusal is answered with the id when it can be
        Type type = Type::Invalid;
    };
    // The NUL row is joined from pieces because a std::string made from one literal would end at
    // the NUL. The nesting row passes kMaxNesting, one level more than the deepest row accepted
    // above.
    const Case cases[] = {
        // Not JSON.
        {"nothing", "", kParseError, "parse error"},
        {"a cut object", R"({"jsonrpc":"2.0","id":1)", kParseError, "parse error"},
        {"text after the message", R"({"jsonrpc":"2.0","id":1,"method":"m"} x)", kParseError,
         "parse error"},
        {"a NUL byte", std::string(R"({"jsonrpc":"2.0","id":1,"method":"m)") + '\0' + "\"}",
         kParseError, "NUL byte"},
        {"a byte-order mark", "\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}",
         kParseError, "byte-order mark"},
        {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xFF\"}", kParseError,
         "not valid UTF-8"},
        {"a number beyond a double", R"({"jsonrpc":"2.0","id":1e999,"method":"m"})", kParseError,
         "parse error"},
        {"nesting past the limit", nested_params(kMaxNesting), kParseError,
         "deeper than " + std::to_string(kMaxNesting) + " levels"},
        // JSON, but not a message.
        {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", kInvalidRequest,
         "batches are not supported"},
        {"an empty batch", "[]", kInvalidRequest, "batches are not supported"},
        {"a string", R"("tools/list")", kInvalidRequest, "a message is a JSON object"},
        {"null", "null", kInvalidRequest, "a message is a JSON object"},
        {"another version", R"({"jsonrpc":"1.0","id":5,"method":"m"})", kInvalidRequest,
         R"("jsonrpc" must be "2.0")", "5"},
        {"the version as a number", R"({"jsonrpc":2.0,"id":"v","method":"m"})", kInvalidRequest,
         R"("jsonrpc" must be "2.0")", R"("v")"},
        {"no version", R"({"id":6,"method":"m"})", kInvalidRequest, R"("jsonrpc" must be "2.0")",
         "6"},
        {"no method", R"({"jsonrpc":"2.0","id":7})", kInvalidRequest, "needs a \"method\"", "7"},
        {"a method that is not a string", R"({"jsonrpc":"2.0","id":8,"method":5})", kInvalidRequest,
         R"("method" must be a string)", "8"},
        {"a null id", R"({"jsonrpc":"2.0","id":null,"method":"m"})", kInvalidRequest,
         R"("id" must be a string or a number)"},
        {"a boolean id", R"({"jsonrpc":"2.0","id":true,"method":"m"})", kInvalidRequest,
         R"("id" must be a string or a number)"},
        {"an object id", R"({"jsonrpc":"2.0","id":{"n":1},"method":"m"})", kInvalidRequest,
         R"("id" must be a string or a number)"},
        // This server sends no requests, so any response is unexpected; it is not answered.
        {"a result", R"({"jsonrpc":"2.0","id":1,"result":{}})", kInvalidRequest,
         "takes no responses", "null", Type::Response},
        {"an error", R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x"}})",
         kInvalidRequest, "takes no responses", "null", Type::Response},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Message m = read_message(c.line);
        // These checks do not stop the test, so one run reports every field and row that differs.
        EXPECT_EQ(m.type, c.type);
        EXPECT_EQ(m.error.code, c.code);
        EXPECT_NE(m.error.message.find(c.says), std::string::npos) << m.error.message;
        // The prefix is checked apart from `says`, as some rows look for a later part of the
        // message, such as "NUL byte".
        if (c.code == kParseError) {
            EXPECT_TRUE(m.error.message.starts_with("parse error"));
        }
        EXPECT_EQ(m.id_text, c.id_text);
        // A refused message gives no method, even where the line had a usable one, as in the row
        // with version 1.0. A caller cannot run it by mistake.
        EXPECT_TRUE(m.method.empty());
    }

    // Only the limit is passed in, not the line, so there is no id to recover and the answer
    // carries null.
    const Message oversized = oversized_message(1024);
    EXPECT_EQ(oversized.type, Type::Invalid);
    EXPECT_EQ(oversized.error.code, kParseError);
    EXPECT_EQ(oversized.error.message,
              "parse error: the line is longer than the limit of 1024 bytes");
    EXPECT_EQ(oversized.id_text, "null");
}

// The answer to a request carries its id exactly as the request wrote it: numbers stay numbers,
// strings stay strings.
TEST(AnswerLines, EchoTheIdAsSent) {
    const std::pair<std::string, std::string> ids[] = {
        {"1", "1"},
        {R"("1")", R"("1")"},
        {"1.50", "1.50"},
        {"1E3", "1E3"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {R"("a\"b")", R"("a\"b")"},
        // Escapes are read, then written the one way compact JSON writes them.
        {R"("\u00e9\/")", "\"\xC3\xA9/\""},
    };
    for (const auto& [sent, echoed] : ids) {
        SCOPED_TRACE(sent);
        const Message m = read_message(R"({"jsonrpc":"2.0","method":"m","id":)" + sent + "}");
        ASSERT_EQ(m.type, Type::Request) << m.error.message;
        // The id has to travel as text: written from a parsed double, 1.50 would come back as 1.5
        // and the 30-digit id would lose digits. The expected bytes also fix the order of the
        // keys, which is alphabetical.
        EXPECT_EQ(result_line(m.id_text, Json::object()),
                  R"({"id":)" + echoed + R"(,"jsonrpc":"2.0","result":{}})");
        EXPECT_EQ(
            error_line(m.id_text, method_not_found_error("no")),
            R"({"error":{"code":-32601,"message":"no"},"id":)" + echoed + R"(,"jsonrpc":"2.0"})");
    }
}

TEST(AnswerLines, WriteCompactJsonWithEverythingEscaped) {
    struct Case {
        std::string name;
        // The line is built while the table is filled, before the loop starts, so an exception
        // from a builder would end the test without naming its row.
        std::string line;
        std::string bytes;
    };
    // One value for each way a number is written: 100.0 keeps its fraction to stay apart from an
    // integer, 1e300 gains a plus sign, and the unsigned value is too large for a signed 64-bit
    // integer.
    const Json numbers{{"int", -5},      {"unsigned", 18446744073709551615u},
                       {"whole", 100.0}, {"fraction", 45.5},
                       {"tenth", 0.1},   {"large", 1e300},
                       {"text", "45"}};
    // Results given as Json come out with sorted keys, so b, a becomes a, b, while the result
    // given as text keeps z before a. The stray byte FF becomes EF BF BD, the UTF-8 form of
    // U+FFFD, so the line stays valid UTF-8.
    const Case cases[] = {
        {"a result", result_line("1", {{"b", 1}, {"a", "x"}}),
         R"({"id":1,"jsonrpc":"2.0","result":{"a":"x","b":1}})"},
        {"numbers and a string of digits", result_line(R"("n")", numbers),
         R"({"id":"n","jsonrpc":"2.0","result":{"fraction":45.5,"int":-5,"large":1e+300,)"
         R"("tenth":0.1,"text":"45","unsigned":18446744073709551615,"whole":100.0}})"},
        {"quotes, line feeds and control bytes escaped; UTF-8 kept; bad bytes replaced",
         result_line("2", Json("q\"\\\n\t\x01\x1B \xC3\xA9 \xFF")),
         "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":\"q\\\"\\\\\\n\\t\\u0001\\u001b \xC3\xA9 "
         "\xEF\xBF\xBD\"}"},
        {"a result already written, taken as it is", result_line_of_text("3", R"({"z":1,"a":2})"),
         R"({"id":3,"jsonrpc":"2.0","result":{"z":1,"a":2}})"},
        {"an error with data",
         error_line("4", invalid_params_error("bad \"x\"\n", Json{{"kind", "k"}})),
         R"({"error":{"code":-32602,"data":{"kind":"k"},"message":"bad \"x\"\n"},"id":4,)"
         R"("jsonrpc":"2.0"})"},
        {"an error to a message without an id", error_line("null", parse_error("parse error")),
         R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"a notification",
         notification_line("notifications/progress", {{"progressToken", "t"}, {"progress", 1.5}}),
         R"({"jsonrpc":"2.0","method":"notifications/progress",)"
         R"("params":{"progress":1.5,"progressToken":"t"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.line, c.bytes);
        // A raw line feed would cut one message into two for a client that reads by line. The
        // check also shows that the builders return the line without a terminator.
        EXPECT_EQ(c.line.find('\n'), std::string::npos) << "a line holds no line feed";
    }
}

}  // namespace
}  // namespace zentho::mcp
