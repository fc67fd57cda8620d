// Field readers shared by the readers of mask shapes and of the records found inside them. They
// come in two flavours: `NullAs::Null` for values read straight from a document and
// `NullAs::Unit` for values met inside a mask shape, where a null is described as a unit value.
// Both accept the same documents.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandrel/develop/geometry.h"
#include "sandrel/develop/json_read.h"

namespace sandrel_develop {
struct BrushStroke;
}  // namespace sandrel_develop

namespace sandrel_develop::shape_read {

using json_read::Json;
using json_read::NullAs;
using Error = std::optional<std::string>;

inline constexpr NullAs kInDocument = NullAs::Null;
inline constexpr NullAs kInShape = NullAs::Unit;

template <NullAs N>
Error read_as(const Json& v, double& out) {
  return json_read::assign(json_read::read_f64(v, N), out);
}
template <NullAs N>
Error read_as(const Json& v, float& out) {
  return json_read::assign(json_read::read_f32(v, N), out);
}
template <NullAs N>
Error read_as(const Json& v, bool& out) {
  return json_read::assign(json_read::read_bool(v, N), out);
}
template <NullAs N>
Error read_as(const Json& v, std::uint32_t& out) {
  return json_read::assign(json_read::read_u32(v, N), out);
}
template <NullAs N>
Error read_as(const Json& v, std::string& out) {
  return json_read::assign(json_read::read_string(v, N), out);
}
template <NullAs N>
Error read_as(const Json& v, Point& out);
// Defined with the mask readers.
template <NullAs N>
Error read_as(const Json& v, BrushStroke& out);
template <NullAs N, class T>
Error read_as(const Json& v, std::optional<T>& out);
template <NullAs N, class T>
Error read_as(const Json& v, std::vector<T>& out);

// A record read by json_read::read_record, with the value itself described in the flavour.
template <NullAs N, class T, std::size_t M>
json_read::Result<T> read_record_as(const Json& value, std::string_view phrase,
                                    const std::array<json_read::Member<T>, M>& members) {
  if (N == NullAs::Unit && !value.is_object() && !value.is_array()) {
    return std::unexpected(json_read::invalid_type_of(value, phrase, N));
  }
  return json_read::read_record(value, phrase, members);
}

template <NullAs N, auto Field>
Error read_member_as(const Json& v,
                     typename json_read::detail::MemberPointer<decltype(Field)>::Record& out) {
  return read_as<N>(v, out.*Field);
}

// `member<&Record::field>` of json_read, in a flavour.
template <NullAs N, auto Field>
constexpr json_read::Member<typename json_read::detail::MemberPointer<decltype(Field)>::Record>
member_as(std::string_view key, bool required = false) {
  return {key, &read_member_as<N, Field>, required};
}

template <NullAs N>
Error read_as(const Json& v, Point& out) {
  if constexpr (N == NullAs::Null) {
    return json_read::assign(Point::deserialize_value(v), out);
  } else {
    static constexpr std::array<json_read::Member<Point>, 2> kMembers{
        member_as<N, &Point::x>("x", true), member_as<N, &Point::y>("y", true)};
    return json_read::assign(read_record_as<N>(v, "struct Point", kMembers), out);
  }
}

// Null (or unit) reads as absent.
template <NullAs N, class T>
Error read_as(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T item{};
  if (auto err = read_as<N>(v, item)) return err;
  out = std::move(item);
  return std::nullopt;
}

// An array read element by element; anything else expects "a sequence".
template <NullAs N, class T>
Error read_as(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return json_read::invalid_type_of(v, "a sequence", N);
  std::vector<T> list;
  list.reserve(v.size());
  for (const Json& element : v) {
    T item{};
    if (auto err = read_as<N>(element, item)) return err;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return std::nullopt;
}

// An array of exactly M numbers, expecting "an array of length M" when shorter, longer or not
// an array.
template <NullAs N, std::size_t M>
Error read_fixed(const Json& v, std::array<double, M>& out) {
  const std::string expected = "an array of length " + std::to_string(M);
  if (!v.is_array()) return json_read::invalid_type_of(v, expected, N);
  std::array<double, M> values{};
  for (std::size_t i = 0; i < M && i < v.size(); ++i) {
    if (auto err = read_as<N>(v[i], values[i])) return err;
  }
  if (v.size() != M) return json_read::invalid_length(v.size(), expected);
  out = values;
  return std::nullopt;
}

}  // namespace sandrel_develop::shape_read
