/*
 * Applies a 16 x 16 x 8 grid of colour matrices to an RGBA8 photo and measures how far the result
 * is from a target. One pixel walk finds the eight grid values around each pixel and hands them to
 * a callback, which either writes the output image or adds up the loss. Both callbacks evaluate
 * the grid through the same helper, so the loss is measured on the unrounded form of what the
 * image shows. The gradient goes back through the same indices and weights. Nothing is kept
 * between calls.
 */
#include "tools/slice.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tools {
namespace {

// One plane holds 2,048 floats, and the twelve coefficients lie one plane after another, which
// makes the 24,576 values of a grid.
constexpr std::size_t kPlane = 8 * 16 * 16;  // one coefficient's bins and cells

// Where a pixel reads the grid: the four cells and two bins around it with their weights.
struct Taps {
  std::size_t at[8];  // index within one coefficient's plane
  float w[8];
};

// Maps pixel 0 to cell 0 and the last pixel to cell 15, and returns the fraction between lo and lo
// + 1. Capping lo at 14 keeps lo + 1 inside the grid: the last pixel has t = 15, so lo = 14 and
// the fraction is 1. A size of 1 divides by 1 instead of 0 and reads cell 0.
float axis(std::uint32_t i, std::uint32_t size, std::size_t& lo) {
  const float t =
      std::clamp(static_cast<float>(i) / static_cast<float>(std::max(size, 2u) - 1), 0.0f, 1.0f) *
      15.0f;
  lo = std::min(static_cast<std::size_t>(std::floor(t)), std::size_t{14});
  return t - static_cast<float>(lo);
}

Taps taps(std::size_t x0, float fx, std::size_t y0, float fy, float guide) {
  const float z = guide * 7.0f;
  const std::size_t z0 = std::min(static_cast<std::size_t>(std::floor(z)), std::size_t{7});
  // At guide = 1, z is 7, so both bins are 7 and fz is 0; without this cap the second bin would
  // lie past the plane.
  const std::size_t z1 = std::min(z0 + 1, std::size_t{7});
  const float fz = z - static_cast<float>(z0);
  Taps t{};
  std::size_t n = 0;
  for (int iz = 0; iz < 2; ++iz) {
    const std::size_t zb = iz ? z1 : z0;
    const float wz = iz ? fz : 1.0f - fz;
    for (int iy = 0; iy < 2; ++iy) {
      const float wy = iy ? fy : 1.0f - fy;
      for (int ix = 0; ix < 2; ++ix) {
        const float wx = ix ? fx : 1.0f - fx;
        // Bins are outermost, then rows, then columns: bin 2, row 3, column 4 is (2 * 16 + 3) * 16
        // + 4 = 564.
        t.at[n] = (zb * 16 + y0 + static_cast<std::size_t>(iy)) * 16 + x0 +
                  static_cast<std::size_t>(ix);
        t.w[n] = wx * wy * wz;
        ++n;
      }
    }
  }
  return t;
}

// The slice at one pixel: out[3] before clamping.
template <class Fn>
void each_pixel(std::span<const std::uint8_t> photo, std::uint32_t width, std::uint32_t height,
                Fn&& fn) {
  for (std::uint32_t r = 0; r < height; ++r) {
    std::size_t y0 = 0;
    const float fy = axis(r, height, y0);
    for (std::uint32_t col = 0; col < width; ++col) {
      std::size_t x0 = 0;
      const float fx = axis(col, width, x0);
      // The cast comes before the multiplication so that the offset is not computed in 32 bits.
      const std::size_t i = (static_cast<std::size_t>(r) * width + col) * 4;
      const float c[3] = {photo[i] / 255.0f, photo[i + 1] / 255.0f, photo[i + 2] / 255.0f};
      const float guide =
          std::clamp(0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2], 0.0f, 1.0f);
      fn(i, c, taps(x0, fx, y0, fy, guide));
    }
  }
}

// Interpolates the twelve coefficients, then uses them as three rows of four: three colour factors
// and an offset for each output channel. out is left unclamped because slice_loss needs to see
// whether a value lies outside 0..1.
void apply(std::span<const float> grid, const float c[3], const Taps& t, float coef[12],
           float out[3]) {
  for (std::size_t k = 0; k < 12; ++k) {
    const float* g = grid.data() + k * kPlane;
    float v = 0.0f;
    for (std::size_t n = 0; n < 8; ++n) v += t.w[n] * g[t.at[n]];
    coef[k] = v;
  }
  for (std::size_t ch = 0; ch < 3; ++ch) {
    const float* m = coef + ch * 4;
    out[ch] = m[0] * c[0] + m[1] * c[1] + m[2] * c[2] + m[3];
  }
}

}  // namespace

std::vector<std::uint8_t> slice_image(std::span<const float> grid,
                                      std::span<const std::uint8_t> photo, std::uint32_t width,
                                      std::uint32_t height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  each_pixel(photo, width, height, [&](std::size_t i, const float c[3], const Taps& t) {
    float coef[12], o[3];
    apply(grid, c, t, coef, o);
    for (std::size_t ch = 0; ch < 3; ++ch) {
      out[i + ch] =
          static_cast<std::uint8_t>(std::lround(std::clamp(o[ch], 0.0f, 1.0f) * 255.0f));
    }
    out[i + 3] = 255;
  });
  return out;
}

double slice_loss(std::span<const float> grid, std::span<const std::uint8_t> photo,
                  std::span<const std::uint8_t> target, std::uint32_t width,
                  std::uint32_t height, std::span<float> dgrid) {
  const double n = 3.0 * static_cast<double>(width) * height;
  if (n == 0) return 0.0;
  // The derivative of e * e / n is 2 * e / n, so the factor 2 / n is worked out once here.
  const float scale = static_cast<float>(2.0 / n);
  double sum = 0.0;
  each_pixel(photo, width, height, [&](std::size_t i, const float c[3], const Taps& t) {
    float coef[12], o[3];
    apply(grid, c, t, coef, o);
    float dcoef[12];
    bool any = false;
    for (std::size_t ch = 0; ch < 3; ++ch) {
      const float v = std::clamp(o[ch], 0.0f, 1.0f);
      const float e = v - target[i + ch] / 255.0f;
      sum += static_cast<double>(e) * e;
      // The comparisons are strict, so an output of exactly 0 or 1 passes no gradient either.
      const float d = (o[ch] > 0.0f && o[ch] < 1.0f) ? scale * e : 0.0f;
      any = any || d != 0.0f;
      dcoef[ch * 4 + 0] = d * c[0];
      dcoef[ch * 4 + 1] = d * c[1];
      dcoef[ch * 4 + 2] = d * c[2];
      dcoef[ch * 4 + 3] = d;
    }
    // The loss is already summed at this point; only the gradient is skipped. An empty dgrid
    // therefore gives the loss alone.
    if (dgrid.empty() || !any) return;
    for (std::size_t k = 0; k < 12; ++k) {
      if (dcoef[k] == 0.0f) continue;
      float* g = dgrid.data() + k * kPlane;
      // This is apply's interpolation run backwards. It has to add, since neighbouring pixels
      // share cells, and in the top bin two of one pixel's own taps have the same index.
      for (std::size_t m = 0; m < 8; ++m) g[t.at[m]] += t.w[m] * dcoef[k];
    }
  });
  return sum / n;
}

double mean_abs_levels(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Images of different sizes are compared over the pixels both have; alpha is left out.
  const std::size_t n = std::min(a.size(), b.size()) / 4;
  if (n == 0) return 0.0;
  std::uint64_t sum = 0;
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t ch = 0; ch < 3; ++ch) {
      sum += static_cast<std::uint64_t>(std::abs(int(a[p * 4 + ch]) - int(b[p * 4 + ch])));
    }
  }
  return static_cast<double>(sum) / (3.0 * static_cast<double>(n));
}

}  // namespace tools
