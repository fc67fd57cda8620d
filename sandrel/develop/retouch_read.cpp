// Readers of the spot, red-eye and lens blur sections.
#include <array>

#include "sandrel/develop/retouch.h"
#include "sandrel/develop/shape_read.h"

namespace sandrel_develop {

using json_read::Json;
using json_read::member;
using json_read::Member;
using json_read::Result;
using shape_read::kInDocument;
using shape_read::member_as;

namespace {

// Adapts FocusArea::deserialize_value to the form a member table takes. It is needed because that
// function yields an optional: a JSON null is a successful read with no area, not an error.
std::optional<std::string> read_focus_area_member(const Json& v, LensBlur& out) {
  return json_read::assign(FocusArea::deserialize_value(v), out.area);
}

}  // namespace

// Matching is exact, so "Heal" with a capital is an error. The names in the error text repeat the
// comparisons and must be kept in step with them.
Result<SpotMode> deserialize_spot_mode(std::string_view name) {
  if (name == "remove") return SpotMode::Remove;
  if (name == "heal") return SpotMode::Heal;
  if (name == "clone") return SpotMode::Clone;
  if (name == "fill") return SpotMode::Fill;
  return std::unexpected(json_read::unknown_variant(name, {"remove", "heal", "clone", "fill"}));
}

// This lookup cannot fail, unlike the one for spot modes. "auto" has no branch of its own and
// reaches Auto by the fallback, as does a misspelt name.
FocusShape deserialize_focus_shape(std::string_view name) {
  if (name == "round") return FocusShape::Round;
  if (name == "wide") return FocusShape::Wide;
  if (name == "tall") return FocusShape::Tall;
  return FocusShape::Auto;
}

// The elements go through the read_into overload for a single Spot. They collect in a local list,
// so a failure returns only the error and drops the spots read so far.
Result<std::vector<Spot>> Spot::deserialize_value(const Json& value) {
  std::vector<Spot> list;
  if (auto err = json_read::read_list(value, list)) return std::unexpected(std::move(*err));
  return list;
}

Result<std::vector<RedEye>> RedEye::deserialize_value(const Json& value) {
  std::vector<RedEye> list;
  if (auto err = json_read::read_list(value, list)) return std::unexpected(std::move(*err));
  return list;
}

Result<std::optional<FocusArea>> FocusArea::deserialize_value(const Json& value) {
  // Here nullopt is the value of a successful result: an empty optional, not a failure.
  if (value.is_null()) return std::nullopt;
  static constexpr std::array<Member<FocusArea>, 3> kMembers{
      member<&FocusArea::center>("center", true), member<&FocusArea::rx>("rx", true),
      member<&FocusArea::ry>("ry", true)};
  return json_read::read_record(value, "struct FocusArea", kMembers);
}

Result<LensBlur> LensBlur::deserialize_value(const Json& value) {
  // No entry is marked required, so a partial object is accepted.
  static constexpr std::array<Member<LensBlur>, 11> kMembers{
      member<&LensBlur::enabled>("enabled"),
      member<&LensBlur::amount>("amount"),
      member<&LensBlur::focal_distance>("focal_distance"),
      member<&LensBlur::focal_range>("focal_range"),
      member<&LensBlur::boost>("boost"),
      member_as<kInDocument, &LensBlur::focus_mask>("focus_mask"),
      member<&LensBlur::focus_strokes>("focus_strokes"),
      member<&LensBlur::blur_strokes>("blur_strokes"),
      member<&LensBlur::transition>("transition"),
      member<&LensBlur::shape>("shape"),
      Member<LensBlur>{"area", &read_focus_area_member},
  };
  return json_read::read_record(value, "struct LensBlur", kMembers);
}

// As in the other readers here, nullopt means success and a text is the error. Two steps can fail:
// getting a name from the value, and looking that name up.
std::optional<std::string> read_into(const Json& v, SpotMode& out) {
  auto name = json_read::read_variant_name(v);
  if (!name) return std::move(name).error();
  return json_read::assign(deserialize_spot_mode(*name), out);
}
// Holds the member table itself, because Spot::deserialize_value reads a whole list and not one
// spot.
std::optional<std::string> read_into(const Json& v, Spot& out) {
  static constexpr std::array<Member<Spot>, 6> kMembers{
      member<&Spot::mode>("mode"),
      member<&Spot::points>("points"),
      member<&Spot::size>("size"),
      member<&Spot::feather>("feather"),
      member<&Spot::opacity>("opacity"),
      member_as<kInDocument, &Spot::source_offset>("source_offset"),
  };
  return json_read::assign(json_read::read_record(v, "struct Spot", kMembers), out);
}
std::optional<std::string> read_into(const Json& v, std::vector<Spot>& out) {
  return json_read::assign(Spot::deserialize_value(v), out);
}
std::optional<std::string> read_into(const Json& v, RedEye& out) {
  // Only catchlight may be missing; an object without "pet", for example, is rejected. Records may
  // also come as arrays, so the order of the entries matters as well as their names.
  static constexpr std::array<Member<RedEye>, 7> kMembers{
      member<&RedEye::center>("center", true),
      member<&RedEye::rx>("rx", true),
      member<&RedEye::ry>("ry", true),
      member<&RedEye::pupil_size>("pupil_size", true),
      member<&RedEye::darken>("darken", true),
      member<&RedEye::pet>("pet", true),
      member_as<kInDocument, &RedEye::catchlight>("catchlight"),
  };
  return json_read::assign(json_read::read_record(v, "struct RedEye", kMembers), out);
}
std::optional<std::string> read_into(const Json& v, std::vector<RedEye>& out) {
  return json_read::assign(RedEye::deserialize_value(v), out);
}
// Fails only when the value yields no name, and then leaves the field as it was.
std::optional<std::string> read_into(const Json& v, FocusShape& out) {
  auto name = json_read::read_variant_name(v);
  if (!name) return std::move(name).error();
  out = deserialize_focus_shape(*name);
  return std::nullopt;
}
// The section is built as a new LensBlur without looking at the old one, so earlier settings are
// not merged in.
std::optional<std::string> read_into(const Json& v, LensBlur& out) {
  return json_read::assign(LensBlur::deserialize_value(v), out);
}

}  // namespace sandrel_develop
