/*
 * Turns percentage settings into filter parameters for a working scale, and applies the luminance
 * and chroma-blur reductions to an image in place. The luminance half runs first, so the chroma
 * half works on pixels already rescaled. The joint filter's levels are derived here from the same
 * colour settings, but that filter is not run here.
 */
#include "tovira/develop/nr.h"

#include <algorithm>
#include <cmath>

#include "base/log2_lanes.h"
#include "base/parallel.h"
#include "tovira/develop/local.h"
#include "tovira/develop/raster/raster.h"

namespace tovira_develop::nr {
namespace {

// The share of full effect that a sub-pixel radius keeps.
float coverage(float a) {
  // Grows with the square of the radius and reaches 1 at about 0.816: a = 0.4 gives 0.24.
  if (a < 1.0f || std::isnan(a)) return std::min((a / 0.8164966f) * (a / 0.8164966f), 1.0f);
  return 1.0f;
}

}  // namespace

std::optional<LumaParams> luma_params(const KernelSettings& s, float scale) {
  const double c64 = fraction(s.detail.nr_color, 0.0);
  if (c64 <= kAmountOff) return std::nullopt;
  const auto c = static_cast<float>(c64);
  const auto smooth = static_cast<float>(fraction(s.detail.nr_color_smoothness, 50.0));
  const auto detail = static_cast<float>(fraction(s.detail.nr_color_detail, 50.0));
  const float x = std::isfinite(scale) ? std::clamp(scale, 0.05f, 1.0f) : 1.0f;
  // With colour, smoothness and detail all at 50 and scale 1, sigma is 7 * 1.5 = 10.5 and edge is
  // 32. The two levels then get radii 5 and 15, with sigmas 10.5 and 31.5.
  const float sigma = (10.0f * c + 2.0f) * (smooth + 1.0f) * x;
  const float edge = (1.5f - detail) * 64.0f * c;
  const auto radius = [](float r) {
    // Clamping comes before the cast, so a large sigma cannot leave the integer's range.
    return static_cast<std::uint32_t>(std::clamp(std::floor(r), 1.0f, 16.0f));
  };
  LumaParams p;
  p.levels.push_back({radius(sigma / 2.0f), sigma, edge, 0.2f});
  p.levels.push_back({radius(3.0f * sigma / 2.0f), 3.0f * sigma, edge, 0.2f});
  return p;
}

NrParams params(const KernelSettings& s, float scale) {
  const float g = std::isfinite(scale) ? std::clamp(scale, 0.0f, 1.0f) : 1.0f;
  NrParams p;
  const double l64 = fraction(s.detail.nr_luminance, 0.0);
  if (!(l64 <= kAmountOff)) {
    const auto l = static_cast<float>(l64);
    const auto dl = static_cast<float>(fraction(s.detail.nr_detail, 50.0));
    // Amount 50 at scale 0.25 gives a = 2.25 * 0.25 = 0.5625 and a coverage of about 0.47. The
    // radius is then raised to 1, and the lost width is made up by cutting the strength from 0.71
    // to about 0.34.
    const float a = (2.5f * l + 1.0f) * g;
    const float cov = coverage(a);
    // Below one percent coverage the half stays off; a scale of 0 ends here.
    if (!(cov < 0.01f)) {
      p.luminance_on = 1;
      p.luminance_radius = std::max(a, 1.0f);
      // More detail lowers the regularisation, down to 0.3 of its amount-dependent part at 100, so
      // more local contrast survives the smoothing.
      p.luminance_eps = std::max((((-dl) * 0.7f + 1.0f) * (l * l * 0.25f) + 0.002f) * g * g, 1e-7f);
      p.luminance_strength = std::sqrt(l) * cov;
    }
  }
  const double c64 = fraction(s.detail.nr_color, 0.0);
  if (!(c64 <= kAmountOff)) {
    const auto c = static_cast<float>(c64);
    const auto dc = static_cast<float>(fraction(s.detail.nr_color_detail, 50.0));
    const auto sm = static_cast<float>(fraction(s.detail.nr_color_smoothness, 50.0));
    const float b = (6.0f * c + 1.5f) * g * (sm + 1.0f);
    const float cov = coverage(b);
    if (!(cov < 0.01f)) {
      p.colour_on = 1;
      p.colour_sigma = std::max(b, 1.0f);
      p.colour_blend = ((-dc) * 0.5f + 1.0f) * c * cov;
    }
  }
  return p;
}

void apply(Rgb32f& image, const NrParams& p, const NrColour& colour) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  // Returns before any row pointer is formed into an empty buffer.
  if (w == 0 || h == 0) return;
  if (p.luminance_on == 1) {
    sandrel_raster::Plane32f l{std::vector<float>(w * h), w, h};
    // log2(max(lum, 1e-7) / 0.18) of each pixel's luminance (1e-7 for a NaN one), in vector
    // lanes.
    base::parallel::for_each(h, [&](std::size_t y) {
      base::log2_lanes::log_luminance_run(&image.data[3 * y * w], w, &l.data[y * w]);
    });
    const sandrel_raster::Plane32f f =
        local::base_layer_full(l, p.luminance_radius, p.luminance_eps);
    const float k = p.luminance_strength;
    base::parallel::for_each(h, [&](std::size_t y) {
      for (std::size_t i = y * w; i < (y + 1) * w; ++i) {
        // The difference of two log2 values is a ratio, so the 0.18 reference cancels out. A
        // smoothed value one stop lower with k = 0.5 gives 2^-0.5, about 0.71, for all three
        // channels, which keeps their proportions.
        const float factor = std::exp2((f.data[i] - l.data[i]) * k);
        for (std::size_t c = 0; c < 3; ++c) image.data[3 * i + c] = image.data[3 * i + c] * factor;
      }
    });
  }
  if (colour.colour_on == 1) {
    Rgb32f chroma{sandrel_raster::FloatBuffer(image.data.size(), 0.0f), w, h};
    base::parallel::for_each(h, [&](std::size_t y) {
      for (std::size_t i = y * w; i < (y + 1) * w; ++i) {
        const float* px = &image.data[3 * i];
        const float lum = 0.0593f * px[2] + (0.678f * px[1] + 0.2627f * px[0]);
        // The floor bounds the division for black, negative and NaN luminances.
        const float d = std::isnan(lum) ? 1e-6f : std::max(lum, 1e-6f);
        for (std::size_t c = 0; c < 3; ++c) chroma.data[3 * i + c] = px[c] / d;
      }
    });
    // Needs the complete chroma plane, since the blur reads neighbouring rows; the unblurred plane
    // is kept for the blend below.
    const Rgb32f blurred = raster::blur::gaussian(chroma, colour.colour_sigma);
    const float t = colour.colour_blend;
    base::parallel::for_each(h, [&](std::size_t y) {
      for (std::size_t i = y * w; i < (y + 1) * w; ++i) {
        float* px = &image.data[3 * i];
        const float lum = 0.2627f * px[0] + 0.678f * px[1] + 0.0593f * px[2];
        for (std::size_t c = 0; c < 3; ++c) {
          const float c0 = chroma.data[3 * i + c];
          // Multiplying by the pixel's own luminance undoes the division above, so t = 0 returns a
          // pixel of ordinary brightness unchanged up to rounding.
          const float v = (c0 + (blurred.data[3 * i + c] - c0) * t) * lum;
          // Negative and NaN results both fail the comparison and become 0.
          px[c] = v > 0.0f ? v : 0.0f;
        }
      }
    });
  }
}

}  // namespace tovira_develop::nr
