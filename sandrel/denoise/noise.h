// A signal-dependent noise model of a normalised Bayer mosaic (0 black, 1 white): the variance
// of a sample of level L is a L + b. Small patches of the four parity planes give a local level
// and the variance of a second-difference residual; a low quantile of the variances per level
// band is fitted with a straight line.
#pragma once

#include <cstdint>
#include <span>

namespace sandrel_denoise {

struct NoiseEstimateConfig {
  std::uint64_t patch = 12;  // patch side in plane positions
  float quantile = 0.05f;    // low quantile of a band's patch variances
  float spread = 0.67f;      // the quantile is divided by it
};

// a >= 0, b >= 1e-10; exactly (0, 1e-10) means there is no estimate.
struct NoiseModel {
  float a = 0.0f;
  float b = 1e-10f;
  bool none() const { return a == 0.0f && b == 1e-10f; }
};

namespace bm3d {

// The patches, their sort by level and the bands are worked on the shared pool, the fit on the
// calling thread; the result does not depend on the number of threads. The mosaic is only read.
NoiseModel estimate_noise(std::span<const float> mosaic, std::uint64_t width,
                          std::uint64_t height, const NoiseEstimateConfig& config);

}  // namespace bm3d
}  // namespace sandrel_denoise
