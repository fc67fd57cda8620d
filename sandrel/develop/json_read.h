// The vocabulary of every reader of settings-like records from a parsed JSON value tree: how an
// offending value is described and the five one-line error messages, plus the readers of the
// plain values that those records are made of. No exception or text of the JSON library reaches
// a caller; every failure is one of the messages below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sandrel_develop::json_read {

using Json = nlohmann::json;

// A failed read carries one message line.
template <class T>
using Result = std::expected<T, std::string>;

// How a null is described: "null" for a JSON value, "unit value" for a null met inside a
// buffered value (the mask shapes).
enum class NullAs : std::uint8_t { Null, Unit };

// Outside JSON text (tests, fuzzing, tools) parsed into a value tree, refused when it nests
// arrays and objects deeper than `max_depth` (copies and merges of a tree recurse per level) or
// is not one JSON document.
inline constexpr std::size_t kMaxDocumentDepth = 128;
Result<Json> parse_document(std::string_view text, std::size_t max_depth = kMaxDocumentDepth);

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
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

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

// The enumeration value whose name, in declaration order, equals `name`; otherwise the
// unknown-variant error listing every name.
template <class E, std::size_t N>
Result<E> variant_by_name(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::unexpected(unknown_variant(name, std::span<const std::string_view>(names)));
}

// Moves a read value into out, or gives the error.
template <class T>
std::optional<std::string> assign(Result<T>&& read, T& out) {
  if (!read) return std::move(read).error();
  out = std::move(*read);
  return std::nullopt;
}

// An enumeration field: its name read by read_variant_name, then looked up by `by_name`.
template <class E>
std::optional<std::string> read_variant(const Json& value, E& out, Result<E> (*by_name)(std::string_view)) {
  auto name = read_variant_name(value);
  if (!name) return std::move(name).error();
  return assign(by_name(*name), out);
}

// Readers into a value of each plain type; records add their own overloads of read_into.
std::optional<std::string> read_into(const Json& value, double& out);
std::optional<std::string> read_into(const Json& value, float& out);
std::optional<std::string> read_into(const Json& value, std::uint32_t& out);
std::optional<std::string> read_into(const Json& value, bool& out);
std::optional<std::string> read_into(const Json& value, std::string& out);
// An optional switch: null leaves it unset, otherwise a boolean.
std::optional<std::string> read_into(const Json& value, std::optional<bool>& out);

// One member of a record: its key, how it is read into the record, whether a document must give
// it. Build with `member<&Record::field>("key")`.
template <class T>
struct Member {
  std::string_view key;
  std::optional<std::string> (*read)(const Json&, T&);
  bool required = false;
};

namespace detail {
template <class P>
struct MemberPointer;
template <class T, class M>
struct MemberPointer<M T::*> {
  using Record = T;
};
}  // namespace detail

template <auto Field>
std::optional<std::string> read_member(const Json& value,
                                       typename detail::MemberPointer<decltype(Field)>::Record& out) {
  return read_into(value, out.*Field);
}

template <auto Field>
constexpr Member<typename detail::MemberPointer<decltype(Field)>::Record> member(
    std::string_view key, bool required = false) {
  return {key, &read_member<Field>, required};
}

// A record from an object (keys matched exactly, in the tree's order; unknown keys skipped;
// absent members keep the value `out` starts with; then the first absent required member in
// declaration order is "missing field") or from an array in member order (longer than the
// record: "fewer elements in array"; ending before a required member: an invalid length that
// names the place of that member, expecting "{phrase} with {N} elements"; members before it
// with defaults count as present). Anything else is an invalid
// type expecting the phrase ("struct Light").
template <class T, std::size_t N>
Result<T> read_record(const Json& value, std::string_view phrase,
                      const std::array<Member<T>, N>& members, T out = T{}) {
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (members[i].key != it.key()) continue;
        if (auto err = members[i].read(it.value(), out)) return std::unexpected(std::move(*err));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (members[i].required && !seen[i]) return std::unexpected(missing_field(members[i].key));
    }
    return out;
  }
  if (value.is_array()) {
    const std::size_t count = value.size();
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= count) {
        if (members[i].required) {
          return std::unexpected(invalid_length(
              i, std::string(phrase) + " with " + std::to_string(N) +
                         (N == 1 ? " element" : " elements")));
        }
        continue;
      }
      if (auto err = members[i].read(value[i], out)) return std::unexpected(std::move(*err));
    }
    if (count > N) return std::unexpected(invalid_length(count, kFewerElements));
    return out;
  }
  return std::unexpected(invalid_type_of(value, phrase));
}

// A list: a JSON array whose every element is read in order; anything else is an invalid type
// expecting "a sequence".
template <class T>
std::optional<std::string> read_list(const Json& value, std::vector<T>& out) {
  if (!value.is_array()) return invalid_type_of(value, "a sequence");
  std::vector<T> list;
  list.reserve(value.size());
  for (const Json& element : value) {
    T item{};
    if (auto err = read_into(element, item)) return err;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return std::nullopt;
}

}  // namespace sandrel_develop::json_read
