/*
 * Computes image rows element by element, on top of run_rows, which hands out disjoint rows that
 * may be worked on at the same time. Two adapters turn a row into per-pixel or per-value calls, so
 * the plane and RGB kernels are little more than a formula; white balance instead takes the whole
 * row, to work on eight pixels at once. Inputs are indexed with the destination's own index and
 * width and no size is checked, so they must have the destination's shape.
 */
#include "sandrel/pipeline/row_kernels.h"

#include <cmath>
#include <cstdint>
#include <span>

#include "base/rgb_lanes.h"

#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline {

namespace {

// Runs f(dst_pixel, src_pixel) for the RGB pixels of every row.
template <class F>
void rgb_pixels(Rgb32f& dst, const Rgb32f& src, F&& f) {
  // The row length is in floats, three to a pixel, so y is an image row and the same offset finds
  // its source.
  run_rows(std::span<float>(dst.data), 3 * dst.width, [&](std::span<float> row, std::size_t y) {
    const float* in = src.data.data() + 3 * y * dst.width;
    for (std::size_t i = 0; i + 2 < row.size(); i += 3) f(row.data() + i, in + i);
  });
}

// Runs dst[i] = f(i) over the rows of a plane.
template <class F>
void plane_values(Plane32f& dst, F&& f) {
  // f receives the index into the whole plane, not the column, so a body can index other planes
  // directly.
  run_rows(std::span<float>(dst.data), dst.width, [&](std::span<float> row, std::size_t y) {
    const std::size_t first = y * dst.width;
    for (std::size_t x = 0; x < row.size(); ++x) row[x] = f(first + x);
  });
}

float positive_or_zero(float v) { return v > 0.0f ? v : 0.0f; }

}  // namespace

namespace {

using WbLanes = base::RgbLanes;
using WbMask = std::int32_t __attribute__((vector_size(32)));

// positive_or_zero of v * gain in eight lanes, in place: the lanes not above 0 (NaN among them)
// become +0. (By reference: see base/rgb_lanes.h.)
[[gnu::always_inline]] inline void gain_positive_lanes(WbLanes& v, float gain) {
  // The comparison gives all-one or all-zero bits per lane, so the AND keeps a positive value
  // exactly and turns the rest into +0 without a branch.
  const WbLanes s = v * gain;
  const WbMask above = s > 0.0f;
  v = __builtin_bit_cast(WbLanes, __builtin_bit_cast(WbMask, s) & above);
}

// One row of n pixels in place, eight pixels a step with each lane's arithmetic that of the
// tail's loop.
template <bool kMatrix>
[[gnu::always_inline]] inline void wb_gain_body(float* __restrict row, std::size_t n,
                                                const float* __restrict m, float gain) {
  std::size_t i = 0;
  // With n = 19, two steps cover pixels 0 to 15 and the tail loop does the last three.
  for (; i + 8 <= n; i += 8) {
    float* p = row + 3 * i;
    WbLanes r, g, b;
    base::split_rgb8(p, r, g, b);
    if constexpr (kMatrix) {
      // Copies are needed because r and g are overwritten while later rows of the matrix still
      // read them. The brackets match the tail's sum; changing one side alone could make a pixel's
      // result depend on its column.
      const WbLanes r0 = r, g0 = g, b0 = b;
      r = (m[0] * r0 + m[1] * g0) + m[2] * b0;
      g = (m[3] * r0 + m[4] * g0) + m[5] * b0;
      b = (m[6] * r0 + m[7] * g0) + m[8] * b0;
    }
    gain_positive_lanes(r, gain);
    gain_positive_lanes(g, gain);
    gain_positive_lanes(b, gain);
    base::join_rgb8(r, g, b, p);
  }
  for (; i < n; ++i) {
    float* px = row + 3 * i;
    float c[3] = {px[0], px[1], px[2]};
    if constexpr (kMatrix) {
      const float r = c[0], g = c[1], b = c[2];
      for (std::size_t k = 0; k < 3; ++k) c[k] = (m[3 * k] * r + m[3 * k + 1] * g) + m[3 * k + 2] * b;
    }
    for (std::size_t k = 0; k < 3; ++k) px[k] = positive_or_zero(c[k] * gain);
  }
}

// `m` is the row-major 3x3 matrix, or null for none.
[[gnu::target_clones("avx2", "default")]] void wb_gain_row(float* row, std::size_t n,
                                                           const float* m, float gain) {
  if (m != nullptr) {
    wb_gain_body<true>(row, n, m, gain);
  } else {
    wb_gain_body<false>(row, n, m, gain);
  }
}

}  // namespace

void wb_gain_rows(Rgb32f& image, const std::optional<std::array<float, 9>>& matrix, float gain) {
  const float* m = matrix ? matrix->data() : nullptr;
  run_rows(std::span<float>(image.data), 3 * image.width, [&](std::span<float> row, std::size_t) {
    wb_gain_row(row.data(), row.size() / 3, m, gain);
  });
}

namespace local {

void chroma_plane_rows(Rgb32f& dst, const Rgb32f& src) {
  rgb_pixels(dst, src, [](float* out, const float* in) {
    const float y = luma_2020(in[0], in[1], in[2]);
    // Written so that a NaN fails the test and takes the floor. For (0.5, 0.25, 0.1), y is about
    // 0.307 and the output about (1.63, 0.81, 0.33).
    const float d = y > 1e-6f ? y : 1e-6f;
    for (std::size_t k = 0; k < 3; ++k) out[k] = in[k] / d;
  });
}

}  // namespace local

namespace upright {

void clamp_rgb_rows(Rgb32f& dst, const Rgb32f& src) {
  rgb_pixels(dst, src, [](float* out, const float* in) {
    for (std::size_t k = 0; k < 3; ++k) out[k] = positive_or_zero(in[k]);
  });
}

void tone_plane_rows(Plane32f& dst, const Plane32f& src, float scale) {
  constexpr float kExponent = 1.0f / 2.4f;
  plane_values(dst, [&](std::size_t i) {
    // The cap follows the division: 0.36 at scale 0.18 gives 2, is cut to 1.5 and comes out near
    // 1.18, the largest result.
    const float v = positive_or_zero(src.data[i]) / scale;
    return std::pow(v < 1.5f ? v : 1.5f, kExponent);
  });
}

}  // namespace upright

namespace masks {

void eval_component_rows_a(Plane32f& plane) {
  // Works in place because each value reads only its own element. A logit of 0 gives 0.5; a very
  // negative one overflows exp to infinity and gives 0.
  plane_values(plane, [&](std::size_t i) { return 1.0f / (std::exp(-plane.data[i]) + 1.0f); });
}

void guided_cross_square_rows(Plane32f& dst, const Plane32f& guide) {
  plane_values(dst, [&](std::size_t i) { return guide.data[i] * guide.data[i]; });
}

void guided_cross_product_rows(Plane32f& dst, const Plane32f& guide, const Plane32f& input) {
  plane_values(dst, [&](std::size_t i) { return guide.data[i] * input.data[i]; });
}

void eval_mask_rows_a(Plane32f& dst, const Plane32f& a, const Plane32f& b) {
  // The result is NaN only where both planes are NaN.
  plane_values(dst, [&](std::size_t i) { return max_skip_nan(a.data[i], b.data[i]); });
}

}  // namespace masks
}  // namespace sandrel_pipeline
