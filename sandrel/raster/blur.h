// The two Gaussian blurs of the CPU kernels. `taps` is the tap list behind the exact Gaussian
// blur on the CPU and the GPU: both take this list and sum it from offset -r to +r, so the two
// blurs agree. `box_gaussian` approximates a Gaussian by three box filters per axis, each a
// running sum with clamped edges, so its cost per pixel does not depend on sigma.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "base/function_ref.h"
#include "sandrel/raster/image.h"

namespace sandrel_raster::blur {

// 2r + 1 normalised taps for offsets -r..r, r = ceil(3 sigma). Sigma is clamped to 0.05..64
// (NaN counts as 0.05), so r lies between 1 and 192.
std::vector<float> taps(float sigma);

// The rows of a box blur's vertical band: each band's column sums are primed afresh at its first
// row, so a row's result depends on where it sits in its band.
inline constexpr std::size_t kBoxBandRows = 32;

// How a box blur stores a result of -0: as it comes, or as +0.
enum class SignedZero : bool { Keep, Positive };

// The radii of the three boxes, in the order they run, for sigma on an image of the given size
// (sigma capped at twice the longer side and at 65536). Meaningful for sigma > 0.3 only.
std::array<std::size_t, 3> box_radii(float sigma, std::size_t width, std::size_t height);

// The three-box approximation of a Gaussian of sigma, every channel on its own: the three
// horizontal passes of each row, then one vertical pass per radius over bands of 32 rows whose
// running sums are primed afresh at every band start (so a row's float result depends on where
// it sits in its band). Sigma <= 0.3, NaN, or an empty image give a copy.
Rgb32f box_gaussian(const Rgb32f& image, float sigma, SignedZero zero);
Plane32f box_gaussian(const Plane32f& plane, float sigma, SignedZero zero);

// The rows of box_gaussian's result handed over one at a time, never stored as an image: rows(y,
// values, first) with the row's width * channels interleaved values, which live only for the
// call. The rows come in the bands of kBoxBandRows, each band's in order on one thread, `first`
// true at its first row; the bands in parallel. Only where one pass makes the whole blur (its
// horizontal boxes and a single narrow vertical one, row by row); false, with no row handed
// over, elsewhere (box_gaussian then). The same bits as box_gaussian's rows.
using RowSink = base::FunctionRef<void(std::size_t y, const float* values, bool first)>;
bool box_gaussian_rows(const float* src, std::size_t width, std::size_t height,
                       std::size_t channels, float sigma, SignedZero zero, const RowSink& rows);
// The same for an image held as `channels` planes of width * height floats one after another:
// each row handed over as its channels' rows of width values one after another. The same bits,
// channel for channel, as box_gaussian_rows' on the interleaved image.
bool box_gaussian_plane_rows(const float* src, std::size_t width, std::size_t height,
                             std::size_t channels, float sigma, SignedZero zero,
                             const RowSink& rows);

// The three-box blur as the render pipeline runs it: results stored as they come.
Plane32f gaussian(const Plane32f& plane, float sigma);
Rgb32f gaussian_rgb(const Rgb32f& image, float sigma);

// The exact separable Gaussian of the given taps (radius = taps / 2, clamped edges): a
// horizontal pass, then a vertical pass over its rows, each output the sum of its taps in order
// from offset -r. Fewer than 3 taps, or an empty plane, give a copy.
Plane32f gaussian_taps(const Plane32f& plane, const std::vector<float>& taps);

// gaussian_taps of a plane of w x h that is never stored whole, for up to kBandedTaps taps:
// `source(y, row)` writes the plane's row y (w values) into `row`, and `rows(y, row, blurred)`
// takes row y of the plane with its blur, which live only for the call. The rows come in bands of
// kTapBandRows, each band's in order on one thread, the bands in parallel; a band asks for the
// rows its window reaches, so rows near a band's ends (and the edge rows its clamped window
// repeats) are asked for more than once. The same bits as gaussian_taps' rows; false, with
// nothing asked or handed over, for more taps, fewer than 3 or an empty plane.
inline constexpr std::size_t kBandedTaps = 17;
inline constexpr std::size_t kTapBandRows = 64;
using TapsSource = base::FunctionRef<void(std::size_t y, float* row)>;
using TapsSink = base::FunctionRef<void(std::size_t y, const float* row, const float* blurred)>;
bool gaussian_taps_rows(std::size_t w, std::size_t h, const std::vector<float>& taps,
                        const TapsSource& source, const TapsSink& rows);

}  // namespace sandrel_raster::blur
