/*
 * Changes local contrast through a table of 24 x 24 luminance shifts. The picture is reduced to a
 * small luminance image, and a guided filter turns that into a smooth base which still follows
 * strong edges. Each pixel then looks up a shift by its own luminance and the base around it, and
 * its colour channels are scaled together to reach the new luminance. The pixels are RGBA bytes
 * changed in place, with alpha left alone. The base must be complete before the first pixel is
 * written, since it is computed from the same buffer.
 */
#include "engine/clar_lr.h"

#include <algorithm>
#include <cmath>

#include "base/parallel.h"
#include "engine/lr_common.h"

namespace engine::clar_lr {
namespace {

using Grid = std::array<float, 24 * 24>;

// A running-sum mean of 2r + 1 samples along one line of n values read with a stride.
void blur_line(const float* in, float* out, std::size_t n, std::size_t stride, std::size_t r) {
  auto at = [&](std::ptrdiff_t i) {
    // Positions beyond either end repeat the edge sample, so each window has its full 2r + 1
    // values even when r exceeds the line.
    i = std::clamp<std::ptrdiff_t>(i, 0, static_cast<std::ptrdiff_t>(n) - 1);
    return static_cast<double>(in[static_cast<std::size_t>(i) * stride]);
  };
  const auto rr = static_cast<std::ptrdiff_t>(r);
  double sum = 0.0;
  for (std::ptrdiff_t k = -rr; k <= rr; ++k) sum += at(k);
  const double inv = 1.0 / static_cast<double>(2 * r + 1);
  for (std::size_t i = 0; i < n; ++i) {
    out[i * stride] = static_cast<float>(sum * inv);
    const auto si = static_cast<std::ptrdiff_t>(i);
    // Slides the window by one: the next sample enters and the oldest leaves, so the cost does not
    // grow with r. For 3, 6, 9 and r = 1 the sums are 12, 18 and 24, giving means 4, 6 and 8. Old
    // inputs are read again here, so in and out must be separate buffers.
    sum += at(si + rr + 1) - at(si - rr);
  }
}

float sample_base(const std::vector<float>& base, std::uint32_t sw, std::uint32_t sh, float fx, float fy) {
  auto axis = [](float p, std::uint32_t size, std::uint32_t& k, std::uint32_t& k1, float& f) {
    p = std::clamp(p, 0.0f, static_cast<float>(size - 1));
    // Stopping at size - 2 keeps the right neighbour in range: at p = 4 of 5 samples, k is 3 and
    // the fraction is 1. A single sample uses itself as both neighbours.
    k = size < 2 ? 0 : std::min(static_cast<std::uint32_t>(p), size - 2);
    k1 = std::min(k + 1, size - 1);
    f = p - static_cast<float>(k);
  };
  std::uint32_t x0, x1, y0, y1;
  float ax, ay;
  axis(fx, sw, x0, x1, ax);
  axis(fy, sh, y0, y1, ay);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return base[static_cast<std::size_t>(y) * sw + x]; };
  const float top = at(x0, y0) + ax * (at(x1, y0) - at(x0, y0));
  const float bottom = at(x0, y1) + ax * (at(x1, y1) - at(x0, y1));
  return std::clamp(top + ay * (bottom - top), 0.0f, 1.0f);
}

// Bilinear lookup that expects row and col within 0 to 23. The cap at 22 leaves room for the next
// cell, so 23 becomes cell 22 with fraction 1.
float sample_grid(const Grid& g, float row, float col) {
  const int r = std::min(static_cast<int>(row), 22);
  const int c = std::min(static_cast<int>(col), 22);
  const float fr = row - static_cast<float>(r);
  const float fc = col - static_cast<float>(c);
  auto at = [&](int y, int x) { return g[static_cast<std::size_t>(y * 24 + x)]; };
  const float top = at(r, c) + fc * (at(r, c + 1) - at(r, c));
  const float bottom = at(r + 1, c) + fc * (at(r + 1, c + 1) - at(r + 1, c));
  return top + fr * (bottom - top);
}

}  // namespace

std::span<const ClarityGrid> built_in() { return {}; }

// Blends the two table entries around x, or scales the one entry there is. Between entries at 20
// and 40, x = 25 takes 0.75 of the first and 0.25 of the second.
Grid grid_for(std::span<const ClarityGrid> table, float x) {
  const auto b = lr::bracket(table, x, [](const ClarityGrid& g) { return g.value; });
  Grid out{};
  if (b.lower && b.upper) {
    // An exact hit returns here; going on would divide by zero.
    if (b.lower->value == b.upper->value) return b.lower->deltas;
    const float h = (x - b.lower->value) / (b.upper->value - b.lower->value);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = (1 - h) * b.lower->deltas[i] + h * b.upper->deltas[i];
  } else if (b.lower || b.upper) {
    const ClarityGrid& g = b.lower ? *b.lower : *b.upper;
    // With one neighbour the shifts shrink or grow in proportion: x = 10 against an entry at 20
    // applies half of it.
    const float f = x / g.value;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = f * g.deltas[i];
  }
  return out;
}

// Picks a whole-number reduction that brings the longer side to at most 1168. For 6000 x 4000 the
// scale is 6, the size 1000 x 667 and the radius 50. Sizes round up so that leftover pixels at the
// right and bottom still get a block.
Layout layout(std::uint32_t width, std::uint32_t height) {
  Layout l;
  const std::uint32_t longest = std::max(width, height);
  l.scale = std::max<std::uint32_t>(1, (longest + 1167) / 1168);
  l.width = (width + l.scale - 1) / l.scale;
  l.height = (height + l.scale - 1) / l.scale;
  l.radius = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(0.05 * std::max(l.width, l.height))));
  return l;
}

// One pass along the rows into a temporary, one down the columns back into values. A size that
// does not match leaves the values untouched.
void box_blur(std::vector<float>& values, std::size_t width, std::size_t height, std::size_t radius) {
  if (width == 0 || height == 0 || values.size() != width * height) return;
  std::vector<float> tmp(values.size());
  for (std::size_t y = 0; y < height; ++y) blur_line(values.data() + y * width, tmp.data() + y * width, width, 1, radius);
  for (std::size_t x = 0; x < width; ++x) blur_line(tmp.data() + x, values.data() + x, height, width, radius);
}

void apply(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, float amount) {
  apply_with(built_in(), pixels, width, height, amount);
}

void apply_with(std::span<const ClarityGrid> table, std::span<std::uint8_t> pixels, std::uint32_t width,
                std::uint32_t height, float amount) {
  // Tested before the clamp because a NaN would pass through it.
  if (!std::isfinite(amount)) return;
  amount = std::clamp(amount, -100.0f, 100.0f);
  if (amount == 0.0f || width == 0 || height == 0) return;
  if (pixels.size() != static_cast<std::size_t>(width) * height * 4) return;
  if (table.empty()) return;
  const Grid grid = grid_for(table, amount);
  const Layout lay = layout(width, height);
  const std::uint32_t m = lay.scale, sw = lay.width, sh = lay.height;
  const std::uint8_t* src = pixels.data();

  // Working image: the encoded luminance of each block's mean colour.
  std::vector<float> lum(static_cast<std::size_t>(sw) * sh);
  base::parallel::for_range(sh, [&](std::size_t first, std::size_t last) {
    for (std::size_t by = first; by < last; ++by) {
      // The last block may be cut short by the image edge, so its mean covers fewer pixels.
      const std::size_t y0 = by * m, y1 = std::min<std::size_t>((by + 1) * m, height);
      for (std::size_t bx = 0; bx < sw; ++bx) {
        const std::size_t x0 = bx * m, x1 = std::min<std::size_t>((bx + 1) * m, width);
        double sum[3] = {0, 0, 0};
        std::size_t n = 0;
        for (std::size_t y = y0; y < y1; ++y)
          for (std::size_t x = x0; x < x1; ++x) {
            const std::uint8_t* px = src + (y * width + x) * 4;
            for (int ch = 0; ch < 3; ++ch) sum[ch] += px[ch] / 255.0;
            ++n;
          }
        float v = 0.0f;
        if (n > 0) {
          double lin[3];
          // The mean is taken over the encoded bytes and linearised afterwards, because luminance
          // must be weighted in linear light.
          for (int ch = 0; ch < 3; ++ch) lin[ch] = lr::srgb_to_linear(sum[ch] / static_cast<double>(n));
          const double y = std::clamp(0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2], 0.0, 1.0);
          v = static_cast<float>(lr::srgb_from_linear(y));
        }
        lum[by * sw + bx] = v;
      }
    }
  });

  // Guided filter of the working image by itself.
  const std::size_t r = lay.radius;
  std::vector<float> mean = lum;
  std::vector<float> mean_sq(lum.size());
  for (std::size_t i = 0; i < lum.size(); ++i) mean_sq[i] = lum[i] * lum[i];
  box_blur(mean, sw, sh, r);
  box_blur(mean_sq, sw, sh, r);
  std::vector<float> a(lum.size()), b(lum.size());
  for (std::size_t i = 0; i < lum.size(); ++i) {
    // Rounding can push the difference slightly below zero in flat areas; the floor at 0 keeps the
    // gain below from going negative.
    const float var = std::max(mean_sq[i] - mean[i] * mean[i], 0.0f);
    // Flat areas have a gain near 0 and take the local mean; a variance of 0.03 gives 0.5, and
    // stronger edges keep more of their own value.
    a[i] = var / (var + 0.03f);
    b[i] = mean[i] - a[i] * mean[i];
  }
  // Smoothing the gains and offsets, which overlap between windows, keeps the base free of abrupt
  // changes.
  box_blur(a, sw, sh, r);
  box_blur(b, sw, sh, r);
  std::vector<float> base(lum.size());
  for (std::size_t i = 0; i < lum.size(); ++i) base[i] = a[i] * lum[i] + b[i];

  const auto decode = lr::decode_table();
  const auto encode = lr::encode_table(1.0f);
  std::array<float, 4096> inverse{};
  for (int i = 0; i < 4096; ++i) inverse[i] = static_cast<float>(lr::srgb_to_linear(i / 4095.0));
  std::uint8_t* data = pixels.data();
  const float fm = static_cast<float>(m);
  // Rows can run in parallel because each one writes its own pixels and otherwise reads finished
  // tables and the base.
  base::parallel::for_range(height, [&](std::size_t first, std::size_t last) {
    for (std::size_t y = first; y < last; ++y) {
      std::uint8_t* row = data + y * width * 4;
      // Maps pixel centres to block centres. At scale 6, row 0 gives -0.417, which sample_base
      // pulls to 0, and row 8 gives 0.917.
      const float fy = (static_cast<float>(y) + 0.5f) / fm - 0.5f;
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t* px = row + x * 4;
        const float lin[3] = {decode[px[0]], decode[px[1]], decode[px[2]]};
        const float yl = lr::kLumR * lin[0] + lr::kLumG * lin[1] + lr::kLumB * lin[2];
        // Nearly black pixels stay as they are, which also keeps the division by yl below well
        // defined.
        if (yl <= 1e-5f) continue;
        const float v = lr::lookup(encode, std::sqrt(std::min(yl, 1.0f)) * 4095.0f);
        const float bv = sample_base(base, sw, sh, (static_cast<float>(x) + 0.5f) / fm - 0.5f, fy);
        const float delta = sample_grid(grid, std::min(std::max(v, 0.0f), 1.0f) * 23.0f, bv * 23.0f);
        const float v2 = std::clamp(v + delta, 0.0f, 1.0f);
        // The new luminance over the old one: going from 0.2 to 0.3 multiplies each channel by
        // 1.5, which keeps their proportions unless one is capped at 1.
        const float ratio = lr::lookup(inverse, v2 * 4095.0f) / yl;
        for (int ch = 0; ch < 3; ++ch)
          px[ch] = lr::to_byte(255.0f * lr::lookup(encode, std::sqrt(std::min(lin[ch] * ratio, 1.0f)) * 4095.0f));
      }
    }
  });
}

}  // namespace engine::clar_lr
