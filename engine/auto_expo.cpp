/*
 * Works out automatic values for the eight basic sliders of a photo and merges them into a recipe.
 * The photo is first reduced to a model input and, on request, to exposure statistics gathered
 * cell by cell into histograms. Those statistics join the image features in one input vector,
 * whose weighted sum corrects the learned starting values. The order of that vector and of the
 * eight sliders is fixed by position throughout, so tables, flags and offsets must keep the same
 * order.
 */
#include "engine/auto_expo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/model.h"
#include "engine/xmp/xmp.h"
#include "sandrel/color/transfer.h"

namespace engine::auto_expo {
namespace {

constexpr std::size_t kBins = 4096;
constexpr std::size_t kInputs = model::kFeatureCount + kStatCount;  // 75

// The bias starts the weighted sum, limit bounds the correction either way, and lo and hi bound
// the slider after the correction is added.
struct Output {
  float bias;
  float limit;
  float lo, hi;
};

// Exposure, contrast, highlights, shadows, whites, blacks, vibrance, saturation.
constexpr std::array<Output, 8> kOutputs = {{
    {1.0997169f, 0.6f, -1.5f, 2.0f},
    {-0.52230877f, 3.0f, -30.0f, 40.0f},
    {-11.957234f, 40.0f, -100.0f, 40.0f},
    {5.7243457f, 40.0f, 0.0f, 100.0f},
    {6.7559843f, 50.0f, -50.0f, 80.0f},
    {-16.70441f, 25.0f, -60.0f, 30.0f},
    {11.076383f, 10.0f, -20.0f, 40.0f},
    {1.6888146f, 6.0f, -20.0f, 30.0f},
}};

// Output by output, 75 weights each over the 44 image statistics then the 31 exposure
// statistics, fitted by the trainer (tools/README.md) on what the starting point leaves.
constexpr std::array<std::array<float, kInputs>, 8> kWeights =
#include "engine/auto_expo_weights.inc"
    ;

using Histogram = std::array<std::uint32_t, kBins>;

// Bins are even in the square root of linear light, which gives dark tones finer steps. A value of
// 0.25 has root 0.5 and lands in bin 2048. The factor 4095 is kBins - 1 and must match the one in
// percentile.
void add(Histogram& h, float v) {
  const float s = std::sqrt(std::max(v, 0.0f));
  const auto bin = static_cast<std::size_t>(std::min(std::round(s * 4095.0f), 4095.0f));
  ++h[bin];
}

// Returns the level at a rank, not an interpolation. With n = 1000 and p = 0.99 the rank is 989,
// so the answer is the first bin where the running count exceeds 989. Squaring undoes the root
// taken in add.
float percentile(const Histogram& h, std::uint64_t n, double p) {
  if (n == 0) return 0.0f;
  const auto k = static_cast<std::uint64_t>(std::round(p * static_cast<double>(n - 1)));
  std::uint64_t seen = 0;
  for (std::size_t b = 0; b < kBins; ++b) {
    seen += h[b];
    if (seen > k) {
      const float v = static_cast<float>(b) / 4095.0f;
      return v * v;
    }
  }
  return 1.0f;
}

bool holds(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  // Dividing the buffer size avoids a product of the sides that could overflow, and testing width
  // first keeps the division away from 0.
  return width != 0 && height != 0 && rgba.size() / 4 / width >= height;
}

bool measuring_switched_off() {
  const char* v = std::getenv("DRAVIK_AUTO_EXPO");
  return v != nullptr && std::strcmp(v, "0") == 0;
}

}  // namespace

CellGrid cell_grid(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {};
  // The divisor never drops below 1, so small photos keep one cell per pixel. For 6000 x 4000 it
  // is 5.859, which gives 1024 x 683 cells.
  const double d = std::max(static_cast<double>(std::max(width, height)) / 1024.0, 1.0);
  const auto cells = [d](std::uint32_t side) {
    const double c = std::round(static_cast<double>(side) / d);
    return static_cast<std::uint32_t>(std::clamp(c, 1.0, static_cast<double>(side)));
  };
  return {cells(width), cells(height)};
}

ExposureStats measure(std::span<const std::uint8_t> rgba, std::uint32_t width,
                      std::uint32_t height) {
  ExposureStats out;
  if (!holds(rgba, width, height)) return out;
  const auto& decode = sandrel_color::transfer::srgb8_decode_table();
  const CellGrid grid = cell_grid(width, height);
  const std::uint64_t w = width, h = height, across = grid.across, down = grid.down;
  const float dark = decode[5];
  const float bright = decode[254];

  Histogram hy{}, hm{}, hc{};
  std::uint64_t n = 0, central = 0;
  std::uint64_t m98 = 0, m90 = 0, y80 = 0, low = 0, clipped = 0;
  double sum_y = 0;
  // A cell spans [start, end) of one axis: at least one pixel, never past the image.
  const auto span_of = [](std::uint64_t size, std::uint64_t cells, std::uint64_t i) {
    // Integer scaling makes neighbouring cells meet without gaps: 10 pixels in 4 cells split as
    // 0-2, 2-5, 5-7 and 7-10, end excluded.
    const std::uint64_t a = size * i / cells;
    const std::uint64_t b = std::min(std::max(a + 1, size * (i + 1) / cells), size);
    return std::pair{a, b};
  };
  for (std::uint64_t u = 0; u < down; ++u) {
    const auto [r0, r1] = span_of(h, down, u);
    // Rounding up limits a cell to 6 sampled rows: 6 rows use step 1, while 7 rows use step 2 and
    // give 4 samples. Columns work the same way.
    const std::uint64_t rstep = std::max<std::uint64_t>((r1 - r0 + 5) / 6, 1);
    // The middle half of the grid. With 683 rows that is 170 to 511; a grid one cell high has no
    // central row, and its central percentiles are then 0.
    const bool central_row = u >= down / 4 && u < 3 * down / 4;
    for (std::uint64_t v = 0; v < across; ++v) {
      const auto [c0, c1] = span_of(w, across, v);
      const std::uint64_t cstep = std::max<std::uint64_t>((c1 - c0 + 5) / 6, 1);
      float sr = 0, sg = 0, sb = 0;
      std::uint32_t samples = 0;
      for (std::uint64_t r = r0; r < r1; r += rstep) {
        const std::uint8_t* row = rgba.data() + r * w * 4;
        for (std::uint64_t c = c0; c < c1; c += cstep) {
          const std::uint8_t* p = row + c * 4;
          sr += decode[p[0]];
          sg += decode[p[1]];
          sb += decode[p[2]];
          ++samples;
        }
      }
      // The division holds because a cell covers at least one pixel, so at least one sample was
      // taken.
      const float inv = 1.0f / static_cast<float>(samples);
      const float cr = sr * inv, cg = sg * inv, cb = sb * inv;
      const float y = 0.2126f * cr + 0.7152f * cg + 0.0722f * cb;
      const float mx = std::max({cr, cg, cb});
      const float mn = std::min({cr, cg, cb});
      add(hy, y);
      add(hm, mx);
      ++n;
      if (central_row && v >= across / 4 && v < 3 * across / 4) {
        add(hc, y);
        ++central;
      }
      m98 += mx >= 0.98f;
      m90 += mx >= 0.90f;
      y80 += y >= 0.80f;
      low += mn <= dark;
      clipped += mx >= bright;
      sum_y += y;
    }
  }

  auto& s = out.values;
  constexpr double kHigh[] = {0.90, 0.95, 0.98, 0.99, 0.995, 0.998, 0.999, 0.9997};
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] = percentile(hy, n, kHigh[i]);
    s[8 + i] = percentile(hm, n, kHigh[i]);
  }
  constexpr double kLow[] = {0.001, 0.005, 0.01, 0.02, 0.05};
  for (std::size_t i = 0; i < 5; ++i) s[16 + i] = percentile(hy, n, kLow[i]);
  const auto frac = [n](std::uint64_t k) {
    return static_cast<float>(static_cast<double>(k) / static_cast<double>(n));
  };
  s[21] = frac(m98);
  s[22] = frac(m90);
  s[23] = frac(y80);
  s[24] = frac(low);
  s[25] = frac(clipped);
  s[26] = percentile(hc, central, 0.50);
  s[27] = percentile(hc, central, 0.99);
  s[28] = percentile(hc, central, 0.999);
  // The slots filled here must keep the order the weights were fitted to.
  s[29] = static_cast<float>(std::log(sum_y / static_cast<double>(n) + 0.0001));
  s[30] = static_cast<float>(std::log(static_cast<double>(percentile(hy, n, 0.50)) + 0.0001));
  return out;
}

ExposureResult apply_if_enabled(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                std::uint32_t height, bool want_measure) {
  ExposureResult out;
  out.model_input = model::prepare_input(rgba, width, height);
  if (want_measure && holds(rgba, width, height) && !measuring_switched_off()) {
    out.stats = measure(rgba, width, height);
    out.measured = true;
  }
  return out;
}

std::array<float, 8> corrected_settings(std::span<const float> model_input,
                                        const ExposureStats* stats) {
  std::array<float, 8> values = xmp::auto_settings(model_input);
  // Without statistics the starting values are returned as they are, without the final range clamp
  // either.
  if (stats == nullptr) return values;
  const auto features = model::image_features(model_input);
  std::array<float, kInputs> in{};
  std::copy(features.begin(), features.end(), in.begin());
  std::copy(stats->values.begin(), stats->values.end(), in.begin() + model::kFeatureCount);
  for (std::size_t o = 0; o < 8; ++o) {
    float x = kOutputs[o].bias;
    for (std::size_t i = 0; i < kInputs; ++i) x += kWeights[o][i] * in[i];
    // For exposure, a sum of 1.1 is cut to 0.6; a start of 1.7 then gives 2.3, which the final
    // range brings to 2.0. A sum that is not finite leaves the starting value uncorrected.
    const float correction =
        std::isfinite(x) ? std::clamp(x, -kOutputs[o].limit, kOutputs[o].limit) : 0.0f;
    values[o] = std::clamp(values[o] + correction, kOutputs[o].lo, kOutputs[o].hi);
  }
  return values;
}

Recipe auto_tone(const Recipe& recipe, const ExposureResult& photo) {
  Recipe out = recipe.clone();
  // Same order as kOutputs, keys_present and auto_offsets, which share the index k below.
  const std::array<float*, 8> sliders = {&out.exposure, &out.contrast, &out.highlights,
                                         &out.shadows,  &out.whites,   &out.blacks,
                                         &out.vibrance, &out.saturation};
  if (recipe.auto_tone) {
    const auto automatic =
        corrected_settings(photo.model_input, photo.measured ? &photo.stats : nullptr);
    for (std::size_t k = 0; k < 8; ++k) {
      if (!recipe.keys_present[k]) *sliders[k] = automatic[k];
    }
  }
  // Offsets go on after the automatic values were clamped, so a slider may end outside the range
  // in kOutputs.
  for (std::size_t k = 0; k < 8; ++k) *sliders[k] += recipe.auto_offsets[k];
  return out;
}

}  // namespace engine::auto_expo
