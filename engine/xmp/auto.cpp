// The learned starting point of the automatic tone: a linear map of the 44 image statistics.
#include <algorithm>

#include "engine/model.h"
#include "engine/xmp/xmp.h"

namespace engine::xmp {
namespace {

constexpr std::array<float, 8> kBias = {0.0891f,    5.15422f,  -45.80576f, 45.81573f,
                                        111.24081f, -10.66271f, 3.31726f,  6.2274f};

// Rows are the eight sliders, columns the statistics in their order. The table is fitted by the
// trainer (tools/README.md), which keeps the leading weights of the first two rows as they are.
constexpr std::array<std::array<float, model::kFeatureCount>, 8> kWeights =
#include "engine/xmp/auto_weights.inc"
    ;

constexpr std::array<std::pair<float, float>, 8> kClamp = {{
    {-1.5f, 2.0f}, {-30.0f, 40.0f}, {-100.0f, 40.0f}, {0.0f, 100.0f},
    {-50.0f, 80.0f}, {-60.0f, 30.0f}, {-20.0f, 40.0f}, {-20.0f, 30.0f},
}};

}  // namespace

std::array<float, 8> auto_settings(std::span<const float> model_input) {
  const auto s = model::image_features(model_input);
  std::array<float, 8> out{};
  for (std::size_t k = 0; k < 8; ++k) {
    float v = kBias[k];
    for (std::size_t j = 0; j < model::kFeatureCount; ++j) v += kWeights[k][j] * s[j];
    out[k] = std::clamp(v, kClamp[k].first, kClamp[k].second);
  }
  return out;
}

}  // namespace engine::xmp
