/*
 * Fills the masked samples of an image smoothly from the known ones around them. blend checks the
 * sizes and hands each channel to solve_channel, which copies it into a plane, normalises it if
 * its values are huge and calls solve. solve recurses on a half-size plane, enlarges that answer
 * into the hole and lets relax smooth out what remains; small problems start from the mean
 * instead. Known samples are only read, so the hole is the only part of a plane that changes.
 */
#include "tovira/develop/inpaint/membrane.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/parallel.h"

namespace tovira_develop::inpaint::membrane {
namespace {

// Records which neighbours exist, so that the sweeps need no border tests or coordinates.
struct HolePixel {
  std::uint64_t index;
  bool left, right, up, down;
};

}  // namespace

// Works in place, so a sample already sees the new values of neighbours earlier in the same sweep.
// Samples on the image edge average only the neighbours that exist, two in a corner. If cancelled,
// the values stay as the last complete sweep left them.
void relax(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> mask,
           std::span<float> values, std::uint64_t max_sweeps, float omega, Cancel cancel) {
  std::vector<HolePixel> holes;
  for (std::uint64_t y = 0; y < height; ++y)
    for (std::uint64_t x = 0; x < width; ++x)
      if (mask[y * width + x] != 0)
        holes.push_back({y * width + x, x > 0, x + 1 < width, y > 0, y + 1 < height});
  for (std::uint64_t sweep = 0; sweep < max_sweeps; ++sweep) {
    if (cancel()) return;
    float largest = 0.0f;
    for (const HolePixel& h : holes) {
      float sum = 0.0f;
      int n = 0;
      if (h.left) sum += values[h.index - 1], ++n;
      if (h.right) sum += values[h.index + 1], ++n;
      if (h.up) sum += values[h.index - width], ++n;
      if (h.down) sum += values[h.index + width], ++n;
      // Happens only on a 1 x 1 plane, where there is nothing to average.
      if (n == 0) continue;
      const float a = sum / static_cast<float>(n);
      // An omega above 1 steps past the mean to converge faster: from 0 towards a mean of 1, 1.7
      // lands on 1.7, and later sweeps pull it back.
      const float step = (a - values[h.index]) * omega;
      values[h.index] += step;
      const float change = std::fabs(step);
      if (change > largest) largest = change;  // a NaN change is ignored
    }
    // The limit is absolute, not relative to the range of the values.
    if (largest < 2e-5f) return;
  }
}

void solve(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> mask,
           std::span<float> values, std::uint64_t depth, Cancel cancel) {
  if (cancel() || mask.empty()) return;
  const std::uint64_t n = width * height;
  std::uint64_t holes = 0;
  float known_sum = 0.0f;
  std::uint64_t known = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (mask[i] != 0) {
      ++holes;
    } else {
      known_sum += values[i];
      ++known;
    }
  }
  // With no known sample there is nothing to spread, so the plane stays as it was.
  if (holes == 0 || known == 0) return;

  // The direct solve starts from a flat guess and so gets many sweeps; the depth limit bounds the
  // recursion.
  if (depth > 15 || width < 8 || height < 8 || holes <= 64) {
    const float mean = known_sum / static_cast<float>(known);
    for (std::uint64_t i = 0; i < n; ++i)
      if (mask[i] != 0) values[i] = mean;
    relax(width, height, mask, values, 2000, 1.85f, cancel);
    return;
  }

  // Rounds up so that an odd last column keeps a coarse cell of its own: 9 columns become 5.
  const std::uint64_t cw = width - width / 2;
  const std::uint64_t ch = height - height / 2;
  std::vector<std::uint8_t> coarse_mask(cw * ch, 1);
  std::vector<float> coarse(cw * ch, 0.0f);
  for (std::uint64_t y = 0; y < ch; ++y) {
    for (std::uint64_t x = 0; x < cw; ++x) {
      float sum = 0.0f;
      int count = 0;
      for (std::uint64_t fy = 2 * y; fy < std::min(2 * y + 2, height); ++fy) {
        for (std::uint64_t fx = 2 * x; fx < std::min(2 * x + 2, width); ++fx) {
          if (mask[fy * width + fx] != 0) continue;
          sum += values[fy * width + fx];
          ++count;
        }
      }
      // One known sample is enough to make the coarse cell known, so holes shrink with each level
      // and thin ones vanish. As the fine plane has a known sample, the coarse one has too.
      if (count > 0) {
        coarse[y * cw + x] = sum / static_cast<float>(count);
        coarse_mask[y * cw + x] = 0;
      }
    }
  }
  solve(cw, ch, coarse_mask, coarse, depth + 1, cancel);

  const float max_x = static_cast<float>(cw - 1);
  const float max_y = static_cast<float>(ch - 1);
  for (std::uint64_t y = 0; y < height; ++y) {
    // Aligns the pixel centres of the two grids: fine row 3 lies at 3.5 / 2 - 0.5 = 1.25, a
    // quarter of the way from coarse row 1 to row 2. The clamp handles the edges, where row 0
    // would lie at -0.25.
    const float v = std::clamp((static_cast<float>(y) + 0.5f) * 0.5f - 0.5f, 0.0f, max_y);
    const auto y0 = static_cast<std::uint64_t>(v);  // v >= 0: truncation is the floor
    const std::uint64_t y1 = std::min(y0 + 1, ch - 1);
    const float fy = v - static_cast<float>(y0);
    for (std::uint64_t x = 0; x < width; ++x) {
      if (mask[y * width + x] == 0) continue;
      const float u = std::clamp((static_cast<float>(x) + 0.5f) * 0.5f - 0.5f, 0.0f, max_x);
      const auto x0 = static_cast<std::uint64_t>(u);
      const std::uint64_t x1 = std::min(x0 + 1, cw - 1);
      const float fx = u - static_cast<float>(x0);
      const auto c = [&](std::uint64_t cx, std::uint64_t cy) { return coarse[cy * cw + cx]; };
      const float top = c(x0, y0) + (c(x1, y0) - c(x0, y0)) * fx;
      const float bottom = c(x0, y1) + (c(x1, y1) - c(x0, y1)) * fx;
      values[y * width + x] = top + (bottom - top) * fy;
    }
  }
  // The enlargement already carries the broad shape, so a few sweeps are enough to remove local
  // error.
  relax(width, height, mask, values, 30, 1.7f, cancel);
}

std::vector<float> solve_channel(std::uint64_t width, std::uint64_t height,
                                 std::span<const std::uint8_t> mask, std::span<const float> image,
                                 std::uint64_t channels, std::uint64_t c) {
  const std::uint64_t n = width * height;
  const auto never = [] { return false; };
  std::vector<float> plane(n, 0.0f);
  // Hole samples start at 0, so whatever the image holds there cannot reach the result.
  for (std::uint64_t i = 0; i < n; ++i)
    if (mask[i] == 0) plane[i] = image[c + i * channels];
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (mask[i] != 0) continue;
    // One infinite or NaN known sample makes a scale meaningless, so the plane is solved as it is.
    if (!std::isfinite(plane[i])) {
      solve(width, height, mask, plane, 0, never);
      return plane;
    }
    lo = std::min(lo, plane[i]);
    hi = std::max(hi, plane[i]);
  }
  const double u = std::max(std::fabs(static_cast<double>(lo)), std::fabs(static_cast<double>(hi)));
  // Tests whether adding up n samples of this size could exceed the largest float. Such planes are
  // solved divided by u, within [-1, 1]. The clamp to the known range is done in double, before
  // the narrowing, so the scaled-back result fits a float. A plane without known samples leaves u
  // infinite and skips this branch.
  if (std::isfinite(u) &&
      u > 3.4028234663852886e38 / static_cast<double>(std::max<std::uint64_t>(n, 16))) {
    std::vector<float> q(n);
    for (std::uint64_t i = 0; i < n; ++i) q[i] = static_cast<float>(plane[i] / u);
    solve(width, height, mask, q, 0, never);
    for (std::uint64_t i = 0; i < n; ++i)
      if (mask[i] != 0) plane[i] = static_cast<float>(std::clamp(static_cast<double>(q[i]) * u,
                                                                 static_cast<double>(lo),
                                                                 static_cast<double>(hi)));
    return plane;
  }
  solve(width, height, mask, plane, 0, never);
  return plane;
}

std::vector<float> blend(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                         std::span<const float> image, std::span<const std::uint8_t> mask) {
  std::vector<float> out(image.begin(), image.end());
  std::uint64_t pixels = 0;
  std::uint64_t samples = 0;
  if (__builtin_mul_overflow(width, height, &pixels) || pixels != mask.size() ||
      __builtin_mul_overflow(mask.size(), channels, &samples) || samples != image.size() ||
      mask.empty())
    return out;
  // Sized before the loop so that parallel calls each write their own element and the vector never
  // reallocates.
  std::vector<std::vector<float>> planes(channels);
  const auto one = [&](std::size_t c) {
    planes[c] = solve_channel(width, height, mask, image, channels, c);
  };
  if (pixels >= 4096) {
    base::parallel::for_each(channels, one);
  } else {
    for (std::uint64_t c = 0; c < channels; ++c) one(c);
  }
  for (std::uint64_t i = 0; i < pixels; ++i)
    for (std::uint64_t c = 0; c < channels; ++c) out[i * channels + c] = planes[c][i];
  return out;
}

}  // namespace tovira_develop::inpaint::membrane
