// Schema pieces: each field type of the tools' parameters and results described once, with its
// JSON Schema (draft 2020-12), how it is read from arguments and how it is written to a result.
//
// A parameter or result type lists its fields as an ObjectType; the tools' input and output
// schemas, the argument readers and the result writers all come from that one list.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zentho::mcp::schema {

using Json = nlohmann::json;

inline constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";

// A failed read: the reader's description of the problem, naming the field.
template <typename T>
using Read = std::expected<T, std::string>;

// A field type: its schema, the named types it refers to, and how values are read and written.
// `path` names the value being read, such as `filters[1].contains`, for messages.
template <typename T>
struct Kind {
    Json schema;
    Json defs = Json::object();  // named type -> definition
    std::function<Read<T>(const Json& value, const std::string& path)> read;
    std::function<Json(const T& value)> write;
};

// "invalid type: <what the value is>, expected <expected> at `path`".
std::string invalid_type(const Json& value, std::string_view expected, const std::string& path);

// "unknown variant `got`, expected `a` or `b` at `path`" (with "one of" for more than two).
std::string unknown_variant(const std::string& got, const std::vector<std::string_view>& expected,
                            const std::string& path);

Kind<std::string> text();
Kind<bool> boolean();
// Unsigned whole numbers; `format` is "uint" (a count), "uint64" or "uint32".
Kind<std::uint64_t> unsigned_number(std::string_view format);
Kind<std::uint32_t> unsigned32();
// Whole numbers of either sign, for a parameter whose tool refuses some of them with its own
// error; `expected` is what a value out of this type's range is told the parameter takes.
Kind<std::int64_t> signed_number(std::string_view format, std::string_view expected);
Kind<double> floating();
// A decimal number kept as the text it was read from (an optional sign, digits, an optional
// fraction and exponent), so that no digit is lost: written as a JSON integer, exactly, where
// the text is a whole number that fits one, else as the nearest double.
Kind<std::string> number_text();

// Null or the inner type: ["T", "null"] for a plain type, anyOf for a reference.
template <typename T>
Kind<std::optional<T>> optional(Kind<T> inner) {
    Json schema;
    if (inner.schema.contains("$ref")) {
        schema = {{"anyOf", {inner.schema, {{"type", "null"}}}}};
    } else {
        schema = inner.schema;
        schema["type"] = {inner.schema["type"], "null"};
    }
    auto read = inner.read;
    auto write = inner.write;
    return {
        std::move(schema), std::move(inner.defs),
        [read](const Json& value, const std::string& path) -> Read<std::optional<T>> {
            if (value.is_null()) return std::optional<T>{};
            auto inner_value = read(value, path);
            if (!inner_value) return std::unexpected(std::move(inner_value.error()));
            return std::optional<T>(std::move(*inner_value));
        },
        [write](const std::optional<T>& value) { return value ? write(*value) : Json(nullptr); }};
}

// A list, whose schema states `max_items` when given. The reader takes any length: a tool that
// caps one refuses a longer list with its own error.
template <typename T>
Kind<std::vector<T>> list(Kind<T> inner, std::optional<std::size_t> max_items = std::nullopt) {
    auto read = inner.read;
    auto write = inner.write;
    Json schema{{"type", "array"}, {"items", inner.schema}};
    if (max_items) schema["maxItems"] = *max_items;
    return {std::move(schema), std::move(inner.defs),
            [read](const Json& value, const std::string& path) -> Read<std::vector<T>> {
                if (!value.is_array()) return std::unexpected(invalid_type(value, "a list", path));
                std::vector<T> items;
                for (std::size_t i = 0; i < value.size(); ++i) {
                    auto item = read(value[i], path + "[" + std::to_string(i) + "]");
                    if (!item) return std::unexpected(std::move(item.error()));
                    items.push_back(std::move(*item));
                }
                return items;
            },
            [write](const std::vector<T>& values) {
                Json array = Json::array();
                for (const auto& value : values) array.push_back(write(value));
                return array;
            }};
}

// A named type: fields refer to it with "$ref", and its definition goes into "$defs".
template <typename T>
Kind<T> named(std::string_view name, Kind<T> definition) {
    Json defs = std::move(definition.defs);
    defs[std::string(name)] = std::move(definition.schema);
    return {{{"$ref", "#/$defs/" + std::string(name)}},
            std::move(defs),
            std::move(definition.read),
            std::move(definition.write)};
}

// One value of a value list (an enumeration) and, when the list documents its values, its text.
template <typename E>
struct Choice {
    std::string_view value;
    E meaning;
    std::string_view description = {};
};

// A value list described as {"type": "string", "enum": [...]} or, when the values carry
// descriptions, as {"oneOf": [{"type": "string", "const": ..., "description": ...}, ...]}.
template <typename E>
Kind<E> choice(std::vector<Choice<E>> choices, std::string_view description) {
    Json schema{{"description", description}};
    Json values = Json::array();
    for (const auto& c : choices) {
        if (c.description.empty())
            values.push_back(c.value);
        else
            values.push_back(
                {{"type", "string"}, {"const", c.value}, {"description", c.description}});
    }
    if (choices.front().description.empty()) {
        schema["type"] = "string";
        schema["enum"] = std::move(values);
    } else {
        schema["oneOf"] = std::move(values);
    }
    return {std::move(schema), Json::object(),
            [choices](const Json& value, const std::string& path) -> Read<E> {
                if (!value.is_string())
                    return std::unexpected(invalid_type(value, "a string", path));
                std::vector<std::string_view> expected;
                for (const auto& c : choices) {
                    if (c.value == value.get_ref<const std::string&>()) return c.meaning;
                    expected.push_back(c.value);
                }
                return std::unexpected(
                    unknown_variant(value.get_ref<const std::string&>(), expected, path));
            },
            [choices](const E& meaning) {
                for (const auto& c : choices)
                    if (c.meaning == meaning) return Json(c.value);
                return Json(nullptr);
            }};
}

// One field of an object type S.
template <typename S>
struct Field {
    std::string name;
    Json schema;
    Json defs;
    bool required;
    // Sets the member from the object's member, or from its default when absent.
    std::function<Read<void>(S& target, const Json& object, const std::string& path)> read;
    std::function<Json(const S& source)> write;
    bool omitted_when_empty = false;  // in a result, left out rather than written as null
};

namespace detail {

enum class Presence { Required, Defaulted, Optional };

template <typename S, typename T>
Field<S> make_field(std::string_view name, T S::*member, Kind<T> kind, std::string_view description,
                    Presence presence, std::optional<T> fallback) {
    Json schema = std::move(kind.schema);
    if (!description.empty()) schema["description"] = description;
    if (presence == Presence::Defaulted) schema["default"] = kind.write(*fallback);
    std::string key(name);
    auto reader = [key, member, presence, fallback, read_value = kind.read](
                      S& target, const Json& object, const std::string& path) -> Read<void> {
        const std::string here = path.empty() ? key : path + "." + key;
        const auto it = object.find(key);
        if (it == object.end()) {
            if (presence == Presence::Required)
                return std::unexpected("missing field `" + key + "`" +
                                       (path.empty() ? "" : " at `" + path + "`"));
            target.*member = fallback ? *fallback : T{};
            return {};
        }
        auto value = read_value(*it, here);
        if (!value) return std::unexpected(std::move(value.error()));
        target.*member = std::move(*value);
        return {};
    };
    auto writer = [member, write_value = kind.write](const S& source) {
        return write_value(source.*member);
    };
    return {key,
            std::move(schema),
            std::move(kind.defs),
            presence == Presence::Required,
            std::move(reader),
            std::move(writer)};
}

}  // namespace detail

// A field that must be given.
template <typename S, typename T>
Field<S> field(std::string_view name, T S::*member, Kind<T> kind,
               std::string_view description = {}) {
    return detail::make_field(name, member, std::move(kind), description,
                              detail::Presence::Required, std::optional<T>{});
}

// A field that may be left out, taking `fallback`, which the schema names as its "default".
template <typename S, typename T>
Field<S> field_or(std::string_view name, T S::*member, Kind<T> kind, std::string_view description,
                  T fallback) {
    return detail::make_field(name, member, std::move(kind), description,
                              detail::Presence::Defaulted, std::optional<T>(std::move(fallback)));
}

// A field that may be left out, taking an empty value; the schema names no default. In a
// result such a field is always written (null when empty) but not required.
template <typename S, typename T>
Field<S> field_optional(std::string_view name, T S::*member, Kind<T> kind,
                        std::string_view description = {}) {
    return detail::make_field(name, member, std::move(kind), description,
                              detail::Presence::Optional, std::optional<T>{});
}

// A result field written only when it holds a value, so it is neither required nor ever null:
// for a member that marks an exception. Its schema is the inner type's.
template <typename S, typename T>
Field<S> field_if_present(std::string_view name, std::optional<T> S::*member, Kind<T> kind,
                          std::string_view description = {}) {
    Json schema = kind.schema;
    if (!description.empty()) schema["description"] = description;
    auto result = detail::make_field(name, member, optional(std::move(kind)), description,
                                     detail::Presence::Optional, std::optional<std::optional<T>>{});
    result.schema = std::move(schema);
    result.omitted_when_empty = true;
    return result;
}

// An object type: its fields in order and, for a named type, its own description.
template <typename S>
struct ObjectType {
    std::vector<Field<S>> fields;
    std::string_view description = {};

    // The object's schema without "$schema" and "$defs": type, properties, required.
    Json body() const {
        Json properties = Json::object();
        Json required = Json::array();
        for (const auto& f : fields) {
            properties[f.name] = f.schema;
            if (f.required) required.push_back(f.name);
        }
        Json schema{{"type", "object"}, {"properties", std::move(properties)}};
        if (!required.empty()) schema["required"] = std::move(required);
        if (!description.empty()) schema["description"] = description;
        return schema;
    }

    Json defs() const {
        Json all = Json::object();
        for (const auto& f : fields) all.update(f.defs);
        return all;
    }

    // The document a tool lists: {"type": "object", "properties": {}} alone for no fields.
    Json root_schema() const {
        if (fields.empty()) return body();
        Json schema = body();
        schema["$schema"] = kDialect;
        if (Json d = defs(); !d.empty()) schema["$defs"] = std::move(d);
        return schema;
    }

    // Reads an object, ignoring members that no field names.
    Read<S> read(const Json& value, const std::string& path = {}) const {
        if (!value.is_object())
            return std::unexpected(
                invalid_type(value, "an object", path.empty() ? "arguments" : path));
        S target{};
        for (const auto& f : fields)
            if (auto read = f.read(target, value, path); !read)
                return std::unexpected(std::move(read.error()));
        return target;
    }

    Json write(const S& source) const {
        Json object = Json::object();
        for (const auto& f : fields) {
            Json value = f.write(source);
            if (!(f.omitted_when_empty && value.is_null())) object[f.name] = std::move(value);
        }
        return object;
    }

    // The type as a field type of another object, defined under `name` in "$defs".
    Kind<S> as_named(std::string_view name) const {
        Kind<S> kind{
            body(), defs(),
            [*this](const Json& value, const std::string& path) { return read(value, path); },
            [*this](const S& source) { return write(source); }};
        return named(name, std::move(kind));
    }
};

}  // namespace zentho::mcp::schema
