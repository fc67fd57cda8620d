// The one separable resampler behind every size change of an image: a table of source taps and
// weights per destination sample, built once per axis, then applied by a horizontal and a
// vertical pass over rows (the passes are methods of the image records in image.h). The GPU
// resize kernels take the same tables and sum the taps in the same order, so CPU and GPU agree to
// the bit; callers that build their own tables (the JPEG fit) use the same record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sandrel_raster {

enum class ResampleFilter : std::uint8_t {
  Box = 0,
  Bilinear = 1,
  Mitchell = 2,
  Lanczos3 = 3,
};

// The taps of one destination sample: weights[k] applies to source sample first + k. Entries may
// be empty (a source of length 0), which yields 0.
struct ResampleEntry {
  std::size_t first = 0;
  std::vector<float> weights;

  friend bool operator==(const ResampleEntry&, const ResampleEntry&) = default;
};

// One entry per destination sample.
using ResampleWeights = std::vector<ResampleEntry>;

namespace resample {

// Radius beyond which the filter's kernel is zero.
float support(ResampleFilter filter);

// The kernel value at distance x >= 0 (in units of the unstretched kernel).
float kernel(ResampleFilter filter, float x);

// Scales raw kernel weights to sum 1, adding them in order. A sum within 1e-8 of zero (or NaN),
// which only float rounding at extreme sizes can produce, gives equal weights instead, so an
// entry never amplifies noise or yields NaN.
void normalise(std::span<float> weights);

// The table for resampling n source samples to m: m entries, each normalised to sum 1 (equal
// weights where the raw sum vanishes), with first + count <= n always. Downscaling stretches the
// kernel by n / m.
ResampleWeights weights(std::size_t n, std::size_t m, ResampleFilter filter);

}  // namespace resample
}  // namespace sandrel_raster
