/*
 * Computes film grain at a position in the grain frame and adds it to a display-encoded colour.
 * Control enters at apply_grain, which picks the model from the variant: classic_grain mixes two
 * calls of value_noise, while the crystal path takes box averages from summed-area tables in
 * grain_value and puts them on the colour in apply_value. A caller that already holds the crystal
 * value of a pixel passes it in and skips the table lookups. The functions keep no state, so the
 * same position, colour and settings give the same result.
 */
#include "sandrel/pipeline/finish/grain.h"

#include <cmath>
#include <limits>

#include "base/fminmax.h"

namespace sandrel_pipeline {

namespace finish {

namespace {

// The multipliers of the lattice hash are odd, so multiplying modulo 2^32 keeps distinct inputs
// distinct. Changing one changes the classic grain pattern of existing renders.
constexpr std::uint32_t kH0 = 0x8DA6B343u;
constexpr std::uint32_t kH1 = 0xD8163841u;
constexpr std::uint32_t kH2 = 0xCB1AB31Fu;
constexpr std::uint32_t kH3 = 0x5BD1E995u;

// Casting a float outside the int32 range is undefined, so such values saturate. The upper test
// uses 2^31 because the largest int32 has no exact float form.
std::int32_t grain_cell_index(float v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// Hashes a lattice corner to a repeatable value from -1 to just below 1: low bits 0 give -1,
// 0x8000 gives 0. Unsigned arithmetic wraps, so cells at negative positions need no special case.
float grain_lattice(std::uint32_t i, std::uint32_t j, std::uint32_t seed) {
  std::uint32_t h = (i * kH0) ^ (j * kH1) ^ (seed * kH2);
  h ^= h >> 13;
  h *= kH3;
  h ^= h >> 15;
  return static_cast<float>(h & 0xFFFFu) / 32768.0f - 1.0f;
}

}  // namespace

std::array<float, 2> grain_position(const std::array<double, 6>& a,
                                    const std::array<double, 2>& extent, std::uint64_t x,
                                    std::uint64_t y) {
  const double px = static_cast<double>(x) + 0.5;
  const double py = static_cast<double>(y) + 0.5;
  // Dividing by the longer extent keeps grain cells square: with a 6000 x 4000 photo the
  // normalised corner (1, 1) lands at (1, 0.667).
  const double n = std::fmax(extent[0], extent[1]);
  const double gx = (a[0] * px + a[2] * py + a[4]) * extent[0] / n;
  const double gy = (a[1] * px + a[3] * py + a[5]) * extent[1] / n;
  return {static_cast<float>(gx), static_cast<float>(gy)};
}

float value_noise(float x, float y, std::uint32_t seed) {
  if (!std::isfinite(x) || !std::isfinite(y)) return 0.0f;
  const float x0 = std::floor(x);
  const float y0 = std::floor(y);
  const auto i = static_cast<std::uint32_t>(grain_cell_index(x0));
  const auto j = static_cast<std::uint32_t>(grain_cell_index(y0));
  const float fx = x - x0;
  const float fy = y - y0;
  // The smooth weights have zero slope at both cell borders, so no crease shows along the lattice;
  // fx = 0.25 gives 0.156.
  const float u = fx * fx * (3.0f - 2.0f * fx);
  const float v = fy * fy * (3.0f - 2.0f * fy);
  const float h00 = grain_lattice(i, j, seed);
  const float h10 = grain_lattice(i + 1, j, seed);
  const float h01 = grain_lattice(i, j + 1, seed);
  const float h11 = grain_lattice(i + 1, j + 1, seed);
  const float a = h00 + (h10 - h00) * u;
  const float b = h01 + (h11 - h01) * u;
  return a + (b - a) * v;
}

Rgb classic_grain(const ClassicGrain& grain, const Rgb& e, float gx, float gy, float out_long,
                  bool hdr) {
  // Lattice cells per grain-frame unit: an output 3000 long with size 2 gives 1500, so cells are
  // two pixels wide when the whole photo is shown.
  const float f = out_long / grain.size;
  const float sx = gx * f;
  const float sy = gy * f;
  const float p1 = value_noise(sx, sy, grain.seed);
  // The second octave is 2.3 times finer, and its changed seed keeps it from being a shrunken copy
  // of the first.
  const float p2 = value_noise(2.3f * sx, 2.3f * sy, grain.seed ^ 0x55u);
  const float g = p1 * (1.0f - 0.5f * grain.roughness) + p2 * 0.7f * grain.roughness;
  float lum = 0.2126f * e[0] + 0.7152f * e[1] + 0.0722f * e[2];
  // Without this clamp an HDR luminance of 2 would make the mid-tone weight below negative and
  // invert the grain.
  if (hdr) lum = base::fmin(base::fmax(lum, 0.0f), 1.0f);
  // The weight is 1 at luminance 0.5 and falls to 0.35 at 0 and 1.
  const float k = grain.amount * g * (0.35f + 2.6f * lum * (1.0f - lum));
  if (!std::isfinite(k)) return e;
  return {e[0] + k, e[1] + k, e[2] + k};
}

Rgb apply_grain(const GrainParams& grain, const Rgb& e, float gx, float gy, float out_long,
                bool hdr, const float* row_value) {
  if (const auto* classic = std::get_if<ClassicGrain>(&grain)) {
    return classic_grain(*classic, e, gx, gy, out_long, hdr);
  }
  if (const auto* c = std::get_if<tovira_develop::crystal::CrystalGrain>(&grain)) {
    if (row_value != nullptr) return crystal::apply_value(c->strength, *row_value, e);
    return crystal::grain_at(*c, e, gx, gy);
  }
  return e;
}

}  // namespace finish

namespace crystal {

namespace {

// Reads a row-major table of (side + 1) x (side + 1) sums between its entries. At x = side the
// cell is the last one with fx = 1, which yields the final column exactly; an index past the table
// reads 0, so an empty table gives no grain.
float sat_bilinear(std::span<const float> s, std::uint64_t side, float x, float y) {
  const auto last = static_cast<float>(side - 1);
  const float ci = base::fmin(std::trunc(base::fmax(x, 0.0f)), last);
  const float cj = base::fmin(std::trunc(base::fmax(y, 0.0f)), last);
  const auto i = static_cast<std::uint64_t>(ci);
  const auto j = static_cast<std::uint64_t>(cj);
  const float fx = x - ci;
  const float fy = y - cj;
  const std::uint64_t row = side + 1;
  const auto at = [&](std::uint64_t r, std::uint64_t c) {
    const std::uint64_t k = r * row + c;
    return k < s.size() ? s[k] : 0.0f;
  };
  const float top = at(j, i) + (at(j, i + 1) - at(j, i)) * fx;
  const float bottom = at(j + 1, i) + (at(j + 1, i + 1) - at(j + 1, i)) * fx;
  return top + (bottom - top) * fy;
}

}  // namespace

// Beyond the seam the sum splits into the part up to the seam plus the wrapped remainder: x = side
// + 3 reads at 3 and adds the value at side. Both coordinates must lie in 0..2 * side, as one wrap
// per axis is handled.
float torus_integral(std::span<const float> table, std::uint64_t side, float x, float y) {
  if (side == 0) return 0.0f;
  const auto t = static_cast<float>(side);
  const bool wrap_x = x >= t;
  const bool wrap_y = y >= t;
  const float rx = wrap_x ? x - t : x;
  const float ry = wrap_y ? y - t : y;
  float v = sat_bilinear(table, side, rx, ry);
  if (wrap_x) v += sat_bilinear(table, side, t, ry);
  if (wrap_y) v += sat_bilinear(table, side, rx, t);
  if (wrap_x && wrap_y) v += sat_bilinear(table, side, t, t);
  return v;
}

float grain_value(const tovira_develop::crystal::CrystalGrain& grain, float gx, float gy) {
  const float w = grain.w;
  const float x0 = gx * kTileUnits - 0.5f * w;
  const float y0 = gy * kTileUnits - 0.5f * w;
  float sum = 0.0f;
  const std::uint64_t sides[2] = {tovira_develop::crystal::kTorus0,
                                  tovira_develop::crystal::kTorus1};
  for (int k = 0; k < 2; ++k) {
    const std::span<const float> s = grain.tables ? std::span<const float>(grain.tables->sat[k])
                                                  : std::span<const float>();
    const auto t = static_cast<float>(sides[k]);
    // Brings the box start into one period, so that its far edge crosses the seam at most once as
    // long as w is no larger than the tile.
    const float xt = x0 - std::floor(x0 / t) * t;
    const float yt = y0 - std::floor(y0 / t) * t;
    // The sum over the box comes from its four corners; the corner at (xt, yt) is added back
    // because both strips subtracted it.
    const float box = torus_integral(s, sides[k], xt + w, yt + w) -
                      torus_integral(s, sides[k], xt, yt + w) -
                      torus_integral(s, sides[k], xt + w, yt) + torus_integral(s, sides[k], xt, yt);
    sum += box;
  }
  return sum / (w * w);
}

finish::Rgb apply_value(float strength, float g, const finish::Rgb& e) {
  const float lum =
      base::fmin(base::fmax(0.2126f * e[0] + 0.7152f * e[1] + 0.0722f * e[2], 0.0f), 1.0f);
  const float k = g * strength * (1.0f - finish::srgb_to_linear(lum));
  if (!std::isfinite(k)) return e;
  finish::Rgb out = e;
  for (float& c : out) {
    const float v = base::fmin(base::fmax(c, 0.0f), 1.0f);
    // This is linear light times the slope of the sRGB curve, so adding k * lift approximates
    // scaling the linear value by 1 + k. At v = 0.5 the lift is 0.231.
    const float lift = v <= 0.04045f ? v : (v + 0.055f) / 2.4f;
    c += k * lift;
  }
  return out;
}

finish::Rgb grain_at(const tovira_develop::crystal::CrystalGrain& grain, const finish::Rgb& e,
                     float gx, float gy) {
  if (!std::isfinite(gx) || !std::isfinite(gy)) return e;
  return apply_value(grain.strength, grain_value(grain, gx, gy), e);
}

}  // namespace crystal

}  // namespace sandrel_pipeline
