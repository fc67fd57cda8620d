// Preset blending: a preset tree turned into a patch at an intensity and merged onto a record,
// then the preset's masks appended.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "sandrel/color/spline.h"
#include "sandrel/develop/preset.h"

namespace sandrel_develop {

using Json = nlohmann::json;

namespace blend {

namespace {

// Accepts a null pointer or a non-object and answers null for both, so callers can pass the result
// of an earlier lookup straight in. The pointer refers into the tree and lasts as long as that
// entry does.
const Json* entry(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// The scale in which an object's "temp" and "tint" are given.
std::string_view scale_of(const Json* object) {
  // A missing object, a missing scale and a scale that is no string all count as "legacy", so two
  // such objects compare as having the same scale. The view refers into the object's own string.
  const Json* scale = entry(object, "scale");
  return scale != nullptr && scale->is_string() ? std::string_view(scale->get_ref<const std::string&>())
                                                : std::string_view("legacy");
}

// Control points of two curves do not correspond one to one, so both curves are evaluated at the
// union of their x positions and mixed there.
Json blend_curves(const std::vector<std::pair<double, double>>& from,
                  const std::vector<std::pair<double, double>>& to, double t) {
  using sandrel_color::spline::Spline;
  const Spline a = Spline::make(from);
  const Spline b = Spline::make(to);
  std::vector<double> xs;
  xs.reserve(a.xs.size() + b.xs.size());
  for (double x : a.xs) xs.push_back(std::clamp(x, 0.0, 1.0));
  for (double x : b.xs) xs.push_back(std::clamp(x, 0.0, 1.0));
  // Sorting puts equal and nearly equal positions side by side, which the gap test below depends
  // on.
  std::ranges::sort(xs);
  Json points = Json::array();
  bool first = true;
  double last = 0.0;
  for (double x : xs) {
    // Drops positions closer than 1e-6 to the last one kept, such as an end point both curves
    // share. The first flag is needed because last starts at 0 and a point at x = 0 would
    // otherwise be dropped.
    if (!first && x - last < 1e-6) continue;
    first = false;
    last = x;
    const double ya = a.eval(x);
    const double yb = b.eval(x);
    // With ya = 0.4 and yb = 0.6, t = 0.5 gives 0.5 and t = 2 goes past the preset to 0.8; at t =
    // 5 the sum 1.4 is held at 1.
    points.push_back(Json{{"x", x}, {"y", std::clamp(ya + t * (yb - ya), 0.0, 1.0)}});
  }
  return points;
}

}  // namespace

std::optional<std::vector<std::pair<double, double>>> parse_point_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::pair<double, double>> points;
  points.reserve(value.size());
  for (const Json& p : value) {
    // Two entries in total plus both keys found below leaves no room for a third key. An empty
    // array passes as an empty list, which is different from none.
    if (!p.is_object() || p.size() != 2) return std::nullopt;
    const Json* x = entry(&p, "x");
    const Json* y = entry(&p, "y");
    if (x == nullptr || y == nullptr || !x->is_number() || !y->is_number()) return std::nullopt;
    points.emplace_back(x->get<double>(), y->get<double>());
  }
  return points;
}

// Tries the cases in order: curve, no neutral, number, and last a switch at t = 0.5 for what
// cannot be mixed.
std::optional<Json> blend_value(const Json* n, const Json& v, double t) {
  if (t > 0 && n != nullptr) {
    const auto from = parse_point_list(*n);
    const auto to = from ? parse_point_list(v) : std::nullopt;
    // One empty list is still blended as a curve, while two empty ones fall through to the switch.
    if (from && to && (!from->empty() || !to->empty())) return blend_curves(*from, *to, t);
  }
  if (n == nullptr) {
    if (t >= 0.5) return v;
    return std::nullopt;
  }
  // At least one side must be a float; two integers are switched, not mixed. From 3.0 to 7 at t =
  // 0.4 gives 3 + 0.4 * 4 = 4.6, but from integer 3 to integer 7 stays 3 until t reaches 0.5.
  if (n->is_number() && v.is_number() && (n->is_number_float() || v.is_number_float())) {
    const double a = n->get<double>();
    const double r = a + t * (v.get<double>() - a);
    // t has no upper bound, so the product can overflow or become NaN. The entry is then left out
    // of the patch.
    if (!std::isfinite(r)) return std::nullopt;
    return Json(r);
  }
  return t >= 0.5 ? v : *n;
}

Json blend_object(const Json* n, const Json& o, double t) {
  if (n != nullptr && !n->is_object()) n = nullptr;
  bool changed = false;
  for (auto it = o.begin(); it != o.end(); ++it) {
    // Strings and a boolean "enabled" are what decides whether the preset selects something
    // different at this level; a key the neutral lacks counts as different.
    if (!it->is_string() && !(it.key() == "enabled" && it->is_boolean())) continue;
    const Json* same = entry(n, it.key());
    if (same == nullptr || *same != *it) changed = true;
  }
  const bool weighs_white = o.contains("temp") || o.contains("tint");
  const bool scales_differ = weighs_white && scale_of(&o) != scale_of(n);

  Json r = Json::object();
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string& k = it.key();
    // These three belong together and are written after the loop, since values in different scales
    // cannot be mixed.
    if (scales_differ && (k == "scale" || k == "temp" || k == "tint")) continue;
    const Json* nk = entry(n, k);
    if (it->is_object()) {
      r[k] = blend_object(nk != nullptr && nk->is_object() ? nk : nullptr, *it, t);
    } else if (it->is_number() && changed && k == "amount") {
      // When the selection changed, the neutral amount measures something else, so the new amount
      // grows from 0. With neutral 100 and preset 80, t = 0.5 gives 40, while t = 0.4 keeps 100.
      // The zero is a float so that an integer amount is mixed too.
      if (t >= 0.5) {
        const Json zero(0.0);
        if (auto b = blend_value(&zero, *it, t)) r[k] = std::move(*b);
      } else if (nk != nullptr) {
        r[k] = *nk;
      }
    } else if (auto b = blend_value(nk, *it, t)) {
      r[k] = std::move(*b);
    }
  }
  if (scales_differ) {
    // Temp, tint and scale come from one side as a set. s may be null here, which entry allows.
    const Json* s = t >= 0.5 ? &o : n;
    for (const char* k : {"temp", "tint"}) {
      const Json* from = entry(s, k);
      if (o.contains(k) && from != nullptr) r[k] = *from;
    }
    const Json* scale = entry(s, "scale");
    // Written even if the source has no scale, so the patch states the scale its values are in.
    r["scale"] = scale != nullptr && scale->is_string() ? *scale : Json("legacy");
  }
  return r;
}

}  // namespace blend

namespace {

// The preset's masks appended onto `r`: each read as a mask, skipped when a mask of the same name
// with equal components is there already, given the next free id and its amount scaled by t.
void append_masks(DevelopSettings& r, const Json& masks, double t) {
  // Must cover each possible addition up front: by_name holds views of the mask names stored in
  // r.masks, and a reallocation could leave them dangling.
  r.masks.reserve(r.masks.size() + masks.size());
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_name;
  std::unordered_set<std::uint32_t> used;
  by_name.reserve(r.masks.size() + masks.size());
  used.reserve(r.masks.size() + masks.size());
  std::uint32_t highest = 0;
  for (std::size_t i = 0; i < r.masks.size(); ++i) {
    by_name[r.masks[i].name].push_back(i);
    used.insert(r.masks[i].id);
    highest = std::max(highest, r.masks[i].id);
  }
  // First id to try: 1 for an empty list, 8 if the highest is 7, and the lowest free one if the
  // highest is already UINT32_MAX.
  std::uint32_t c = 1;
  if (!r.masks.empty()) {
    if (highest < UINT32_MAX) {
      c = highest + 1;
    } else {
      while (used.contains(c)) ++c;
    }
  }
  for (const Json& element : masks) {
    Mask mask;
    // A returned error means the mask could not be read; it is skipped and the others still go in.
    if (read_into(element, mask)) continue;
    const auto named = by_name.find(mask.name);
    // Ids play no part in the comparison. Masks appended earlier in this loop are compared as
    // well, so a preset that lists the same mask twice adds it once.
    if (named != by_name.end()) {
      const bool duplicate = std::ranges::any_of(named->second, [&](std::size_t i) {
        return r.masks[i].components == mask.components;
      });
      if (duplicate) continue;
    }
    while (used.contains(c)) c = c == UINT32_MAX ? 1 : c + 1;
    mask.id = c;
    used.insert(c);
    // An amount of 100 becomes 50 at t = 0.5 and 150 at t = 1.5; at t = 3 it is held at 200.
    const double amount = mask.adjust.amount * t;
    // 0 times an unbounded intensity is no amount.
    mask.adjust.amount = std::isnan(amount) ? 0.0 : std::clamp(amount, 0.0, 200.0);
    r.masks.push_back(std::move(mask));
    // The key is taken from the stored mask because the local one has been moved from.
    by_name[r.masks.back().name].push_back(r.masks.size() - 1);
  }
}

}  // namespace

DevelopSettings DevelopSettings::blended_with(const DevelopSettings& base, const DevelopSettings& neutral,
                                              const Json& preset, double t) {
  // At full intensity the preset is merged as it stands, so its curves keep their own points and
  // no number is recomputed. A merge that fails gives back the base.
  if (std::fabs(t - 1) < 1e-9) {
    auto merged = merged_with(base, preset);
    return merged ? std::move(*merged) : base;
  }
  const Json b = to_value(base);
  Json n = detail_and_optics(neutral);
  if (n.is_object()) {
    if (!n.contains("hdr")) n["hdr"] = Hdr::serialize_value(neutral.hdr);
    if (b.is_object()) {
      for (const char* list : {"masks", "spots", "red_eye"}) {
        // The base's own lists act as neutral, so below t = 0.5 a preset's list resolves to what
        // the base has already.
        if (const auto it = b.find(list); it != b.end()) n[list] = *it;
      }
    }
  }
  const Json patch = preset.is_object() ? blend::blend_object(n.is_object() ? &n : nullptr, preset, t)
                                        : Json::object();
  auto merged = merged_with(base, patch);
  return merged ? std::move(*merged) : base;
}

DevelopSettings DevelopSettings::blend_preset(const Json& preset, const DevelopSettings& base,
                                              const DevelopSettings& neutral, double intensity) {
  // Caught first, as std::max would return the NaN and every later comparison with it would be
  // false.
  if (std::isnan(intensity)) return base;
  const double t = std::max(intensity, 0.0);
  const Json* masks = nullptr;
  if (preset.is_object()) {
    const auto it = preset.find("masks");
    if (it != preset.end() && it->is_array() && !it->empty()) masks = &*it;
  }
  DevelopSettings r;
  if (masks != nullptr) {
    // The list is taken out of a copy so that the merge does not treat it as a replacement for the
    // base's masks.
    Json rest = preset;
    rest.erase("masks");
    r = blended_with(base, neutral, rest, t);
  } else {
    r = blended_with(base, neutral, preset, t);
  }
  // Runs after the merge, so ids and duplicates are judged against the merged record. At intensity
  // 0 nothing is appended.
  if (masks != nullptr && t > 0) append_masks(r, *masks, t);
  return r;
}

// Passes base as the neutral too, so the blend starts from the current settings and not from
// defaults.
DevelopSettings blend_preset(const SettingsPreset& preset, const DevelopSettings& base, double t) {
  return DevelopSettings::blend_preset(preset.settings, base, base, t);
}

}  // namespace sandrel_develop
