/*
 * Turns outside text into a JSON tree and reads plain values out of it, giving back either the
 * value or an error message. The readers test a node's kind before calling get, so the library's
 * type exceptions do not arise, and they word a mismatch through describe. The read_into overloads
 * adapt these readers to the record and list templates: nullopt means success, and on failure the
 * target keeps its old value.
 */
#include "sandrel/develop/json_read.h"

#include <limits>

#include "base/float_text.h"
#include "base/format.h"

namespace sandrel_develop::json_read {

Result<Json> parse_document(std::string_view text, std::size_t max_depth) {
  // Brackets are counted before the parse, so a document that is too deep is refused before a tree
  // exists. With max_depth 2, `[[1],[2]]` passes because each closer gives its level back, while
  // `[[[` fails at the third bracket.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped unread: in `"a\"["` the escaped quote does not
      // end the string, so the bracket after it is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        return std::unexpected(base::format("document nested deeper than {} levels", max_depth));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The count is unsigned, so stray closers must not take it below zero; after `]]` a wrapped
      // count would report the next opener as too deep.
      --depth;
    }
  }
  // The last argument turns parse exceptions off, so malformed text comes back as a discarded
  // value. Mismatched pairs such as `[}`, which the scan lets through, are refused here.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("not a JSON document"));
  return value;
}

std::string describe(const Json& value, NullAs null_as) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return null_as == NullAs::Unit ? "unit value" : "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return base::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return base::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return base::format("floating point `{}`", base::float_text(value.get<double>()));
    case Json::value_t::string:
      return base::format("string \"{}\"", value.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  return "null";
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return base::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_type_of(const Json& value, std::string_view expected, NullAs null_as) {
  return invalid_type(describe(value, null_as), expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return base::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_value_of(const Json& value, std::string_view expected, NullAs null_as) {
  return invalid_value(describe(value, null_as), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return base::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return base::format("missing field `{}`", key); }

std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names) {
  // The array behind the initializer list outlives this call and the result owns its text, so the
  // span does not dangle.
  return unknown_variant(name, std::span<const std::string_view>(names.begin(), names.size()));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string list;
  if (names.size() == 2) {
    list = base::format("`{}` or `{}`", names[0], names[1]);
  } else {
    // A single name gets no prefix, and an empty list leaves nothing after "expected ".
    if (names.size() > 2) list = "one of ";
    bool first = true;
    for (std::string_view n : names) {
      if (!first) list += ", ";
      first = false;
      list += base::format("`{}`", n);
    }
  }
  return base::format("unknown variant `{}`, expected {}", name, list);
}

Result<double> read_f64(const Json& value, NullAs null_as) {
  if (!value.is_number()) return std::unexpected(invalid_type_of(value, "f64", null_as));
  // Integers are converted too, and beyond 2^53 they may round: 9007199254740993 is read as
  // 9007199254740992.
  return value.get<double>();
}

Result<float> read_f32(const Json& value, NullAs null_as) {
  if (!value.is_number()) return std::unexpected(invalid_type_of(value, "f32", null_as));
  return static_cast<float>(value.get<double>());
}

Result<std::uint32_t> read_u32(const Json& value, NullAs null_as) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // is_number_integer is also true for unsigned numbers, so they are taken here first, over their
  // full 64-bit range. 4294967295 is accepted; 4294967296 is an invalid value.
  if (value.is_number_unsigned()) {
    const std::uint64_t v = value.get<std::uint64_t>();
    if (v > kMax) return std::unexpected(invalid_value_of(value, "u32", null_as));
    return static_cast<std::uint32_t>(v);
  }
  if (value.is_number_integer()) {
    const std::int64_t v = value.get<std::int64_t>();
    // Negative numbers arrive here, as do signed nodes set by code instead of the parser: -1 is
    // refused, a signed 7 gives 7.
    if (v < 0 || static_cast<std::uint64_t>(v) > kMax) {
      return std::unexpected(invalid_value_of(value, "u32", null_as));
    }
    return static_cast<std::uint32_t>(v);
  }
  // A float ends here even when integral, so 1.0 is an invalid type and is not converted.
  return std::unexpected(invalid_type_of(value, "u32", null_as));
}

Result<bool> read_bool(const Json& value, NullAs null_as) {
  if (!value.is_boolean()) return std::unexpected(invalid_type_of(value, "a boolean", null_as));
  return value.get<bool>();
}

Result<std::string> read_string(const Json& value, NullAs null_as) {
  if (!value.is_string()) return std::unexpected(invalid_type_of(value, "a string", null_as));
  return value.get<std::string>();
}

// These overloads use the default NullAs, so a null is described as "null"; a caller that needs
// "unit value" has to call the read function itself.
std::optional<std::string> read_into(const Json& value, double& out) { return assign(read_f64(value), out); }
std::optional<std::string> read_into(const Json& value, float& out) { return assign(read_f32(value), out); }
std::optional<std::string> read_into(const Json& value, std::uint32_t& out) {
  return assign(read_u32(value), out);
}
std::optional<std::string> read_into(const Json& value, bool& out) { return assign(read_bool(value), out); }
std::optional<std::string> read_into(const Json& value, std::string& out) {
  return assign(read_string(value), out);
}

std::optional<std::string> read_into(const Json& value, std::optional<bool>& out) {
  // An explicit null clears a value that out already held, whereas read_record leaves out
  // untouched when the key is absent.
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  auto flag = read_bool(value);
  if (!flag) return std::move(flag).error();
  out = *flag;
  return std::nullopt;
}

// The returned view points into the string or key held by value, so it is valid only while that
// tree is alive and unchanged.
Result<std::string_view> read_variant_name(const Json& value) {
  if (value.is_string()) return std::string_view(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // The size is checked before begin() is dereferenced, which an empty object would not allow.
    // `{"add":null}` gives "add", `{}` fails here, and `{"add":1}` fails on its member.
    if (value.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    const auto it = value.begin();
    if (!it.value().is_null()) return std::unexpected(invalid_type_of(it.value(), "unit"));
    return std::string_view(it.key());
  }
  return std::unexpected(invalid_type_of(value, "string or map"));
}

}  // namespace sandrel_develop::json_read
