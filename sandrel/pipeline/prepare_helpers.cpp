/*
 * Adapters between the pipeline's types and the tovira_develop kernels, plus a few calculations
 * done here. White balance and joint noise reduction first turn the develop settings into kernel
 * settings, then change the image in place, while the base layers pass their arguments straight
 * on. The quantile, the neutral tone and the blur weight work from samples and return a value.
 */
#include "sandrel/pipeline/prepare_helpers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/saturate.h"
#include "sandrel/pipeline/kernel_settings.h"
#include "sandrel/pipeline/row_kernels.h"
#include "tovira/develop/local.h"
#include "tovira/develop/stats.h"
#include "tovira/develop/wb.h"

namespace sandrel_pipeline {

void apply_white_balance(sandrel_raster::Rgb32f& image, const SourceMeta& source,
                         const sandrel_develop::DevelopSettings& settings, float g) {
  const tovira_develop::KernelSettings ks = kernel_settings(settings);
  const tovira_develop::wb::ShotWhite shot = source.shot_white();
  std::optional<std::array<float, 9>> matrix;
  // The camera's own colour is used only when all three tests hold; the last one also guards the
  // dereference below.
  if (source.camera_look && !source.fixed_white && source.camera_colour) {
    const CameraColour& colour = *source.camera_colour;
    const tovira_develop::wb::CameraColorProvider provider(colour);
    matrix = tovira_develop::wb::adaptation_matrix(shot, ks, &provider);
  } else {
    matrix = tovira_develop::wb::adaptation_matrix(shot, ks);
  }
  wb_gain_rows(image, matrix, g);
}

float plan_quantile(std::span<const float> values) {
  std::vector<float> every_seventh;
  // Room for every sample: 15 values give indices 0, 7 and 14, and 15 / 7 + 1 is 3.
  every_seventh.reserve(values.size() / 7 + 1);
  for (std::size_t i = 0; i < values.size(); i += 7) every_seventh.push_back(values[i]);
  return tovira_develop::stats::quantile_995(std::move(every_seventh));
}

}  // namespace sandrel_pipeline

namespace sandrel_pipeline::local {

sandrel_raster::Plane32f base_layer(const sandrel_raster::Plane32f& plane, float radius, float edge) {
  return tovira_develop::local::base_layer(plane, radius, edge);
}

sandrel_raster::Plane32f guided_base(const sandrel_raster::Plane32f& plane, float radius,
                                     std::uint64_t reduction, bool reduced) {
  return tovira_develop::local::base_layer_guided(plane, radius, reduction, reduced);
}

}  // namespace sandrel_pipeline::local

namespace sandrel_pipeline::nrc_joint {

void run_cpu(sandrel_raster::Rgb32f& image, const sandrel_develop::DevelopSettings& settings, float s,
             const std::optional<tovira_develop::NoiseModel>& model) {
  tovira_develop::nrc_joint::denoise(image, kernel_settings(settings), s, model);
}

}  // namespace sandrel_pipeline::nrc_joint

namespace sandrel_pipeline::tone {

std::optional<tovira_develop::tone::CameraTone> neutral_camera_tone() {
  namespace vt = tovira_develop::tone;
  const vt::ToneLut lut = vt::filmic_lut(0.0, 0.0, 0.0, 1.0f, false);
  std::array<vt::CameraTone::Knot, 32> knots{};
  for (std::size_t i = 0; i < knots.size(); ++i) {
    // The exponent runs evenly from -8 at i = 0 to 2.6 at i = 31, so x goes from about 0.0007 to
    // about 1.09.
    const float x = 0.18f * std::exp2(static_cast<float>(i) * 10.6f / 31.0f - 8.0f);
    knots[i] = {x, lut.lookup(x)};
  }
  for (std::size_t i = 0; i < knots.size(); ++i) {
    const auto [x, y] = knots[i];
    // One bad knot rejects the whole curve: x must strictly rise, while y may stay level but not
    // fall. The negated comparisons also catch NaN.
    if (!std::isfinite(x) || !std::isfinite(y) || !(y < 1.0f)) return std::nullopt;
    if (i > 0 && (!(x > knots[i - 1][0]) || y < knots[i - 1][1])) return std::nullopt;
  }
  return vt::CameraTone::from_knots(knots);
}

}  // namespace sandrel_pipeline::tone

namespace sandrel_pipeline::lens_blur {

float blur_weight(const BlurSampling& s, std::uint64_t i) {
  const std::uint64_t row = std::max<std::uint64_t>(s.row_length, 1);
  const std::uint64_t x = i % row + s.x;
  const std::uint64_t y = i / row + s.y;
  const float d = static_cast<float>(s.d);
  // Maps output pixel centres to plane sample centres: with d = 4, x = 5 gives 5.5 / 4 - 0.5 =
  // 0.875, between columns 0 and 1. Negative positions clamp to 0.
  const float fx = std::max((static_cast<float>(x) + 0.5f) / d - 0.5f, 0.0f);
  const float fy = std::max((static_cast<float>(y) + 0.5f) / d - 0.5f, 0.0f);
  const std::uint64_t last_x = s.pw == 0 ? 0 : s.pw - 1;
  const std::uint64_t last_y = s.ph == 0 ? 0 : s.ph - 1;
  const std::uint64_t ix = std::min(base::saturate_cast<std::uint64_t>(fx), last_x);
  const std::uint64_t iy = std::min(base::saturate_cast<std::uint64_t>(fy), last_y);
  // At the far edge both neighbours are the same sample, so their difference is 0 and the fraction
  // has no effect.
  const std::uint64_t ix1 = std::min(ix + 1, last_x);
  const std::uint64_t iy1 = std::min(iy + 1, last_y);
  const auto at = [&](std::uint64_t cx, std::uint64_t cy) {
    const std::uint64_t k = cy * s.pw + cx;
    // An entry beyond the plane reads as the largest float, which pushes h towards its cap of 1.
    return k < s.plane.size() ? s.plane[k] : std::numeric_limits<float>::max();
  };
  const float tx = fx - static_cast<float>(ix);
  const float ty = fy - static_cast<float>(iy);
  const float top = at(ix, iy) + (at(ix1, iy) - at(ix, iy)) * tx;
  const float bottom = at(ix, iy1) + (at(ix1, iy1) - at(ix, iy1)) * tx;
  const float v = top + (bottom - top) * ty;
  const float h = std::clamp(v * d / s.q, 0.0f, 1.0f);
  // For h = 0.5 the easing gives 0.25 * 2 = 0.5, so the weight is 0.55.
  return 0.1f + 0.9f * h * h * (3.0f - 2.0f * h);
}

}  // namespace sandrel_pipeline::lens_blur
