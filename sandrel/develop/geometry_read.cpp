// Readers of the sections that place the photo in its frame: geometry, crop and orientation.
#include <array>

#include "sandrel/develop/geometry.h"

namespace sandrel_develop {

using json_read::Json;
using json_read::member;
using json_read::Member;
using json_read::Result;

namespace {

constexpr std::string_view kPairPhrase = "a tuple of size 2";

// A fixed-length array: each element read in order, then too few elements expect `phrase`
// and too many "fewer elements in array".
template <class T, std::size_t N>
std::optional<std::string> read_fixed_array(const Json& value, std::array<T, N>& out,
                                            std::string_view phrase) {
  if (!value.is_array()) return json_read::invalid_type_of(value, phrase);
  const std::size_t count = value.size();
  // Elements go into a local array, so out keeps its old value if an element or the length is
  // wrong.
  std::array<T, N> read{};
  // Elements are read before the length is judged, so a bad element is reported ahead of a wrong
  // count. At most N are read: for a pair, [3, 2, "x"] fails on its length and the third element
  // is never looked at.
  for (std::size_t i = 0; i < N && i < count; ++i) {
    if (auto err = json_read::read_into(value[i], read[i])) return err;
  }
  if (count < N) return json_read::invalid_length(count, phrase);
  if (count > N) return json_read::invalid_length(count, json_read::kFewerElements);
  out = read;
  return std::nullopt;
}

// Follows the same order of checks as read_fixed_array, written out because a Guide is a std::pair
// rather than an array. The result is empty on success and holds the error text otherwise.
std::optional<std::string> read_guide(const Json& value, Guide& out) {
  if (!value.is_array()) return json_read::invalid_type_of(value, kPairPhrase);
  const std::size_t count = value.size();
  Guide guide;
  if (count > 0) {
    if (auto err = read_into(value[0], guide.first)) return err;
  }
  if (count > 1) {
    if (auto err = read_into(value[1], guide.second)) return err;
  }
  if (count < 2) return json_read::invalid_length(count, kPairPhrase);
  if (count > 2) return json_read::invalid_length(count, json_read::kFewerElements);
  out = guide;
  return std::nullopt;
}

// An empty array is valid and clears the guides. Null is an error here, unlike for
// upright_transform and aspect, where it means absent.
std::optional<std::string> read_guides(const Json& value, Geometry& out) {
  if (!value.is_array()) return json_read::invalid_type_of(value, "a sequence");
  std::vector<Guide> guides;
  guides.reserve(value.size());
  for (const Json& element : value) {
    Guide guide;
    if (auto err = read_guide(element, guide)) return err;
    guides.push_back(guide);
  }
  // Assigned only after the whole list was read, so one bad guide leaves the earlier guides in
  // place.
  out.guides = std::move(guides);
  return std::nullopt;
}

std::optional<std::string> read_upright_transform(const Json& value, Geometry& out) {
  // Null removes a stored transform instead of being an error. Otherwise nine numbers are needed,
  // and they are kept in the order given, which is row by row.
  if (value.is_null()) {
    out.upright_transform.reset();
    return std::nullopt;
  }
  std::array<double, 9> m{};
  if (auto err = read_fixed_array(value, m, "an array of length 9")) return err;
  out.upright_transform = m;
  return std::nullopt;
}

std::optional<std::string> read_aspect(const Json& value, Crop& out) {
  if (value.is_null()) {
    out.aspect.reset();
    return std::nullopt;
  }
  // The pair is width then height, so [3, 2] becomes the ratio 3 to 2. Neither this function nor
  // read_fixed_array tests for zero, so code that divides by either number has to do so.
  std::array<std::uint32_t, 2> pair{};
  if (auto err = read_fixed_array(value, pair, kPairPhrase)) return err;
  out.aspect = std::pair{pair[0], pair[1]};
  return std::nullopt;
}

}  // namespace

Result<Orientation> deserialize_orientation(std::string_view name) {
  // The table carries names without values, so position is the only link to the enumerator:
  // Rotate90 stands at index 5 and has value 5. Reordering either side alone would change what
  // stored settings mean.
  static constexpr std::array<std::string_view, 8> kNames{
      "Normal", "FlipH", "Rotate180", "FlipV", "Transpose", "Rotate90", "Transverse", "Rotate270"};
  return json_read::variant_by_name<Orientation>(name, kNames);
}

Result<UprightMode> deserialize_upright_mode(std::string_view name) {
  // The same rule of position applies, with names in lower case: "guided" stands at index 2, the
  // value of UprightMode::Guided.
  static constexpr std::array<std::string_view, 6> kNames{"off",   "auto",     "guided",
                                                          "level", "vertical", "full"};
  return json_read::variant_by_name<UprightMode>(name, kNames);
}

// These overloads let member entries name a field directly: the record reader finds the one that
// matches the field's type. A new field type needs its own overload, declared in the header.
std::optional<std::string> read_into(const Json& v, Orientation& out) {
  return json_read::read_variant(v, out, &deserialize_orientation);
}
std::optional<std::string> read_into(const Json& v, UprightMode& out) {
  return json_read::read_variant(v, out, &deserialize_upright_mode);
}
std::optional<std::string> read_into(const Json& v, Rect& out) {
  return json_read::assign(Rect::deserialize_value(v), out);
}
std::optional<std::string> read_into(const Json& v, CropGeometry& out) {
  return json_read::assign(CropGeometry::deserialize_value(v), out);
}

Result<Rect> Rect::deserialize_value(const Json& value) {
  // The entries ask for four numbers but not for their order. A rectangle with x0 0.8 and x1 0.2
  // is left for CropGeometry::fitted, which answers it with the full frame.
  static constexpr std::array<Member<Rect>, 4> kMembers{
      member<&Rect::x0>("x0", true), member<&Rect::y0>("y0", true),
      member<&Rect::x1>("x1", true), member<&Rect::y1>("y1", true)};
  return json_read::read_record(value, "struct Rect", kMembers);
}

Result<CropGeometry> CropGeometry::deserialize_value(const Json& value) {
  // The angle is stored as read; limiting it to 45 degrees either way is also left to
  // CropGeometry::fitted.
  static constexpr std::array<Member<CropGeometry>, 2> kMembers{
      member<&CropGeometry::rect>("rect", true), member<&CropGeometry::angle>("angle", true)};
  return json_read::read_record(value, "struct CropGeometry", kMembers);
}

Result<Crop> Crop::deserialize_value(const Json& value) {
  // No key is marked as required here, unlike in Rect and CropGeometry. The aspect entry names its
  // own reader because null and the two-element array need special handling; such a reader
  // receives the whole Crop and sets the field itself.
  static constexpr std::array<Member<Crop>, 4> kMembers{
      member<&Crop::geometry>("geometry"), Member<Crop>{"aspect", &read_aspect},
      member<&Crop::flip_h>("flip_h"), member<&Crop::flip_v>("flip_v")};
  return json_read::read_record(value, "struct Crop", kMembers);
}

Result<Geometry> Geometry::deserialize_value(const Json& value) {
  // The array size has to match the number of entries, so a new field needs both a line here and a
  // larger count. The guides and the transform use their own readers, which write into the
  // Geometry being built.
  static constexpr std::array<Member<Geometry>, 11> kMembers{
      member<&Geometry::upright>("upright"),
      Member<Geometry>{"guides", &read_guides},
      Member<Geometry>{"upright_transform", &read_upright_transform},
      member<&Geometry::vertical>("vertical"),
      member<&Geometry::horizontal>("horizontal"),
      member<&Geometry::rotate>("rotate"),
      member<&Geometry::aspect>("aspect"),
      member<&Geometry::scale>("scale"),
      member<&Geometry::offset_x>("offset_x"),
      member<&Geometry::offset_y>("offset_y"),
      member<&Geometry::constrain_crop>("constrain_crop")};
  return json_read::read_record(value, "struct Geometry", kMembers);
}

}  // namespace sandrel_develop
