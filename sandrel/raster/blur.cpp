#include "sandrel/raster/blur.h"

#include <algorithm>
#include <cmath>

namespace sandrel_raster::blur {

std::vector<float> taps(float sigma) {
  sigma = std::isnan(sigma) ? 0.05f : std::clamp(sigma, 0.05f, 64.0f);
  const auto r = static_cast<int>(std::ceil(3.0f * sigma));
  const float d = -0.5f / (sigma * sigma);
  std::vector<float> out;
  out.reserve(2 * static_cast<std::size_t>(r) + 1);
  for (int i = -r; i <= r; ++i) out.push_back(std::exp(static_cast<float>(i * i) * d));
  float sum = 0.0f;
  for (const float t : out) sum = sum + t;
  for (float& t : out) t = t / sum;
  return out;
}

}  // namespace sandrel_raster::blur
