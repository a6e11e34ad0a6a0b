// The plain field types of the tools' schemas.
#include "mcp/schema.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

namespace zentho::mcp::schema {
namespace {

// The value as a reader's message shows it: its type and, for scalars, the value itself.
std::string describe(const Json& value) {
    // The default branch also takes the library's binary and discarded kinds, so every value gets
    // some description. Lists and objects are named without their contents, which keeps a message
    // short however large the argument is.
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean `" + value.dump() + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case Json::value_t::string:
            // The replace handler matters because dump throws by default on text that is not valid
            // UTF-8, and describing a bad value must not itself fail. dump also supplies the
            // quotes and escapes.
            return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array:
            return "a list";
        default:
            return "an object";
    }
}

// A whole number from 0 to `max`; a float is taken when it is whole, as JSON Schema's
// "integer" allows 1.0.
Read<std::uint64_t> read_unsigned(const Json& value, const std::string& path, std::uint64_t max,
                                  std::string_view expected) {
    // The JSON parser stores whole numbers without a minus sign as unsigned, so parsed input from
    // 0 up is caught here. A negative integer passes both tests by and ends as an invalid value
    // below. A Json built in code from a signed int counts as signed even when positive, and is
    // refused too.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max)
        return value.get<std::uint64_t>();
    if (value.is_number_float()) {
        // The range is tested before the cast because converting a double outside the target's
        // range is undefined behaviour. With a max of 4294967295, 7.0 gives 7, 7.5 fails the floor
        // test, and 4294967296.0 passes the 2^64 bound but fails the comparison with max.
        const double number = value.get<double>();
        // 2^64 is exactly representable, and the first double past the range.
        if (number >= 0 && std::floor(number) == number && number < 18446744073709551616.0 &&
            static_cast<std::uint64_t>(number) <= max)
            return static_cast<std::uint64_t>(number);
    }
    // A number that gets this far has the right type but a wrong value (negative, fractional or
    // too large), so it is reported differently from a string or list. For -1 the message starts
    // "invalid value: integer `-1`, expected".
    if (value.is_number())
        return std::unexpected("invalid value: " + describe(value) + ", expected " +
                               std::string(expected) + " at `" + path + "`");
    return std::unexpected(invalid_type(value, expected, path));
}

// The whole text as a number of type T, or nothing.
template <typename T>
std::optional<T> parsed(std::string_view text) {
    T value{};
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars stops quietly at the first character it cannot use, so the end must be checked as
    // well: "12.5" read as an integer yields 12 with the stop at the point, and is rejected. Empty
    // text and overflow come back as errors.
    if (error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

}  // namespace

std::string invalid_type(const Json& value, std::string_view expected, const std::string& path) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected) + " at `" +
           path + "`";
}

std::string unknown_variant(const std::string& got, const std::vector<std::string_view>& expected,
                            const std::string& path) {
    std::string message = "unknown variant `" + got + "`, expected ";
    if (expected.size() > 2) message += "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The conditional is evaluated before the append. Three values read "one of `a`, `b` or
        // `c`", two read "`a` or `b`", and a single one has no separator.
        if (i > 0) message += i + 1 == expected.size() ? " or " : ", ";
        message += '`';
        message += expected[i];
        message += '`';
    }
    message += " at `";
    message += path;
    message += '`';
    return message;
}

Kind<std::string> text() {
    // The initialisers fill Kind's members by position: schema, defs, read, write. A plain type
    // refers to no named type, so its defs are an empty object.
    return {{{"type", "string"}},
            Json::object(),
            [](const Json& value, const std::string& path) -> Read<std::string> {
                if (!value.is_string())
                    return std::unexpected(invalid_type(value, "a string", path));
                return value.get<std::string>();
            },
            [](const std::string& value) { return Json(value); }};
}

Kind<bool> boolean() {
    return {{{"type", "boolean"}},
            Json::object(),
            [](const Json& value, const std::string& path) -> Read<bool> {
                // Nothing is coerced: 0, 1 and "true" are all refused.
                if (!value.is_boolean())
                    return std::unexpected(invalid_type(value, "a boolean", path));
                return value.get<bool>();
            },
            [](const bool& value) { return Json(value); }};
}

Kind<std::uint64_t> unsigned_number(std::string_view format) {
    // The format only goes into the schema. The reader accepts the full 64-bit range whatever the
    // format says; a narrower limit needs its own reader, as in unsigned32.
    return {{{"type", "integer"}, {"format", format}, {"minimum", 0}},
            Json::object(),
            [](const Json& value, const std::string& path) {
                return read_unsigned(value, path, std::numeric_limits<std::uint64_t>::max(),
                                     "a whole number from 0");
            },
            [](const std::uint64_t& value) { return Json(value); }};
}

Kind<std::uint32_t> unsigned32() {
    return {{{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}},
            Json::object(),
            [](const Json& value, const std::string& path) -> Read<std::uint32_t> {
                // The limit passed here is what makes the narrowing cast below lossless:
                // 4294967295 is accepted and 4294967296 comes back as an error.
                auto number = read_unsigned(value, path, std::numeric_limits<std::uint32_t>::max(),
                                            "a whole number from 0 to 4294967295");
                if (!number) return std::unexpected(std::move(number.error()));
                return static_cast<std::uint32_t>(*number);
            },
            [](const std::uint32_t& value) { return Json(value); }};
}

Kind<std::int64_t> signed_number(std::string_view format, std::string_view expected) {
    // The reader keeps its own string copy of the expected text, since it outlives this call and a
    // captured view could dangle.
    return {{{"type", "integer"}, {"format", format}},
            Json::object(),
            [expected = std::string(expected)](const Json& value,
                                               const std::string& path) -> Read<std::int64_t> {
                // is_number_integer is also true for unsigned values, so the second test is needed
                // to leave only signed ones, which always fit.
                if (value.is_number_integer() && !value.is_number_unsigned())
                    return value.get<std::int64_t>();
                // Unsigned values fit up to 9223372036854775807. One more than that skips this
                // return and the float branch, and is reported as an invalid value.
                if (value.is_number_unsigned() &&
                    value.get<std::uint64_t>() <=
                        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return static_cast<std::int64_t>(value.get<std::uint64_t>());
                if (value.is_number_float()) {
                    const double number = value.get<double>();
                    // -2^63 is exactly representable, and 2^63 the first double past the range.
                    if (std::floor(number) == number && number >= -9223372036854775808.0 &&
                        number < 9223372036854775808.0)
                        return static_cast<std::int64_t>(number);
                }
                if (value.is_number())
                    return std::unexpected("invalid value: " + describe(value) + ", expected " +
                                           expected + " at `" + path + "`");
                return std::unexpected(invalid_type(value, expected, path));
            },
            [](const std::int64_t& value) { return Json(value); }};
}

Kind<double> floating() {
    return {{{"type", "number"}, {"format", "double"}},
            Json::object(),
            [](const Json& value, const std::string& path) -> Read<double> {
                if (!value.is_number())
                    return std::unexpected(invalid_type(value, "a number", path));
                // Integers are accepted and converted, so one beyond 2^53 may be rounded to the
                // nearest double.
                return value.get<double>();
            },
            [](const double& value) { return Json(value); }};
}

Kind<std::string> number_text() {
    return {{{"type", "number"}},
            Json::object(),
            [](const Json& value, const std::string& path) -> Read<std::string> {
                if (!value.is_number())
                    return std::unexpected(invalid_type(value, "a number", path));
                return value.dump();
            },
            [](const std::string& text) -> Json {
                // from_chars takes a minus sign, not a plus.
                const std::string_view number =
                    text.starts_with('+') ? std::string_view(text).substr(1) : text;
                // The order keeps whole numbers exact: read as a double first, 9007199254740993
                // would become 9007199254740992. "18446744073709551615" overflows the signed type
                // and is taken by the unsigned one; "12.5" and "1e3" leave characters over in both
                // and become doubles.
                if (const auto whole = parsed<std::int64_t>(number)) return *whole;
                if (const auto whole = parsed<std::uint64_t>(number)) return *whole;
                if (const auto value = parsed<double>(number)) return *value;
                // Past a double's range: a stream in the classic locale gives the largest
                // double for a number too large, and zero or a tiny one for one too small.
                std::istringstream in{std::string(number)};
                // A new stream takes the program's global locale, where the decimal point may be a
                // comma.
                in.imbue(std::locale::classic());
                double value = 0;
                in >> value;
                // JSON has no infinity or NaN, and the library would write either as null, so a
                // non-finite result becomes 0.
                return std::isfinite(value) ? value : 0.0;
            }};
}

}  // namespace zentho::mcp::schema
