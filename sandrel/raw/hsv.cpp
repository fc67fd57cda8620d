/*
 * Looks up hue, saturation and value corrections in a three-dimensional table, applies them to RGB
 * pixels, and builds the pair of tables and matrices for a given weight. hsv_apply turns a pixel
 * into hue, saturation and value, gets an interpolated entry from hsv_sample and converts the
 * corrected triple back to RGB. WorkingMaps::for_weight blends two optional tables through
 * hsv_blend and hsv_lerp and adds the matrices between Rec. 2020 and ProPhoto. Nothing here keeps
 * state between calls.
 */
#include "sandrel/raw/hsv.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "sandrel/color/color.h"
#include "tovira/cms/maths.h"

namespace sandrel_raw {
namespace {

using Entry = std::array<float, 3>;

// Hue shift in degrees, then the factors for saturation and value.
constexpr Entry kIdentityEntry{0.0f, 1.0f, 1.0f};

// Into [0, period): one period added or taken off near the range, a remainder otherwise.
float wrap_period(float v, float period) {
  if (v > -period && v < 0.0f) return v + period;
  if (v >= period && v < 2.0f * period) return v - period;
  if (v >= 0.0f && v < period) return v;
  // fmod keeps the sign of v: with a period of 360, -730 leaves -10, which becomes 350. An
  // infinite v gives NaN.
  const float r = std::fmod(v, period);
  return r < 0.0f ? r + period : r;
}

// clamp(v, lo, hi) with NaN taken as lo, so that no NaN reaches an index.
float clamp_index(float v, float lo, float hi) {
  if (!(v >= lo)) return lo;
  return v > hi ? hi : v;
}

// Weighting both ends returns exactly b at f = 1 for finite entries, which a + f * (b - a) need
// not do after rounding.
Entry mix(const Entry& a, const Entry& b, float f) {
  return {(1.0f - f) * a[0] + f * b[0], (1.0f - f) * a[1] + f * b[1],
          (1.0f - f) * a[2] + f * b[2]};
}

// val_divisions is not tested, since hsv_sample reads 0 or 1 as a single plane.
bool is_identity_table(const HsvTable& t) { return t.hue_divisions == 0 || t.sat_divisions == 0; }

float srgb_encode(float l) {
  return l <= 0.0031308f ? 12.92f * l : 1.055f * std::pow(l, 0.41666666f) - 0.055f;
}

float srgb_decode(float l) {
  return l <= 0.04045f ? l / 12.92f : std::pow((l + 0.055f) / 1.055f, 2.4f);
}

// The largest and smallest of three values, NaN components passed over (NaN when all are).
float max_of(float r, float g, float b) {
  float m = NAN;
  for (float v : {r, g, b}) {
    // The negated comparison is also true while m is still NaN, so the first number replaces it.
    if (!std::isnan(v) && !(v <= m)) m = v;
  }
  return m;
}

float min_of(float r, float g, float b) {
  float m = NAN;
  for (float v : {r, g, b}) {
    if (!std::isnan(v) && !(v >= m)) m = v;
  }
  return m;
}

}  // namespace

std::array<float, 3> hsv_sample(const HsvTable& t, float hue, float sat, float val) {
  if (is_identity_table(t)) return kIdentityEntry;
  const std::uint64_t hn = t.hue_divisions;
  const std::uint64_t sn = t.sat_divisions;
  const auto entry = [&](std::uint64_t v, std::uint64_t h, std::uint64_t s) {
    // Saturation varies fastest, then hue, then value. An index past the end of entries reads as
    // no correction.
    const std::uint64_t i = (v * hn + h) * sn + s;
    return i < t.entries.size() ? t.entries[i] : kIdentityEntry;
  };

  const float h_count = static_cast<float>(hn);
  const float x = clamp_index(wrap_period(hue, 360.0f) / 360.0f * h_count, 0.0f, h_count);
  const std::uint64_t h0 = std::min(static_cast<std::uint64_t>(std::floor(x)), hn - 1);
  // Hue is circular: with 90 divisions, 358 degrees gives x = 89.5, halfway between entries 89 and
  // 0.
  const std::uint64_t h1 = (h0 + 1) % hn;
  const float fh = std::clamp(x - static_cast<float>(h0), 0.0f, 1.0f);

  const float y = clamp_index(sat, 0.0f, 1.0f) * static_cast<float>(sn - 1);
  // Stopping at sn - 2 makes full saturation the upper end of the last interval, with fs = 1. A
  // single division gives s0 = s1 = 0.
  const std::uint64_t s0 =
      std::min(static_cast<std::uint64_t>(std::floor(y)), sn >= 2 ? sn - 2 : std::uint64_t{0});
  const std::uint64_t s1 = std::min(s0 + 1, sn - 1);
  const float fs = std::clamp(y - static_cast<float>(s0), 0.0f, 1.0f);

  const auto plane = [&](std::uint64_t v) {
    const Entry lo = mix(entry(v, h0, s0), entry(v, h0, s1), fs);
    const Entry hi = mix(entry(v, h1, s0), entry(v, h1, s1), fs);
    return mix(lo, hi, fh);
  };
  if (t.val_divisions < 2) return plane(0);
  const std::uint64_t vn = t.val_divisions;
  const float z = clamp_index(val, 0.0f, 1.0f) * static_cast<float>(vn - 1);
  const std::uint64_t va = std::min(static_cast<std::uint64_t>(std::floor(z)), vn - 2);
  const float fv = std::clamp(z - static_cast<float>(va), 0.0f, 1.0f);
  return mix(plane(va), plane(va + 1), fv);
}

std::array<float, 3> hsv_apply(const HsvTable& t, float r, float g, float b) {
  const std::array<float, 3> unchanged{r, g, b};
  if (is_identity_table(t)) return unchanged;
  const float v = max_of(r, g, b);
  // Also keeps the division c / v below away from zero.
  if (!(v > 0.0f) || !std::isfinite(v)) return unchanged;
  // An infinite component either way leaves the pixel as it is.
  const float c = v - min_of(r, g, b);
  if (!std::isfinite(c)) return unchanged;
  // A grey keeps hue 0 and has s = 0, so the table can change its value but not tint it.
  float hue = 0.0f;
  if (c > 0.0f) {
    // Exact comparison works because v is a copy of one component. For (1, 0.5, 1) red wins the
    // tie and -1 wraps to 5, which is 300 degrees.
    if (r == v) {
      hue = wrap_period((g - b) / c, 6.0f);
    } else if (g == v) {
      hue = (b - r) / c + 2.0f;
    } else {
      hue = (r - g) / c + 4.0f;
    }
    hue *= 60.0f;
  }
  const float s = c / v;
  const float l = t.srgb_value ? srgb_encode(std::min(v, 1.0f)) : v;
  const auto [dh, ks, kv] = hsv_sample(t, hue, s, l);

  // A negative component makes s exceed 1: (1, 0, -0.2) has s = 1.2. Such a saturation can be
  // lowered but not raised, so ks = 1.5 leaves 1.2 and ks = 0.5 gives 0.6.
  const float s2 = s <= 1.0f ? std::min(s * ks, 1.0f) : s * std::min(ks, 1.0f);
  float v2 = v;
  if (t.srgb_value) {
    if (v <= 1.0f) {
      // Skipping a factor of 1 avoids rounding from the encode and decode round trip.
      if (kv != 1.0f) v2 = srgb_decode(std::min(l * kv, 1.0f));
    } else {
      // Above 1 the encoded value l is held at 1, so the decoded factor scales v itself: v = 2
      // with kv = 0.5 gives about 2 * 0.214 = 0.428. Highlights are not brightened.
      v2 = v * std::min(srgb_decode(std::min(kv, 1.0f)), 1.0f);
    }
  } else {
    v2 = v <= 1.0f ? std::min(kv * v, 1.0f) : v * std::min(kv, 1.0f);
  }

  const float h2 = wrap_period(hue + dh, 360.0f) / 60.0f;
  const float sector = h2 >= 0.0f ? std::floor(h2) : 0.0f;  // NaN and negative: sector 0
  const float f = h2 - sector;
  // Across a sector p stays the smallest component, q falls from v2 to p and u rises from p to v2.
  // With s2 = 0.5, v2 = 1 and f = 0.25 they are 0.5, 0.875 and 0.625.
  const float p = (1.0f - s2) * v2;
  const float q = (1.0f - s2 * f) * v2;
  const float u = (1.0f - s2 * (1.0f - f)) * v2;
  switch (static_cast<int>(std::min(sector, 5.0f))) {
    case 0: return {v2, u, p};
    case 1: return {q, v2, p};
    case 2: return {p, v2, u};
    case 3: return {p, q, v2};
    case 4: return {u, p, v2};
    default: return {v2, p, q};
  }
}

std::optional<HsvTable> hsv_lerp(const HsvTable& a, const HsvTable& b, double w) {
  if (a.hue_divisions != b.hue_divisions || a.sat_divisions != b.sat_divisions ||
      a.val_divisions != b.val_divisions) {
    return std::nullopt;
  }
  // w is the share of a: 0.25 takes a quarter of a and three quarters of b.
  const float wa = static_cast<float>(std::clamp(w, 0.0, 1.0));
  const float wb = 1.0f - wa;
  HsvTable out;
  out.hue_divisions = a.hue_divisions;
  out.sat_divisions = a.sat_divisions;
  out.val_divisions = a.val_divisions;
  out.srgb_value = a.srgb_value;
  const std::size_t n = std::min(a.entries.size(), b.entries.size());
  out.entries.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      out.entries[i][k] = a.entries[i][k] * wa + b.entries[i][k] * wb;
    }
  }
  return out;
}

std::optional<HsvTable> hsv_blend(const std::optional<HsvTable>& map_1,
                                  const std::optional<HsvTable>& map_2, double w) {
  // A lone table is used at full strength whatever w is, and two absent tables give an empty
  // result.
  if (!map_1) return map_2;
  if (!map_2) return map_1;
  if (auto mixed = hsv_lerp(*map_1, *map_2, w)) return mixed;
  // Tables of different dimensions cannot be mixed entry by entry, so the first one stands.
  return map_1;
}

namespace profile {

std::optional<WorkingMaps> WorkingMaps::for_weight(const tovira_raw::DngProfileData& tables,
                                                   double w) {
  std::optional<HsvTable> hs = hsv_blend(tables.hue_sat_map_1, tables.hue_sat_map_2, w);
  if (!hs && !tables.look_table) return std::nullopt;
  using sandrel_color::RgbSpace;
  // The rightmost factor acts first: Rec. 2020 to XYZ, adaptation from the D65 to the D50 white,
  // then XYZ to ProPhoto.
  const sandrel_color::Mat3 p = sandrel_color::Mat3::mul(
      sandrel_color::xyz_to_rgb(RgbSpace::PROPHOTO),
      sandrel_color::Mat3::mul(sandrel_color::bradford({0.3127, 0.329}, {0.3457, 0.3585}),
                               sandrel_color::rgb_to_xyz(RgbSpace::REC2020)));
  // Inverted before either matrix goes through to_f32, so the inverse does not inherit that
  // rounding.
  const auto inverse = tovira_cms::Mat3{p.m}.inverse();
  if (!inverse) return std::nullopt;
  WorkingMaps out;
  out.hue_sat_map = std::move(hs);
  out.look_table = tables.look_table;
  out.to_prophoto = p.to_f32();
  out.from_prophoto = sandrel_color::Mat3{inverse->m}.to_f32();
  return out;
}

}  // namespace profile
}  // namespace sandrel_raw
