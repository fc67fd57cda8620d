/*
 * Resizes float images one axis at a time: a table of source taps and weights is built for the
 * axis, then a pass over the rows applies it. The table's reach comes from support(), its raw
 * values from kernel() and its scaling from normalise(). The two-axis resize picks an order by
 * intermediate size and chains the single-axis methods, each building its own table and returning
 * a new image. Work is split by output row, so tasks write disjoint ranges and share only inputs
 * they read.
 */
#include "sandrel/raster/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "base/parallel.h"
#include "base/saturate.h"
#include "sandrel/raster/image.h"

namespace sandrel_raster {
namespace {

constexpr float kPi = 3.1415927f;

// An overflowing product becomes the largest size_t, so a huge cost compares as huge instead of
// wrapping to a small one.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::size_t>::max();
  return r;
}

// Horizontal pass over rows of `Channels` interleaved floats: every output sample sums its taps
// in table order, starting from 0, the order the GPU kernels use too.
template <std::size_t Channels>
void horizontal(std::span<const float> src, std::size_t src_width, std::span<float> dst,
                std::size_t dst_width, std::size_t height, const ResampleWeights& table) {
  base::parallel::for_each(height, [&](std::size_t y) {
    const float* in = src.data() + y * src_width * Channels;
    float* out = dst.data() + y * dst_width * Channels;
    for (std::size_t j = 0; j < dst_width; ++j) {
      const ResampleEntry& e = table[j];
      const float* p = in + e.first * Channels;
      // Summing in a local array means dst is only written, never read, so it may hold anything on
      // entry. An entry without weights stores zeros.
      float acc[Channels] = {};
      for (const float w : e.weights) {
        for (std::size_t c = 0; c < Channels; ++c) acc[c] = acc[c] + w * p[c];
        p += Channels;
      }
      for (std::size_t c = 0; c < Channels; ++c) out[j * Channels + c] = acc[c];
    }
  });
}

// Vertical pass: output row i accumulates whole source rows, tap by tap; `row` is the number of
// floats per row. The row is walked in blocks that stay in the first-level cache while every tap
// adds to them; each sample still takes its taps in table order.
void vertical(std::span<const float> src, std::span<float> dst, std::size_t row,
              std::size_t dst_height, const ResampleWeights& table) {
  constexpr std::size_t kBlock = 2048;
  base::parallel::for_each(dst_height, [&](std::size_t i) {
    const ResampleEntry& e = table[i];
    for (std::size_t x0 = 0; x0 < row; x0 += kBlock) {
      // The last block is the remainder: a row of 5000 floats goes as 2048, 2048 and 904.
      const std::size_t n = std::min(kBlock, row - x0);
      float* out = dst.data() + i * row + x0;
      for (std::size_t k = 0; k < e.weights.size(); ++k) {
        const float w = e.weights[k];
        const float* in = src.data() + (e.first + k) * row + x0;
        for (std::size_t x = 0; x < n; ++x) out[x] = out[x] + w * in[x];
      }
    }
  });
}

// True when the horizontal pass should run first: it may make up to four times as many
// intermediate samples as the vertical-first order before the vertical pass wins.
bool horizontal_first(std::size_t w, std::size_t h, std::size_t new_w, std::size_t new_h) {
  // For 1000 x 1000 to 500 x 100, a is 500000 and 4 * b is 400000, so the vertical pass goes
  // first; to 500 x 200, 4 * b is 800000 and the horizontal one does.
  const std::size_t a = saturating_mul(new_w, h);
  const std::size_t b = saturating_mul(w, new_h);
  return a <= saturating_mul(4, b);
}

}  // namespace

namespace resample {

// weights() looks for taps only within this radius, so it must change together with the cut-offs
// in kernel().
float support(ResampleFilter filter) {
  switch (filter) {
    case ResampleFilter::Box:
      return 0.5f;
    case ResampleFilter::Bilinear:
      return 1.0f;
    case ResampleFilter::Mitchell:
      return 2.0f;
    case ResampleFilter::Lanczos3:
      return 3.0f;
  }
  return 1.0f;
}

float kernel(ResampleFilter filter, float x) {
  switch (filter) {
    case ResampleFilter::Box:
      // The edge is inclusive: going from 3 samples to 2, the middle one lies at exactly 0.5 from
      // both outputs and counts in full for each.
      return x <= 0.5f ? 1.0f : 0.0f;
    case ResampleFilter::Bilinear:
      return std::max(1.0f - x, 0.0f);
    case ResampleFilter::Mitchell: {
      const float x2 = x * x;
      const float x3 = x2 * x;
      // The two cubic pieces meet at x = 1, where both give 1/18.
      if (x < 1.0f) return (7.0f * x3 - 12.0f * x2 + 16.0f / 3.0f) / 6.0f;
      if (x < 2.0f) return (-(7.0f / 3.0f) * x3 + 12.0f * x2 - 20.0f * x + 32.0f / 3.0f) / 6.0f;
      return 0.0f;
    }
    case ResampleFilter::Lanczos3: {
      // At x = 0 the quotient below would be 0 / 0; its limit there is 1.
      if (x < 1e-6f) return 1.0f;
      if (x < 3.0f) {
        const float px = kPi * x;
        return 3.0f * std::sin(px) * std::sin(px / 3.0f) / (px * px);
      }
      return 0.0f;
    }
  }
  // A value outside the enum gets 0 for every tap, which normalise() turns into equal weights.
  return 0.0f;
}

ResampleWeights weights(std::size_t n, std::size_t m, ResampleFilter filter) {
  ResampleWeights table(m);
  if (m == 0) return table;
  const float scale = static_cast<float>(n) / static_cast<float>(m);
  // Held to at least 1, so enlarging keeps the kernel's own width. Bilinear from 8 samples to 4
  // has scale 2 and radius 2: output 1 is centred at 3, takes taps 1 to 4 with raw weights 0.25,
  // 0.75, 0.75, 0.25, and ends with 0.125, 0.375, 0.375, 0.125.
  const float stretch = std::max(scale, 1.0f);
  const float radius = support(filter) * stretch;
  for (std::size_t j = 0; j < m; ++j) {
    const float centre = (static_cast<float>(j) + 0.5f) * scale;
    // Clamped to 0 while still signed, since a window near the left edge starts below zero. Taps
    // past either edge are dropped, not repeated, and normalising makes up for their weight.
    const std::int64_t lo_signed =
        std::max<std::int64_t>(base::saturate_cast<std::int64_t>(std::floor(centre - radius)), 0);
    const auto lo = static_cast<std::uint64_t>(lo_signed);
    const std::uint64_t hi =
        std::min<std::uint64_t>(base::saturate_cast<std::uint64_t>(std::ceil(centre + radius)), n);
    ResampleEntry& entry = table[j];
    entry.first = lo;
    if (hi <= lo) continue;
    entry.weights.resize(hi - lo);
    for (std::uint64_t i = lo; i < hi; ++i) {
      const float x = std::fabs((static_cast<float>(i) + 0.5f - centre) / stretch);
      entry.weights[i - lo] = kernel(filter, x);
    }
    normalise(entry.weights);
  }
  return table;
}

void normalise(std::span<float> weights) {
  if (weights.empty()) return;
  float sum = 0.0f;
  for (const float w : weights) sum = sum + w;
  // A NaN sum fails this comparison and so takes the equal-weights branch; testing for a small sum
  // instead would let it through to the division.
  if (std::fabs(sum) > 1e-8f) {
    for (float& w : weights) w = w / sum;
  } else {
    const float equal = 1.0f / static_cast<float>(weights.size());
    std::fill(weights.begin(), weights.end(), equal);
  }
}

}  // namespace resample

Rgb32f Rgb32f::resize_h(std::size_t new_width, ResampleFilter filter) const {
  // An empty source has only empty tap lists, so its output stays zero.
  if (new_width == 0 || height == 0 || width == 0) {
    return {FloatBuffer(3 * new_width * height, 0.0f), new_width, height};
  }
  // Every output sample is written once, from the pool.
  Rgb32f out{FloatBuffer(3 * new_width * height), new_width, height};
  const ResampleWeights table = resample::weights(width, new_width, filter);
  horizontal<3>(data, width, out.data, new_width, height, table);
  return out;
}

Rgb32f Rgb32f::resize_v(std::size_t new_height, ResampleFilter filter) const {
  // The vertical pass adds into its output.
  Rgb32f out{FloatBuffer(3 * width * new_height, 0.0f), width, new_height};
  if (width == 0 || new_height == 0 || height == 0) return out;
  const ResampleWeights table = resample::weights(height, new_height, filter);
  vertical(data, out.data, 3 * width, new_height, table);
  return out;
}

Rgb32f Rgb32f::resize(std::size_t new_width, std::size_t new_height, ResampleFilter filter) const {
  new_width = std::max<std::size_t>(new_width, 1);
  new_height = std::max<std::size_t>(new_height, 1);
  // Returning the copy matters for Mitchell, which softens even at equal size: its weights there
  // are 1/18, 8/9, 1/18.
  if (new_width == width && new_height == height) return *this;
  if (horizontal_first(width, height, new_width, new_height)) {
    return resize_h(new_width, filter).resize_v(new_height, filter);
  }
  return resize_v(new_height, filter).resize_h(new_width, filter);
}

Plane32f Plane32f::resize_h(std::size_t new_width, ResampleFilter filter) const {
  Plane32f out{std::vector<float>(new_width * height), new_width, height};
  if (new_width == 0 || height == 0 || width == 0) return out;
  const ResampleWeights table = resample::weights(width, new_width, filter);
  horizontal<1>(data, width, out.data, new_width, height, table);
  return out;
}

Plane32f Plane32f::resize_v(std::size_t new_height, ResampleFilter filter) const {
  // The vector starts at zero, which the adding vertical pass relies on and which is also the
  // result for an empty source.
  Plane32f out{std::vector<float>(width * new_height), width, new_height};
  if (width == 0 || new_height == 0 || height == 0) return out;
  const ResampleWeights table = resample::weights(height, new_height, filter);
  vertical(data, out.data, width, new_height, table);
  return out;
}

Plane32f Plane32f::resize(std::size_t new_width, std::size_t new_height,
                          ResampleFilter filter) const {
  new_width = std::max<std::size_t>(new_width, 1);
  new_height = std::max<std::size_t>(new_height, 1);
  if (new_width == width && new_height == height) return *this;
  // The channel count would scale both costs alike, so planes and three-channel images share this
  // rule.
  if (horizontal_first(width, height, new_width, new_height)) {
    return resize_h(new_width, filter).resize_v(new_height, filter);
  }
  return resize_v(new_height, filter).resize_h(new_width, filter);
}

}  // namespace sandrel_raster
