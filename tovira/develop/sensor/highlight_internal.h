// The pieces of highlight recovery shared by its measuring and its repair, for those two files
// and their tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sandrel/raster/image.h"

namespace tovira_develop::sensor::highlight {

using Vec3 = std::array<float, 3>;

// The share of chroma that the edge damping keeps at cells 1 .. n - 2 of a row of cell
// luminances `mid` between rows `above` and `below`: 1 - smoothstep of the larger of the cell's
// steps down to the lowest and up to the highest luminance of its 3 x 3 neighbourhood, the
// neighbours met row by row from the top left (base::fmin and base::fmax).
void edge_keep_row(const float* above, const float* mid, const float* below, std::size_t n,
                   float* keep);

// One pixel's part of its cell's sums, for a row of n pixels (rgb after rgb, weights k0, k1, k2):
// its weighted luminance l = max(k1 g, 0) + max(k0 r, 0) + max(k2 b, 0) (base::fmax), and where
// it is not flagged (flag[i] == 0), its largest channel m above a quarter of the clip level and
// l above 0.0001, its chroma terms max(k0 r, 0) q, max(k2 b, 0) q and q l with
// q = smoothstep((m / clip - 0.25) / (0.6 - 0.25)) / l; 0 elsewhere, which leaves a sum of
// non-negative terms as it was.
void pixel_terms(const float* p, const std::uint8_t* flag, std::size_t n, float k0, float k1,
                 float k2, float clip, float* out_l, float* out_r, float* out_b, float* out_w);

// any[i] = 1 where a channel of pixel i of a row of n (rgb after rgb) is at or above the clip
// level: threshold_flags(...).any().
void threshold_any_row(const float* p, std::size_t n, float clip, std::uint8_t* any);

// any[i] = 1 where pixel i of a row of n has a flag: threshold_any_row's, and where the row of
// the map (none: nullptr) has a non-zero byte, map_flags(...).any().
void flag_row(const float* p, std::size_t n, float clip, const std::uint8_t* map,
              std::uint8_t* any);

// One pass over a row of n pixels for the chroma measure: flag_row's flags (map: nullptr for
// none) into `flag`, pixel_terms' runs from those flags into out_l .. out_w; bit 0 of the result
// set where a pixel is flagged, bit 1 where bright_row would mark one.
unsigned measure_row(const float* p, const std::uint8_t* map, std::size_t n, float k0, float k1,
                     float k2, float clip, std::uint8_t* flag, float* out_l, float* out_r,
                     float* out_b, float* out_w);

// bright[i] = 1 where the largest channel of pixel i of a row of n (base::fmax), over the clip
// level, lies in [0.85, 1); 0 elsewhere (NaN included).
void bright_row(const float* p, std::size_t n, float clip, std::uint8_t* bright);

// The cells of a row of cells, each two pixels wide, from `rows` (1 or 2) pixel rows of
// pixel_terms' four runs (l, r, b, w of w values each, run after run, row after row): for cells
// 0 .. cells - 1 the sums of their pixels' terms, row by row and left to right from 0, over the
// pixel count; chroma gets the r, b and w quotients cell after cell, luminance base::fmax of
// l's quotient and 0.000001.
void cell_sums(const float* terms, std::size_t w, std::size_t rows, std::size_t cells,
               float* chroma, float* luminance);

inline float smoothstep(float t) {
  t = t < 0.0f ? 0.0f : t > 1.0f ? 1.0f : t;  // NaN stays NaN
  return t * t * (3.0f - 2.0f * t);
}

// Per channel: need (to be rebuilt) and clipped (known at or above the clip level).
struct PixelFlags {
  std::array<std::uint8_t, 3> need{};
  std::array<std::uint8_t, 3> clipped{};
  bool any() const { return need[0] || need[1] || need[2]; }
};

// Inline: both run for every pixel of the image, several times.
inline PixelFlags threshold_flags(const float* v, float clip) {
  PixelFlags f;
  for (int c = 0; c < 3; ++c) f.need[c] = f.clipped[c] = v[c] >= clip;
  return f;
}

inline PixelFlags map_flags(const float* v, float clip, std::uint8_t byte) {
  // A byte without flags, as nearly every pixel has, leaves the threshold flags.
  if (byte == 0) return threshold_flags(v, clip);
  PixelFlags f;
  std::array<std::uint8_t, 3> extra{};
  for (int c = 0; c < 3; ++c) {
    f.clipped[c] = v[c] >= clip || ((byte >> c) & 1);
    extra[c] = ((byte >> (3 + c)) & 1) && !f.clipped[c];
  }
  const int k = byte >> 6;
  if (k != 0 && !f.clipped[k - 1]) {
    const int j = k - 1;
    const bool old = extra[j];
    extra[j] = 0;
    const bool other = extra[0] || extra[1] || extra[2];
    const bool none_clipped = !f.clipped[0] && !f.clipped[1] && !f.clipped[2];
    for (int i = 0; i < 3; ++i) {
      if (i == j) continue;
      if (other) {
        extra[i] = !f.clipped[i];
      } else {
        extra[i] = old && none_clipped;
      }
    }
  }
  for (int c = 0; c < 3; ++c) f.need[c] = f.clipped[c] || extra[c];
  return f;
}

// A pyramid level of `Channels` floats a cell.
struct Level {
  sandrel_raster::FloatBuffer cells;
  std::size_t w = 0, h = 0;
};

// Bilinear read of a level at fine position (x, y) with scale s; positions clamp to the level.
// Inline: it runs for every pixel near the clipped ones, several times.
template <std::size_t N>
inline std::array<float, N> sample_level(const Level& level, float x, float y, float s) {
  std::array<float, N> out{};
  if (level.w == 0 || level.h == 0) return out;
  const float u = std::clamp((x + 0.5f) / s - 0.5f, 0.0f, static_cast<float>(level.w - 1));
  const float v = std::clamp((y + 0.5f) / s - 0.5f, 0.0f, static_cast<float>(level.h - 1));
  const auto x0 = static_cast<std::size_t>(u), y0 = static_cast<std::size_t>(v);
  const std::size_t x1 = std::min(x0 + 1, level.w - 1), y1 = std::min(y0 + 1, level.h - 1);
  const float fx = u - static_cast<float>(x0), fy = v - static_cast<float>(y0);
  const float* a = level.cells.data() + N * (y0 * level.w + x0);
  const float* b = level.cells.data() + N * (y0 * level.w + x1);
  const float* c = level.cells.data() + N * (y1 * level.w + x0);
  const float* d = level.cells.data() + N * (y1 * level.w + x1);
  for (std::size_t k = 0; k < N; ++k) {
    const float top = a[k] + (b[k] - a[k]) * fx;
    const float bottom = c[k] + (d[k] - c[k]) * fx;
    out[k] = top + (bottom - top) * fy;
  }
  return out;
}

// What the repair reads: the constants and the two colour fields at their finest level.
struct Fields {
  Vec3 k_weights{};    // K
  float clip = 0.99f;  // x
  Vec3 balance{};      // f
  Vec3 neutral{};      // f / S
  float balance_sum = 3.0f;
  float ceiling = 0.0f;       // Lclip
  Level chroma;               // r, b, w
  std::optional<Level> grid;  // a, b, c, w
};

std::optional<Vec3> candidate(const float* v, const Vec3& weighted, const PixelFlags& flags,
                              const Vec3& rho, float clip, float ceiling);

// Pulls a result that lifts clipped channels far beyond the headroom of the kept ones towards a
// neutral level; x is the result in weighted form, changed in place.
void overshoot(Vec3& x, const float* v, const Vec3& weighted, const PixelFlags& flags,
               const Fields& fields);

Vec3 repair_pixel(const Fields& fields, std::size_t px, std::size_t py, const float* v,
                  const PixelFlags& flags);

// Repairs the flagged pixels in place: threshold flags when the map is empty, else map flags with
// the second, threshold-only repair and the choice between the two. `flagged_rows`, when given
// (one byte a row), tells the rows that hold a flagged pixel: the others are not read.
void repair_rows(sandrel_raster::Rgb32f& image, const Fields& fields,
                 std::span<const std::uint8_t> clip_map,
                 std::span<const std::uint8_t> flagged_rows = {});

}  // namespace tovira_develop::sensor::highlight
