// The reader of the whole settings record from a JSON value tree, and the operations that go
// through the tree: the merge of a patch and the tree with the members written only when set.
#include <algorithm>
#include <array>
#include <cmath>

#include "sandrel/develop/settings.h"

namespace sandrel_develop {

using json_read::Json;
using json_read::member;
using json_read::Member;
using json_read::Result;

namespace {

// Any value: a whole number of 0..4294967295, integer or floating, is taken; anything else is 1.
std::optional<std::string> read_process(const Json& value, DevelopSettings& out) {
  // Set first, so the branches below act only on a usable number: 14 and 14.0 both store 14, while
  // -3, 14.5, a string or null leave 1.
  out.process = 1;
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= UINT32_MAX) out.process = static_cast<std::uint32_t>(v);
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && v <= static_cast<std::int64_t>(UINT32_MAX)) out.process = static_cast<std::uint32_t>(v);
  } else if (value.is_number_float()) {
    const double v = value.get<double>();
    // The range is tested before the cast, because converting a double outside the target type's
    // range is undefined.
    if (std::isfinite(v) && v == std::trunc(v) && v >= 0 && v <= UINT32_MAX) {
      out.process = static_cast<std::uint32_t>(v);
    }
  }
  return std::nullopt;
}

// The field is a template argument, so each instantiation is a plain function of one signature and
// its address can sit in the constexpr table.
template <class Section, Section DevelopSettings::*Field>
std::optional<std::string> read_section(const Json& value, DevelopSettings& out) {
  return json_read::assign(Section::deserialize_value(value), out.*Field);
}

std::optional<std::string> read_point_colors(const Json& value, DevelopSettings& out) {
  return json_read::assign(PointColor::deserialize_list(value), out.point_colors);
}

std::optional<std::string> read_disabled_sections(const Json& value, DevelopSettings& out) {
  return json_read::read_list(value, out.disabled_sections);
}

template <auto Field, class Section>
constexpr Member<DevelopSettings> section(std::string_view key) {
  return {key, &read_section<Section, Field>};
}

// The JSON key is the C++ member name turned into text, so renaming a member also renames its key,
// and the writer's key must then follow.
#define SETTINGS_SECTION(name) section<&DevelopSettings::name, decltype(DevelopSettings::name)>(#name)

// Order matters: the array form is read by position, so an entry inserted in the middle shifts
// those after it. Raise the count with each new entry; too low fails to compile, too high leaves
// an empty entry at the end.
constexpr std::array<Member<DevelopSettings>, 28> kRecordMembers{
    member<&DevelopSettings::version>("version"),
    Member<DevelopSettings>{"process", &read_process},
    SETTINGS_SECTION(profile),
    member<&DevelopSettings::treatment>("treatment"),
    SETTINGS_SECTION(wb),
    SETTINGS_SECTION(light),
    SETTINGS_SECTION(hdr),
    SETTINGS_SECTION(curve),
    SETTINGS_SECTION(color),
    SETTINGS_SECTION(mixer),
    Member<DevelopSettings>{"point_colors", &read_point_colors},
    SETTINGS_SECTION(bw_mix),
    SETTINGS_SECTION(grading),
    SETTINGS_SECTION(effects),
    SETTINGS_SECTION(vignette),
    SETTINGS_SECTION(grain),
    SETTINGS_SECTION(detail),
    SETTINGS_SECTION(optics),
    SETTINGS_SECTION(geometry),
    SETTINGS_SECTION(crop),
    member<&DevelopSettings::orientation>("orientation"),
    member<&DevelopSettings::masks>("masks"),
    member<&DevelopSettings::spots>("spots"),
    member<&DevelopSettings::red_eye>("red_eye"),
    member<&DevelopSettings::lens_blur>("lens_blur"),
    SETTINGS_SECTION(enhance),
    SETTINGS_SECTION(calibration),
    Member<DevelopSettings>{"disabled_sections", &read_disabled_sections},
};

#undef SETTINGS_SECTION

// Strict comparisons, so a rectangle of zero width or height fails, and so does one with a NaN
// edge.
bool well_formed(const Rect& r) { return r.x0 < r.x1 && r.y0 < r.y1; }

// A patch that sets temperature or tint without naming the scale means the legacy scale.
bool patch_sets_legacy_white_balance(const Json& patch) {
  if (!patch.is_object()) return false;
  const auto wb = patch.find("wb");
  if (wb == patch.end() || !wb->is_object()) return false;
  // Only the presence of the keys counts, so a "scale" of null still names the scale.
  return (wb->contains("temp") || wb->contains("tint")) && !wb->contains("scale");
}

// A NaN coordinate passes through std::clamp unchanged; the order and number of points stay as
// they are.
void clamp_points(std::vector<Point>& points) {
  for (Point& p : points) {
    p.x = std::clamp(p.x, 0.0, 1.0);
    p.y = std::clamp(p.y, 0.0, 1.0);
  }
}

}  // namespace

void json_merge(Json& target, const Json& patch) {
  if (!target.is_object() || !patch.is_object()) {
    target = patch;
    return;
  }
  // Only objects merge member by member; an array in the patch replaces the target's whole array.
  // A null is stored and does not delete the key.
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const auto found = target.find(it.key());
    if (found != target.end() && found->is_object() && it->is_object()) {
      json_merge(*found, *it);
    } else {
      target[it.key()] = *it;
    }
  }
}

Result<DevelopSettings> DevelopSettings::from_value(const Json& value) {
  DevelopSettings start;
  // A fresh record holds 14, but the writer leaves "process" out when it is 1, so an absent key
  // has to read as 1.
  start.process = 1;
  return json_read::read_record(value, "struct DevelopSettings", kRecordMembers, std::move(start));
}

Result<DevelopSettings> DevelopSettings::merged_with(const DevelopSettings& base, const Json& patch) {
  Json tree = to_value(base);
  json_merge(tree, patch);
  auto read = from_value(tree);
  if (!read) return read;
  DevelopSettings& s = *read;
  // The patch is examined, not the merged tree: with a Kelvin base the tree still carries the
  // base's "scale", and a patch of "temp" alone would otherwise be read as kelvin.
  if (patch_sets_legacy_white_balance(patch)) s.wb.scale = WbModel::Legacy;
  clamp_params(s);
  clamp_points(s.curve.master);
  clamp_points(s.curve.red);
  clamp_points(s.curve.green);
  clamp_points(s.curve.blue);
  Rect& r = s.crop.geometry.rect;
  // Only an unrotated crop is cut to the photo: edges -0.2 and 1.3 become 0 and 1. With an angle
  // the edges stay as given.
  if (s.crop.geometry.angle == 0) {
    r.x0 = std::max(r.x0, 0.0);
    r.y0 = std::max(r.y0, 0.0);
    r.x1 = std::min(r.x1, 1.0);
    r.y1 = std::min(r.y1, 1.0);
  }
  // Runs after the cut, which can itself invert a rectangle: x0 1.2 and x1 1.5 become 1.2 and 1.0,
  // so the base's rectangle is taken, or the default one if the base's is no better.
  if (!well_formed(r)) r = well_formed(base.crop.geometry.rect) ? base.crop.geometry.rect : Rect{};
  return read;
}

Json DevelopSettings::detail_and_optics(const DevelopSettings& s) {
  Json tree = to_value(s);
  if (!tree.is_object()) return tree;
  // The writer emits this key only when true; here false is stored too.
  if (const auto detail = tree.find("detail"); detail != tree.end() && detail->is_object()) {
    (*detail)["nr_outliers"] = s.detail.nr_outliers;
  }
  // An unset switch and a value that is not finite are both stored as null, so the keys exist in
  // either case.
  if (const auto optics = tree.find("optics"); optics != tree.end() && optics->is_object()) {
    (*optics)["ai_defringe"] = std::isfinite(s.optics.ai_defringe) ? Json(s.optics.ai_defringe) : Json(nullptr);
    (*optics)["ai_defringe_on"] = s.optics.ai_defringe_on ? Json(*s.optics.ai_defringe_on) : Json(nullptr);
  }
  return tree;
}

}  // namespace sandrel_develop
