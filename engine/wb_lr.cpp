/*
 * Turns slider values into three byte tables and maps the red, green and blue bytes through them.
 * apply_with picks one of two paths: pair_tables looks each slider up in its own table and chains
 * the two curves, while the grid path blends four measured curve sets around the point. Both paths
 * work on 33-knot curves, force them to be non-decreasing, and sample them at the 256 byte values
 * before any pixel is touched.
 */
#include "engine/wb_lr.h"

#include <algorithm>
#include <cmath>

#include "engine/lr_common.h"

namespace engine::wb_lr {
namespace {

#include "engine/data/wb_lr_tables.inc"

constexpr float kTempKnots[5] = {-50.0f, -23.0f, 0.0f, 25.0f, 50.0f};
constexpr float kTintKnots[5] = {-50.0f, -18.0f, 0.0f, 25.0f, 50.0f};

// NaN and infinities become 0, which the callers treat as a slider that is off.
float sanitize(float v) { return std::isfinite(v) ? std::clamp(v, -100.0f, 100.0f) : 0.0f; }

float curve_at(const std::array<float, 33>& knots, float q) { return lr::lookup(knots, q); }

// Byte 0 lands on knot 0 and byte 255 on knot 32; min keeps rounding from passing the last knot.
float input_position(int i) { return std::min(static_cast<float>(i) * 32.0f / 255.0f, 32.0f); }

// Replaces each knot by the highest value so far, so 0.2, 0.5, 0.4 becomes 0.2, 0.5, 0.5.
void make_monotone(ChannelCurves& c) {
  for (auto& ch : c.c) {
    float top = 0.0f;
    for (float& v : ch) {
      v = std::clamp(v, 0.0f, 1.0f);
      top = std::max(top, v);
      v = top;
    }
  }
}

void apply_tables(std::span<std::uint8_t> pixels, const ByteTables& t) { lr::map_rgb_bytes(pixels, t[0], t[1], t[2]); }

// The cell of x among five knots, and its fraction.
std::pair<int, float> cell(const float (&knots)[5], float x) {
  // A value equal to an inner knot falls in the cell on its left with fraction 1. For the
  // temperature knots, x = 10 gives cell 2 and fraction 10 / 25 = 0.4.
  const int c = x <= knots[1] ? 0 : x <= 0.0f ? 1 : x <= knots[3] ? 2 : 3;
  const float f = std::clamp((x - knots[c]) / (knots[c + 1] - knots[c]), 0.0f, 1.0f);
  return {c, f};
}

// The comparison is exact, so callers must pass values taken from the knot arrays, not computed
// ones.
bool is_knot(const float (&knots)[5], float x) { return std::find(std::begin(knots), std::end(knots), x) != std::end(knots); }

}  // namespace

std::span<const ChannelCurveSample> temperature_table() { return kTemperature; }
std::span<const ChannelCurveSample> tint_table() { return kTint; }
std::span<const WbGridSample> grid_table() { return kTemperatureTint; }
std::span<const ChannelCurveSample> local_temperature_table() { return kLocalTemperature; }
std::span<const ChannelCurveSample> local_tint_table() { return kLocalTint; }

ChannelCurves identity() {
  ChannelCurves id;
  for (auto& ch : id.c)
    for (int j = 0; j < 33; ++j) ch[j] = static_cast<float>(j) / 32.0f;
  return id;
}

ChannelCurves curves_for(std::span<const ChannelCurveSample> table, float x) {
  const auto b = lr::bracket(table, x, [](const ChannelCurveSample& s) { return s.value; });
  const ChannelCurves id = identity();
  ChannelCurves out = id;
  auto scaled = [&](const ChannelCurveSample& s, float f) {
    // f scales the distance from the identity, not the curve itself: f = 0 changes nothing and f =
    // 1 gives the record.
    for (int ch = 0; ch < 3; ++ch)
      for (int j = 0; j < 33; ++j) out.c[ch][j] = id.c[ch][j] + f * (s.curves.c[ch][j] - id.c[ch][j]);
  };
  if (b.lower && b.upper) {
    if (b.lower->value == b.upper->value) {
      out = b.lower->curves;
    } else {
      const float t = (x - b.lower->value) / (b.upper->value - b.lower->value);
      for (int ch = 0; ch < 3; ++ch)
        for (int j = 0; j < 33; ++j) {
          const float r = b.lower->curves.c[ch][j];
          out.c[ch][j] = r + t * (b.upper->curves.c[ch][j] - r);
        }
    }
  } else if (b.lower) {
    // The cap limits extrapolation: a record at 50 with x = 100 gives 1.5 rather than 2.
    scaled(*b.lower, std::min(x / b.lower->value, 1.5f));
  } else if (b.upper) {
    scaled(*b.upper, x / b.upper->value);
  }
  // Needed after scaling: a factor above 1 can push knots outside 0..1 or make the curve fall.
  make_monotone(out);
  return out;
}

ChannelCurves grid_curves(std::span<const ChannelCurveSample> temperature,
                          std::span<const ChannelCurveSample> tint, std::span<const WbGridSample> grid,
                          float t, float n) {
  if (!is_knot(kTempKnots, t) || !is_knot(kTintKnots, n)) return identity();
  if (t == 0.0f && n == 0.0f) return identity();
  auto record = [](std::span<const ChannelCurveSample> table, float v) {
    for (const auto& s : table)
      if (s.value == v) return s.curves;
    return identity();
  };
  // Points on an axis come from the single-slider tables, so the grid needs records only where
  // both values are non-zero.
  if (t == 0.0f) return record(tint, n);
  if (n == 0.0f) return record(temperature, t);
  for (const auto& g : grid)
    if (g.temperature == t && g.tint == n) return g.curves;
  return identity();
}

void apply(std::span<std::uint8_t> pixels, float temperature, float tint) {
  apply_with(pixels, temperature, tint, kTemperature, kTint, kTemperatureTint);
}

void apply_with(std::span<std::uint8_t> pixels, float temperature, float tint,
                std::span<const ChannelCurveSample> temperature_tab, std::span<const ChannelCurveSample> tint_tab,
                std::span<const WbGridSample> grid) {
  temperature = sanitize(temperature);
  tint = sanitize(tint);
  // This test must follow sanitize, so that a NaN slider counts as 0 here.
  if (temperature == 0.0f || tint == 0.0f || grid.empty()) {
    apply_pair(pixels, temperature, tint, temperature_tab, tint_tab);
    return;
  }
  temperature = std::clamp(temperature, -75.0f, 75.0f);
  tint = std::clamp(tint, -75.0f, 75.0f);
  // Brings both sliders inside the knots' -50..50 range with one common divisor, which keeps their
  // ratio. For 75 and 30, f is 1.5, so the lookup is at 50 and 20 and the result is then extended
  // by g = 1.5.
  const float f = std::max({1.0f, std::fabs(temperature) / 50.0f, std::fabs(tint) / 50.0f});
  const float t = temperature / f;
  const float n = tint / f;
  const float g = std::min(f, 1.5f);
  const auto [tc, tf] = cell(kTempKnots, t);
  const auto [nc, nf] = cell(kTintKnots, n);
  const ChannelCurves c00 = grid_curves(temperature_tab, tint_tab, grid, kTempKnots[tc], kTintKnots[nc]);
  const ChannelCurves c10 = grid_curves(temperature_tab, tint_tab, grid, kTempKnots[tc + 1], kTintKnots[nc]);
  const ChannelCurves c01 = grid_curves(temperature_tab, tint_tab, grid, kTempKnots[tc], kTintKnots[nc + 1]);
  const ChannelCurves c11 = grid_curves(temperature_tab, tint_tab, grid, kTempKnots[tc + 1], kTintKnots[nc + 1]);
  ChannelCurves curves;
  for (int ch = 0; ch < 3; ++ch)
    for (int j = 0; j < 33; ++j) {
      // Bilinear blend of the four corners: along temperature by tf first, then along tint by nf.
      const float v = (c00.c[ch][j] * (1 - tf) + c10.c[ch][j] * tf) * (1 - nf) +
                      (c01.c[ch][j] * (1 - tf) + c11.c[ch][j] * tf) * nf;
      const float id = static_cast<float>(j) / 32.0f;
      // Undoes the division by f by moving the blended curve further from the identity.
      curves.c[ch][j] = id + g * (v - id);
    }
  make_monotone(curves);
  ByteTables tables;
  for (int ch = 0; ch < 3; ++ch)
    for (int i = 0; i < 256; ++i) tables[ch][i] = lr::to_byte(255.0f * curve_at(curves.c[ch], input_position(i)));
  apply_tables(pixels, tables);
}

std::optional<ByteTables> pair_tables(float a, float b, std::span<const ChannelCurveSample> table_a,
                                      std::span<const ChannelCurveSample> table_b) {
  a = sanitize(a);
  b = sanitize(b);
  if (a == 0.0f && b == 0.0f) return std::nullopt;
  const ChannelCurves p = curves_for(table_a, a);
  const ChannelCurves q = curves_for(table_b, b);
  ByteTables tables;
  for (int ch = 0; ch < 3; ++ch)
    for (int i = 0; i < 256; ++i) {
      const float x = input_position(i);
      float v;
      if (a != 0.0f && b != 0.0f) {
        // The first curve's output, 0..1, becomes the knot position 0..32 at which the second
        // curve is read; no rounding to bytes happens in between.
        float y = 32.0f * curve_at(p.c[ch], x);
        // A NaN fails the comparison and becomes 0, so the second lookup gets a position in 0..32.
        y = y > 0.0f ? std::min(y, 32.0f) : 0.0f;
        v = curve_at(q.c[ch], y);
      } else if (a != 0.0f) {
        v = curve_at(p.c[ch], x);
      } else {
        v = curve_at(q.c[ch], x);
      }
      tables[ch][i] = lr::to_byte(255.0f * v);
    }
  return tables;
}

void apply_pair(std::span<std::uint8_t> pixels, float a, float b, std::span<const ChannelCurveSample> table_a,
                std::span<const ChannelCurveSample> table_b) {
  if (const auto tables = pair_tables(a, b, table_a, table_b)) apply_tables(pixels, *tables);
}

}  // namespace engine::wb_lr
