#include "engine/model.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace engine::model {
namespace {

float srgb_decode(float x) {
  return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

float quantile(const std::vector<float>& sorted, float q) {
  const float p = q * static_cast<float>(kInputPixels - 1);
  const auto lo = static_cast<std::size_t>(std::floor(p));
  const auto hi = static_cast<std::size_t>(std::ceil(p));
  return sorted[lo] + (p - static_cast<float>(lo)) * (sorted[hi] - sorted[lo]);
}

}  // namespace

std::array<float, kFeatureCount> image_features(std::span<const float> input) {
  std::array<float, kFeatureCount> s{};
  if (input.size() < kInputSize) return s;
  const float* r = input.data();
  const float* g = r + kInputPixels;
  const float* b = g + kInputPixels;
  constexpr double n = static_cast<double>(kInputPixels);

  std::vector<float> y(kInputPixels), sat(kInputPixels);
  std::array<double, 24> hist{};
  double sum_y = 0, sum_l = 0, sum_r = 0, sum_g = 0, sum_b = 0, sum_s = 0;
  for (std::size_t p = 0; p < kInputPixels; ++p) {
    const float yy = 0.2126f * r[p] + 0.7152f * g[p] + 0.0722f * b[p];
    y[p] = yy;
    const float bin_f = std::floor(24.0f * yy);
    const int bin = std::isnan(bin_f) ? 0 : static_cast<int>(std::clamp(bin_f, 0.0f, 23.0f));
    hist[static_cast<std::size_t>(bin)] += 1;
    const float l = 0.2126f * srgb_decode(r[p]) + 0.7152f * srgb_decode(g[p]) +
                    0.0722f * srgb_decode(b[p]);
    const float mx = std::max({r[p], g[p], b[p]});
    const float mn = std::min({r[p], g[p], b[p]});
    sat[p] = mx > 0.0001f ? (mx - mn) / mx : 0.0f;
    sum_y += yy;
    sum_l += l;
    sum_r += r[p];
    sum_g += g[p];
    sum_b += b[p];
    sum_s += sat[p];
  }
  for (std::size_t i = 0; i < 24; ++i) s[i] = static_cast<float>(hist[i] / n);

  const double mean_y = sum_y / n;
  double dev = 0;
  for (const float v : y) dev += (v - mean_y) * (v - mean_y);

  std::vector<float> sorted = y;
  std::sort(sorted.begin(), sorted.end());
  constexpr float kQ[] = {0.01f, 0.02f, 0.05f, 0.10f, 0.25f, 0.50f,
                          0.75f, 0.90f, 0.95f, 0.98f, 0.99f};
  for (std::size_t i = 0; i < std::size(kQ); ++i) s[24 + i] = quantile(sorted, kQ[i]);
  s[35] = static_cast<float>(mean_y);
  s[36] = static_cast<float>(std::sqrt(dev / n));
  s[37] = static_cast<float>(std::log2(sum_l / n + 0.0001));
  s[38] = static_cast<float>(sum_r / n);
  s[39] = static_cast<float>(sum_g / n);
  s[40] = static_cast<float>(sum_b / n);
  s[41] = static_cast<float>(sum_s / n);
  std::vector<float> sat_sorted = sat;
  std::sort(sat_sorted.begin(), sat_sorted.end());
  s[42] = quantile(sat_sorted, 0.90f);

  // Local contrast: |Y - mean of its 9 x 9 window|, the window cut at the border.
  constexpr std::size_t side = kInputSide;
  std::vector<double> sat_table((side + 1) * (side + 1), 0.0);
  for (std::size_t j = 0; j < side; ++j) {
    for (std::size_t i = 0; i < side; ++i) {
      sat_table[(j + 1) * (side + 1) + i + 1] = y[j * side + i] + sat_table[j * (side + 1) + i + 1] +
                                                sat_table[(j + 1) * (side + 1) + i] -
                                                sat_table[j * (side + 1) + i];
    }
  }
  double local = 0;
  for (std::size_t j = 0; j < side; ++j) {
    const std::size_t y0 = j >= 4 ? j - 4 : 0, y1 = std::min(j + 4, side - 1) + 1;
    for (std::size_t i = 0; i < side; ++i) {
      const std::size_t x0 = i >= 4 ? i - 4 : 0, x1 = std::min(i + 4, side - 1) + 1;
      const double box = sat_table[y1 * (side + 1) + x1] - sat_table[y0 * (side + 1) + x1] -
                         sat_table[y1 * (side + 1) + x0] + sat_table[y0 * (side + 1) + x0];
      const double mean = box / static_cast<double>((y1 - y0) * (x1 - x0));
      local += std::fabs(y[j * side + i] - mean);
    }
  }
  s[43] = static_cast<float>(local / n);
  return s;
}

}  // namespace engine::model
