// tovira/raw/raf_lens.h -- Fujifilm lens data: the distortion (0xF00B) and vignetting (0xF010)
// tables of the RAF raw directory, percent values against the radius normalised to the half
// diagonal, fitted to a WarpRectilinear and a FixVignetteRadial entry centred in the image. A table
// that fails a check or fits badly leaves its entry out; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tovira/raw/opcodes.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw {

namespace raf_lens {

// Knot radii (strictly rising) and the value at each knot.
struct FujiLensCurve {
  std::vector<double> x;
  std::vector<double> y;
};

// The piecewise-linear value at radius a: from z at radius 0 to the first knot when that knot
// lies above 0, linear between knots, the last value beyond the last knot.
double curve_at(const FujiLensCurve& curve, double a, double z);
// The source radius of output radius a x b: the fixed point of r = a b (1 + curve(r) / 100) after
// 24 curve look-ups.
double solve_radius(const FujiLensCurve& curve, double a, double b);
// Whether some value is at least as large as the one after it.
bool is_not_increasing(std::span<const double> values);

}  // namespace raf_lens

inline double curve_interp(const raf_lens::FujiLensCurve& curve, double x, double z) {
  return raf_lens::curve_at(curve, x, z);
}
inline double distortion_source_radius(const raf_lens::FujiLensCurve& curve, double scale, double r) {
  return raf_lens::solve_radius(curve, scale, r);
}

// The curve of lens tag `tag` (0xF00B or 0xF010) when it passes the layout checks against the
// half diagonal `hd` of the W x H image; none otherwise.
std::optional<raf_lens::FujiLensCurve> read_fuji_lens_tag(std::string_view model, const tovira_tiff::Ifd& raw_ifd,
                                                          std::uint16_t tag, double hd, std::uint64_t w,
                                                          std::uint64_t h);

// The WarpRectilinear (first) and FixVignetteRadial entries of the models known to store lens
// tables, for an image of W x H; empty for other models.
std::vector<DngOpcode> read_fuji_lens_distortion(std::string_view model, const tovira_tiff::Ifd& raw_ifd,
                                                 std::uint64_t w, std::uint64_t h);

}  // namespace tovira_raw
