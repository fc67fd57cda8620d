// The vocabulary of every reader of settings-like records from a parsed JSON value tree: how an
// offending value is described and the five one-line error messages, plus the readers of the
// plain values that those records are made of. No exception or text of the JSON library reaches
// a caller; every failure is one of the messages below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sandrel_develop::json_read {

using Json = nlohmann::json;

// A failed read carries one message line.
template <class T>
using Result = std::expected<T, std::string>;

// How a null is described: "null" for a JSON value, "unit value" for a null met inside a
// buffered value (the mask shapes).
enum class NullAs : std::uint8_t { Null, Unit };

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`" (shortest round-trip text,
// ".0" kept), "string \"light\"", "sequence" or "map".
std::string describe(const Json& value, NullAs null_as = NullAs::Null);

// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_type_of(const Json& value, std::string_view expected, NullAs null_as = NullAs::Null);
// "invalid value: {unexpected}, expected {expected}"
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_value_of(const Json& value, std::string_view expected, NullAs null_as = NullAs::Null);
// "invalid length {length}, expected {expected}"
std::string invalid_length(std::size_t length, std::string_view expected);
// "missing field `{key}`"
std::string missing_field(std::string_view key);
// "unknown variant `{name}`, expected {list}", the list being "`a`", "`a` or `b`" or
// "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names);

// The phrase of an array form that is too long.
inline constexpr std::string_view kFewerElements = "fewer elements in array";

// Plain values. Any JSON number is taken as a float; unsigned 32-bit values take only JSON
// integers within range (a floating number is an invalid type, a negative or larger integer an
// invalid value).
Result<double> read_f64(const Json& value, NullAs null_as = NullAs::Null);
Result<float> read_f32(const Json& value, NullAs null_as = NullAs::Null);
Result<std::uint32_t> read_u32(const Json& value, NullAs null_as = NullAs::Null);
Result<bool> read_bool(const Json& value, NullAs null_as = NullAs::Null);
Result<std::string> read_string(const Json& value, NullAs null_as = NullAs::Null);

// The name of an enumeration value: a string, or an object whose only key is the name and whose
// value is null. Any other kind expects "string or map"; an object with another number of keys
// is an invalid value expecting "map with a single key"; a non-null member expects "unit".
Result<std::string_view> read_variant_name(const Json& value);

}  // namespace sandrel_develop::json_read
