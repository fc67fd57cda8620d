// Local corrections, mask components and retouch spots of a Camera Raw preset.
#include "presets/crs_masks.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "presets/crs.h"

namespace presets::crs_masks {

using crs::plus_number;
using crs::xy_point;

namespace {

// A field's text; none when absent, without text or empty.
std::optional<std::string_view> field_text(const XmpNode& node, std::string_view name) {
  const auto t = crs::node_field_text(node, name);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

// Absent, empty, unreadable and non-finite text all give none, because plus_number keeps finite
// values only. Callers can therefore cover every bad case with one value_or default and calculate
// with the result directly.
std::optional<double> field_number(const XmpNode& node, std::string_view name) {
  const auto t = field_text(node, name);
  if (!t) return std::nullopt;
  return plus_number(*t);
}

// The sort has to come first, since std::unique removes only neighbouring duplicates. The result
// is in text order, not in the order the reasons were met.
void sort_unique(std::vector<std::string>& texts) {
  std::ranges::sort(texts);
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

bool is_filled_struct(const XmpNode& node) { return node.kind == XmpNode::Kind::Struct && !node.fields.empty(); }

}  // namespace

// A node that is not an array counts as a list of one, so callers read a single value and a list
// with the same loop; an empty array gives no items. The pointers refer into the node, so the tree
// must outlive them unchanged.
std::vector<const XmpNode*> items_of(const XmpNode& node) {
  std::vector<const XmpNode*> items;
  if (node.kind == XmpNode::Kind::Array) {
    items.reserve(node.items.size());
    for (const XmpNode& item : node.items) items.push_back(&item);
  } else {
    items.push_back(&node);
  }
  return items;
}

// A missing or empty flag counts as active. Only a text that is present and is neither "1" nor
// "true" switches the correction off.
bool correction_active(const XmpNode& correction) {
  const auto t = field_text(correction, "crs:CorrectionActive");
  return !t || crs::is_true_text(*t);
}

// ---- Mask components ----

double crs_number_or(const XmpNode& node, std::string_view name, double fallback) {
  // A node that is not a struct gives the fallback before any field is looked up.
  if (node.kind != XmpNode::Kind::Struct) return fallback;
  return field_number(node, "crs:" + std::string(name)).value_or(fallback);
}

// Words that do not read as numbers are skipped rather than ending the scan, so "0 x 1" gives 0
// and 1. Infinite and NaN words pass through, so callers must check the count and cope with values
// that are not finite.
std::vector<double> numbers_in_text(std::string_view text) {
  std::vector<double> numbers;
  for (std::string_view word : crs::unicode_words(text)) {
    if (const auto v = crs::parse_float(word)) numbers.push_back(*v);
  }
  return numbers;
}

namespace {

Json radial_shape(const XmpNode& node, std::string_view group) {
  const double l = crs_number_or(node, "Left", 0.25);
  const double r = crs_number_or(node, "Right", 0.75);
  const double t = crs_number_or(node, "Top", 0.25);
  const double b = crs_number_or(node, "Bottom", 0.75);
  const auto version = field_number(node, "crs:Version");
  const bool mask_group = group == kMaskGroup;
  double feather = field_number(node, "crs:Feather").value_or(50.0);
  // In the mask group a feather is halved unless a version of at least 2 is present, so the
  // default 50 becomes 25 there. The test is written as a negation so that a missing version takes
  // the halved path too.
  if (mask_group && !(version && *version >= 2.0)) feather *= 0.5;
  // Kept optional because a missing flag and a false one differ below: in the mask group a missing
  // flag means not inverted, while a false one with version 2 or later means inverted.
  std::optional<bool> flipped;
  if (const auto f = field_text(node, "crs:Flipped")) flipped = crs::is_true_text(*f);
  bool invert = false;
  if (mask_group) {
    invert = version && *version >= 2.0 && flipped ? !*flipped : false;
  } else {
    // Outside the mask group the version plays no part, and a missing flag gives the same result
    // as a false one: inverted.
    invert = !flipped || !*flipped;
  }
  Json shape = Json::object();
  shape["kind"] = "radial";
  shape["center"] = xy_point((l + r) * 0.5, (t + b) * 0.5);
  // The absolute value accepts edges in swapped order, and the floor of 0.001 keeps a box without
  // width from giving a zero radius. The same holds for ry.
  shape["rx"] = std::max(std::fabs(r - l) * 0.5, 0.001);
  shape["ry"] = std::max(std::fabs(b - t) * 0.5 * 0.6666666666666666, 0.001);
  shape["angle"] = crs_number_or(node, "Angle", 0.0);
  shape["feather"] = std::clamp(feather, 0.0, 100.0);
  shape["invert"] = invert;
  return shape;
}

// Builds one brush component with a single stroke from all readable dabs. Radius, hardness, flow
// and value are taken once from the mask node and hold for the whole stroke; without a single
// readable point the result is the reason text instead.
std::expected<Json, std::string> brush_shape(const XmpNode& node) {
  std::vector<const XmpNode*> dabs;
  if (const XmpNode* field = node.field("crs:Dabs")) dabs = items_of(*field);
  Json points = Json::array();
  std::size_t cursor = 0;
  while (auto p = next_dab_point(dabs, cursor)) points.push_back(std::move(*p));
  if (points.empty()) return std::unexpected(std::string("empty brush"));
  const auto value = field_number(node, "crs:MaskValue");
  Json stroke = Json::object();
  stroke["points"] = std::move(points);
  stroke["size"] = std::clamp(crs_number_or(node, "Radius", 0.03), 0.001, 1.0);
  stroke["feather"] = std::clamp(crs_number_or(node, "CenterWeight", 0.5) * 100.0, 0.0, 100.0);
  stroke["flow"] = std::clamp(crs_number_or(node, "Flow", 1.0) * 100.0, 0.0, 100.0);
  // The size of the value sets the density and its sign sets erasing: 0.5 gives density 50 and
  // paints, -1 gives density 100 and erases, and 0 gives density 0 and counts as erasing. A
  // missing value paints at 100.
  stroke["density"] = value ? std::min(std::fabs(*value) * 100.0, 100.0) : 100.0;
  stroke["erase"] = value && *value <= 0.0;
  return Json{{"kind", "brush"}, {"strokes", Json::array({std::move(stroke)})}};
}

// The engine's luminance scale: -8..+4 stops of the value raised to 2.2 onto 0..1.
double luminance_level(double v) {
  // The lower bound keeps the logarithm finite at zero. An input of 1 gives (0 + 8) / 12 = 0.667,
  // 0.5 gives (-2.2 + 8) / 12 = 0.483, and 0 falls far below the scale and is held at 0.
  const double w = std::clamp(v, 0.0001, 1.0);
  return std::clamp((std::log2(std::pow(w, 2.2)) + 8.0) / 12.0, 0.0, 1.0);
}

std::expected<Json, std::string> range_shape(const XmpNode& node) {
  // The range fields may sit in a nested struct or directly on the mask node; the nested one wins
  // when present.
  const XmpNode* range = node.field("crs:CorrectionRangeMask");
  if (range == nullptr) range = &node;
  const auto type = range->kind == XmpNode::Kind::Struct ? field_text(*range, "crs:Type") : std::nullopt;
  // Types "2" (luminance) and "3" (depth) are handled; a missing type or another one is reported
  // as a colour range.
  if (!type || (*type != "2" && *type != "3")) return std::unexpected(std::string("colour range"));
  if (*type == "2") {
    const auto text = field_text(*range, "crs:LumRange");
    // A missing text stands for the full range. The four numbers are read as outer low, inner low,
    // inner high and outer high, and another count is refused because the positions would lose
    // their meaning.
    const auto n = numbers_in_text(text ? *text : std::string_view("0 0 1 1"));
    if (n.size() != 4) return std::unexpected(std::string("luminance range"));
    Json shape = Json::object();
    shape["kind"] = "luminanceRange";
    const double na = luminance_level(n[0]);
    const double nb = luminance_level(n[1]);
    // The inner low value becomes the edge and its distance to the outer one the feather. For "0
    // 0.5 1 1" both lo and lo_feather are 0.483; values in reverse order give a feather of 0, not
    // a negative one.
    shape["lo"] = nb;
    shape["lo_feather"] = std::max(nb - na, 0.0);
    // An upper end of 1 is written directly, because luminance_level(1) is only 0.667 and would
    // cut off everything brighter than that.
    if (n[2] >= 1.0) {
      shape["hi"] = 1.0;
      shape["hi_feather"] = 0.0;
    } else {
      const double nc = luminance_level(n[2]);
      shape["hi"] = nc;
      shape["hi_feather"] = std::max(luminance_level(n[3]) - nc, 0.0);
    }
    return shape;
  }
  const auto text = field_text(*range, "crs:DepthRange");
  const auto n = numbers_in_text(text ? *text : std::string_view("0 0 1 1"));
  if (n.size() != 4) return std::unexpected(std::string("depth range"));
  // The words inf and nan get through numbers_in_text, so such values are written as null here.
  auto number = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  return Json{{"kind", "depthRange"}, {"lo", number(n[1])}, {"hi", number(n[2])},
              {"feather", number(std::max(n[1] - n[0], 0.0))}};
}

// Only the listed pairs of subtype and category become a component. Subtype "0" needs category
// "22", and subtype "3" needs "2" or "11"; everything else falls through to a reason naming the
// subtype, or "?" when there is none.
std::expected<Json, std::string> image_shape(const XmpNode& node) {
  const auto sub = field_text(node, "crs:MaskSubType");
  const auto category = [&] { return field_text(node, "crs:MaskSubCategoryID").value_or(""); };
  if (sub) {
    if (*sub == "1") return Json{{"kind", "subject"}};
    if (*sub == "2") return Json{{"kind", "sky"}};
    if (*sub == "0" && category() == "22") return Json{{"kind", "background"}};
    if (*sub == "3") {
      const std::string_view c = category();
      const char* part = c == "2" ? "skin" : c == "11" ? "teeth" : nullptr;
      if (part != nullptr) {
        return Json{{"kind", "people"}, {"person", 0}, {"parts", Json::array({part})}};
      }
    }
  }
  return std::unexpected("AI mask (" + std::string(sub ? *sub : "?") + ")");
}

}  // namespace

std::string_view without_byte_order_marks(std::string_view text) {
  // Loops because a text may start with several marks; the returned view still refers to the
  // caller's text.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

// Gives either a component or the short text that read_local_corrections adds to its dropped list.
// The group matters only for radial masks, whose feather and inversion depend on it.
std::expected<Json, std::string> parse_mask_components(const XmpNode& node, std::string_view group) {
  const auto what = node.kind == XmpNode::Kind::Struct ? field_text(node, "crs:What") : std::nullopt;
  if (!what) return std::unexpected(std::string("unknown mask"));
  const auto blend = field_number(node, "crs:MaskBlendMode");
  // The mode is cut toward zero, so 1.9 counts as 1. A missing, unreadable or unlisted mode ends
  // up as "add" below, and the saturating conversion keeps a huge number from overflowing.
  const std::int64_t mode = blend ? crs::trunc_int(*blend) : 0;
  const auto inverted = field_text(node, "crs:MaskInverted");

  std::expected<Json, std::string> shape;
  if (*what == "Mask/Gradient") {
    // Without coordinates the gradient runs from (0.5, 0) to (0.5, 1); each coordinate falls back
    // by itself.
    shape = Json{{"kind", "linear"},
                 {"start", xy_point(crs_number_or(node, "FullX", 0.5), crs_number_or(node, "FullY", 0.0))},
                 {"end", xy_point(crs_number_or(node, "ZeroX", 0.5), crs_number_or(node, "ZeroY", 1.0))}};
  } else if (*what == "Mask/CircularGradient") {
    shape = radial_shape(node, group);
  } else if (*what == "Mask/Paint") {
    shape = brush_shape(node);
  } else if (*what == "Mask/RangeMask") {
    shape = range_shape(node);
  } else if (*what == "Mask/Image") {
    shape = image_shape(node);
  } else {
    // An unhandled kind is reported without its prefix, "Mask/Foo" as "Foo"; a text that does not
    // contain the prefix gives an empty reason.
    const std::size_t at = what->find("Mask/");
    return std::unexpected(std::string(at == std::string_view::npos ? std::string_view() : what->substr(at + 5)));
  }
  if (!shape) return std::unexpected(std::move(shape).error());
  Json component = Json::object();
  component["op"] = mode == 1 ? "subtract" : mode == 2 ? "intersect" : "add";
  // This inversion belongs to the component as a whole and is kept apart from the "invert" a
  // radial shape carries itself.
  component["invert"] = inverted && crs::is_true_text(*inverted);
  component["shape"] = std::move(*shape);
  return component;
}

// ---- Local adjustments and corrections ----

namespace {

// One mapping from a local setting to a member of "adjust": the value times factor, held into
// lo..hi. An exposure of 0.5 with factor 4 becomes 2.0, and 1.5 becomes 6.0, held at 4.0.
struct AdjustRow {
  std::string_view name;
  std::string_view member;
  double factor;
  double lo;
  double hi;
};

// The order decides: three members appear twice, and the first row with a readable value wins. The
// names with 2012 must therefore stay ahead of LocalExposure, LocalContrast and LocalClarity.
constexpr std::array<AdjustRow, 22> kAdjustRows = {{
    {"LocalExposure2012", "exposure", 4.0, -4.0, 4.0},
    {"LocalContrast2012", "contrast", 100.0, -100.0, 100.0},
    {"LocalHighlights2012", "highlights", 100.0, -100.0, 100.0},
    {"LocalShadows2012", "shadows", 100.0, -100.0, 100.0},
    {"LocalWhites2012", "whites", 100.0, -100.0, 100.0},
    {"LocalBlacks2012", "blacks", 100.0, -100.0, 100.0},
    {"LocalClarity2012", "clarity", 100.0, -100.0, 100.0},
    {"LocalTexture", "texture", 100.0, -100.0, 100.0},
    {"LocalDehaze", "dehaze", 100.0, -100.0, 100.0},
    {"LocalTemperature", "temp", 100.0, -100.0, 100.0},
    {"LocalTint", "tint", 100.0, -100.0, 100.0},
    {"LocalSaturation", "saturation", 100.0, -100.0, 100.0},
    {"LocalHue", "hue", 100.0, -100.0, 100.0},
    {"LocalSharpness", "sharpness", 100.0, -100.0, 100.0},
    {"LocalLuminanceNoise", "noise", 100.0, -100.0, 100.0},
    {"LocalMoire", "moire", 100.0, -100.0, 100.0},
    {"LocalDefringe", "defringe", 100.0, -100.0, 100.0},
    {"LocalToningSaturation", "color_sat", 100.0, -100.0, 100.0},
    {"LocalToningHue", "color_hue", 1.0, 0.0, 360.0},
    {"LocalExposure", "exposure", 4.0, -4.0, 4.0},
    {"LocalContrast", "contrast", 100.0, -100.0, 100.0},
    {"LocalClarity", "clarity", 100.0, -100.0, 100.0},
}};

// Holds the same names as kAdjustRows and must be kept in step with it, or a setting that is
// applied would also be reported as dropped. The order is free, since the list is searched from
// start to end.
constexpr std::array<std::string_view, 22> kMappedLocal = {
    "LocalHue",         "LocalTint",           "LocalMoire",          "LocalDehaze",
    "LocalTexture",     "LocalClarity",        "LocalDefringe",       "LocalExposure",
    "LocalContrast",    "LocalSharpness",      "LocalToningHue",      "LocalWhites2012",
    "LocalBlacks2012",  "LocalSaturation",     "LocalShadows2012",    "LocalClarity2012",
    "LocalTemperature", "LocalExposure2012",   "LocalContrast2012",   "LocalHighlights2012",
    "LocalLuminanceNoise", "LocalToningSaturation",
};

bool is_brush(const Json& component) {
  const auto shape = component.find("shape");
  if (shape == component.end() || !shape->is_object()) return false;
  const auto kind = shape->find("kind");
  return kind != shape->end() && kind->is_string() && kind->get_ref<const std::string&>() == "brush";
}

// One brush component per op within a correction, holding that op's strokes in order.
std::vector<Json> merge_brushes(std::vector<Json> components) {
  std::vector<Json> out;
  std::vector<std::pair<std::string, std::size_t>> first_brush;  // op text -> index in out
  for (Json& component : components) {
    if (!is_brush(component)) {
      out.push_back(std::move(component));
      continue;
    }
    const auto op_it = component.find("op");
    // The op is compared as JSON text, so a component without one is grouped under "null". The
    // text is taken before the component is moved away.
    const std::string op = op_it == component.end() ? Json(nullptr).dump() : op_it->dump();
    const auto seen = std::ranges::find(first_brush, op, &std::pair<std::string, std::size_t>::first);
    if (seen == first_brush.end()) {
      // Stores the index the component is about to receive. An index stays valid when the vector
      // grows, where a pointer or reference would not.
      first_brush.emplace_back(op, out.size());
      out.push_back(std::move(component));
      continue;
    }
    Json& target = out[seen->second]["shape"];
    Json& later = component["shape"];
    const auto a = target.find("strokes");
    const auto b = later.find("strokes");
    if (a != target.end() && b != later.end() && a->is_array() && b->is_array()) {
      // Only the strokes move over; the op, the inversion and the place in the list stay those of
      // the first brush. Brush A, a radial and brush B, all "add", become A with B's strokes, then
      // the radial.
      for (Json& stroke : *b) a->push_back(std::move(stroke));
    }
  }
  return out;
}

}  // namespace

Json parse_local_adjustments(const XmpNode& correction) {
  Json adjust = Json::object();
  if (correction.kind == XmpNode::Kind::Struct) {
    for (const AdjustRow& row : kAdjustRows) {
      // Skips a member that an earlier row has already set. A row whose value is missing or
      // unreadable sets nothing, so a later row for the same member still gets its turn.
      if (adjust.contains(row.member)) continue;
      const auto v = field_number(correction, "crs:" + std::string(row.name));
      if (!v) continue;
      adjust[std::string(row.member)] = std::clamp(*v * row.factor, row.lo, row.hi);
    }
  }
  const auto a = correction.kind == XmpNode::Kind::Struct ? field_number(correction, "crs:CorrectionAmount")
                                                          : std::nullopt;
  // The amount is written even when no other setting was found. A fraction becomes a percentage:
  // 0.5 gives 50, 2.5 is held at 200, and a missing value gives 100.
  adjust["amount"] = std::clamp(a ? 100.0 * *a : 100.0, 0.0, 200.0);
  return adjust;
}

// Names the local settings that would change the picture but have no place in "adjust". Fields
// without a readable number and fields at their neutral value are passed over, so a preset that
// merely lists every setting reports nothing.
std::vector<std::string> unsupported_local_adjustments(const XmpNode& correction) {
  std::vector<std::string> names;
  if (correction.kind != XmpNode::Kind::Struct) return names;
  for (const auto& [key, value] : correction.fields) {
    if (!key.starts_with("crs:Local")) continue;
    const auto t = value.text();
    if (!t) continue;
    const auto v = plus_number(*t);
    if (!v) continue;
    // This setting rests at 100, the others at 0; comparing it with 0 would report an untouched
    // value.
    const double neutral = key == "crs:LocalCurveRefineSaturation" ? 100.0 : 0.0;
    if (*v == neutral) continue;
    // Drops the four characters of "crs:", since the mapped list holds bare names.
    const std::string_view name = std::string_view(key).substr(4);
    if (std::ranges::find(kMappedLocal, name) != kMappedLocal.end()) continue;
    names.emplace_back(name);
  }
  return names;
}

// Makes one mask for each active correction that has at least one usable component, going through
// the groups in their listed order. Inactive and empty corrections are skipped without a reason,
// while components that fail leave theirs in dropped.
LocalCorrections read_local_corrections(const XmpTree& tree) {
  LocalCorrections out;
  for (std::string_view group : kCorrectionGroups) {
    const auto it = tree.find(group);
    if (it == tree.end()) continue;
    for (const XmpNode* correction : items_of(it->second)) {
      if (!is_filled_struct(*correction) || !correction_active(*correction)) continue;
      std::vector<Json> components;
      if (const XmpNode* masks = correction->field("crs:CorrectionMasks")) {
        for (const XmpNode* element : items_of(*masks)) {
          auto component = parse_mask_components(*element, group);
          if (component) {
            components.push_back(std::move(*component));
          } else {
            out.dropped.push_back(std::move(component).error());
          }
        }
      }
      // A correction without a usable component makes no mask. The reasons of its failed
      // components are already recorded, but its unsupported settings are not, since nothing of it
      // is applied.
      if (components.empty()) continue;
      for (std::string& name : unsupported_local_adjustments(*correction)) out.dropped.push_back(std::move(name));
      components = merge_brushes(std::move(components));
      // Counted from the masks kept so far, so ids run from 1 without gaps across the groups, and
      // the fallback name "Mask 3" matches id 3.
      const std::size_t id = out.masks.size() + 1;
      const auto name = field_text(*correction, "crs:CorrectionName");
      Json mask = Json::object();
      mask["id"] = id;
      mask["name"] = name ? std::string(*name) : "Mask " + std::to_string(id);
      mask["visible"] = true;
      mask["invert"] = false;
      mask["components"] = Json(std::move(components));
      mask["adjust"] = parse_local_adjustments(*correction);
      out.masks.push_back(std::move(mask));
    }
  }
  sort_unique(out.dropped);
  return out;
}

// ---- Retouch spots ----

std::optional<Json> next_dab_point(std::span<const XmpNode* const> nodes, std::size_t& cursor) {
  // The cursor moves past each node, used or not, so repeated calls walk the list once and end
  // with none. A node yields at most one point, from its first two numbers: "d 0.5 0.4" gives
  // (0.5, 0.4), while a node with a single number is skipped.
  while (cursor < nodes.size()) {
    const XmpNode* node = nodes[cursor++];
    const auto text = node->text();
    if (!text) continue;
    // Declared anew for each node, so a lone number is never paired with one from the next node.
    std::optional<double> first;
    for (std::string_view word : crs::unicode_words(*text)) {
      const auto v = crs::parse_float(word);
      if (!v) continue;
      if (!first) {
        first = v;
        continue;
      }
      return xy_point(*first, *v);
    }
  }
  return std::nullopt;
}

namespace {

// Reads one structured spot, or gives the reason it cannot be used. The mask supplies the points
// and the size, while the item itself supplies the mode, source, feather and opacity.
std::expected<Json, std::string> struct_spot(const XmpNode& item) {
  const std::string no_mask = "spot without a mask";
  if (!is_filled_struct(item)) return std::unexpected(no_mask);
  const auto type = field_text(item, "crs:SpotType");
  // Only the exact text "clone" selects cloning; a missing or different type heals.
  const std::string mode = type && *type == "clone" ? "clone" : "heal";
  const XmpNode* masks = item.field("crs:Masks");
  if (masks == nullptr) return std::unexpected(no_mask);
  const XmpNode* mask = masks;
  if (masks->kind == XmpNode::Kind::Array) {
    if (masks->items.empty()) return std::unexpected(no_mask);
    // When the masks are a list, the first one alone defines the spot.
    mask = &masks->items.front();
  }
  if (!is_filled_struct(*mask)) return std::unexpected(std::string("unknown spot"));
  const auto what = field_text(*mask, "crs:What");
  if (!what) return std::unexpected(std::string("unknown spot"));

  Json points = Json::array();
  double size = 0.0;
  if (*what == "Mask/Paint") {
    std::vector<const XmpNode*> dabs;
    if (const XmpNode* field = mask->field("crs:Dabs")) dabs = items_of(*field);
    std::size_t cursor = 0;
    while (auto p = next_dab_point(dabs, cursor)) points.push_back(std::move(*p));
    if (points.empty()) return std::unexpected(std::string("empty brushed spot"));
    size = field_number(*mask, "crs:Radius").value_or(0.02);
  } else if (*what == "Mask/Ellipse") {
    const auto x = field_number(*mask, "crs:X");
    const auto y = field_number(*mask, "crs:Y");
    const auto sx = field_number(*mask, "crs:SizeX");
    if (!x || !y || !sx) return std::unexpected(std::string("ellipse spot"));
    points.push_back(xy_point(*x, *y));
    size = *sx;
  } else if (*what == "Mask/CircularGradient") {
    const auto top = field_number(*mask, "crs:Top");
    const auto left = field_number(*mask, "crs:Left");
    const auto bottom = field_number(*mask, "crs:Bottom");
    const auto right = field_number(*mask, "crs:Right");
    if (!top || !left || !bottom || !right) return std::unexpected(std::string("circular spot"));
    points.push_back(xy_point((*left + *right) * 0.5, (*top + *bottom) * 0.5));
    // Half the width serves as the size: Left 0.4 and Right 0.6 give 0.1. The height affects only
    // the centre.
    size = std::fabs(*right - *left) * 0.5;
  } else {
    std::string_view rest = *what;
    while (rest.starts_with("Mask/")) rest.remove_prefix(5);
    return std::unexpected(std::string(rest));
  }

  Json offset = nullptr;
  const auto state = field_text(item, "crs:SourceState");
  // A missing state counts as an explicit source. With any other state the offset stays null, even
  // when coordinates are present.
  const bool explicit_source = !state || *state == "sourceSetExplicitly";
  const auto sx = field_number(item, "crs:SourceX");
  const auto sy = field_number(item, "crs:OffsetY");
  if (explicit_source && sx && sy) {
    const Json& first = points.front();
    // A dab may hold inf or nan, which xy_point writes as null, and get<double> throws on null.
    // This check has to precede the subtraction.
    if (!first["x"].is_number() || !first["y"].is_number()) return std::unexpected(std::string("spot centre"));
    const double dx = *sx - first["x"].get<double>();
    const double dy = *sy - first["y"].get<double>();
    // A source that coincides with the first point counts as no source. The finite check catches a
    // difference that overflows.
    if (std::isfinite(dx) && std::isfinite(dy) && !(dx == 0.0 && dy == 0.0)) offset = xy_point(dx, dy);
  }
  Json spot = Json::object();
  spot["mode"] = mode;
  // The reference to the first point above refers into this array, so the move has to come after
  // the offset is worked out.
  spot["points"] = std::move(points);
  spot["size"] = std::clamp(size, 0.001, 0.25);
  spot["feather"] = std::clamp(100.0 * field_number(item, "crs:Feather").value_or(0.0), 0.0, 100.0);
  const auto opacity = field_number(item, "crs:Opacity");
  spot["opacity"] = std::clamp(opacity ? 100.0 * *opacity : 100.0, 0.0, 100.0);
  spot["source_offset"] = std::move(offset);
  return spot;
}

// Reads a spot written as one line of "name = value" pieces separated by commas. Centre and radius
// are required; without them the result is none, and the caller records no reason for it.
std::optional<Json> text_spot(const XmpNode& item) {
  const auto text = item.text();
  if (!text) return std::nullopt;
  std::map<std::string_view, std::string_view, std::less<>> pairs;
  std::string_view rest = *text;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      // Spaces around names and values are dropped, a repeated name keeps its last value, and a
      // piece without "=" is ignored. The views refer into the item's text, which outlives the
      // map.
      pairs.insert_or_assign(base::text::trim(piece.substr(0, eq)), base::text::trim(piece.substr(eq + 1)));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  auto number = [&](std::string_view key) -> std::optional<double> {
    const auto it = pairs.find(key);
    if (it == pairs.end()) return std::nullopt;
    const auto v = crs::parse_float(it->second);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
  };
  const auto cx = number("centerX");
  const auto cy = number("centerY");
  const auto radius = number("radius");
  if (!cx || !cy || !radius) return std::nullopt;
  const auto type = pairs.find("spotType");
  const auto state = pairs.find("sourceState");
  const bool explicit_source = state == pairs.end() || state->second == "sourceSetExplicitly";
  Json offset = nullptr;
  const auto sx = number("sourceX");
  const auto sy = number("sourceY");
  // Stored relative to the centre: a source x of 0.7 with a centre x of 0.5 gives 0.2. A source
  // equal to the centre leaves the offset null.
  if (explicit_source && sx && sy && (*sx != *cx || *sy != *cy)) offset = xy_point(*sx - *cx, *sy - *cy);
  const auto opacity = number("opacity");
  Json spot = Json::object();
  spot["mode"] = type != pairs.end() && type->second == "clone" ? "clone" : "heal";
  spot["points"] = Json::array({xy_point(*cx, *cy)});
  spot["size"] = std::clamp(*radius, 0.001, 0.25);
  spot["feather"] = 0.0;
  spot["opacity"] = std::clamp(opacity ? 100.0 * *opacity : 100.0, 0.0, 100.0);
  spot["source_offset"] = std::move(offset);
  return spot;
}

}  // namespace

RetouchSpots parse_retouch_spots(const XmpTree& tree) {
  RetouchSpots out;
  if (const auto it = tree.find("crs:RetouchAreas"); it != tree.end()) {
    for (const XmpNode* item : items_of(it->second)) {
      auto spot = struct_spot(*item);
      if (spot) {
        out.spots.push_back(std::move(*spot));
      } else {
        out.dropped.push_back(std::move(spot).error());
      }
    }
  }
  // The text form is read only when the structured form gave no spot, so a preset that carries
  // both does not get its spots twice. Reasons from the structured attempt are kept even if the
  // text form then succeeds.
  if (out.spots.empty()) {
    if (const auto it = tree.find("crs:RetouchInfo"); it != tree.end()) {
      for (const XmpNode* item : items_of(it->second)) {
        if (auto spot = text_spot(*item)) out.spots.push_back(std::move(*spot));
      }
    }
  }
  sort_unique(out.dropped);
  return out;
}

}  // namespace presets::crs_masks
