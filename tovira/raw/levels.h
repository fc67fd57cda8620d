// tovira/raw/levels.h -- measurements several maker paths make once their samples are decoded:
// black levels from the masked border of the sensor or from the darkest samples, a white level
// from the highlight clipping peak, a thinned sample set to estimate from, a count that tells
// 12-bit data stored high in 16-bit words, and the fitters that turn lens distortion data into
// the odd polynomial k0 r + k1 r^3 + k2 r^5 + k3 r^7. Nothing here fails: a measurement that
// cannot be made gives the fallback value with source code 4, an empty list or no fit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "tovira/raw/cfa.h"

namespace tovira_raw::shared {

// Where a level came from, as the raw image record keeps it.
inline constexpr std::uint8_t kLevelMeasuredMasked = 2;
inline constexpr std::uint8_t kLevelEstimated = 3;
inline constexpr std::uint8_t kLevelFallback = 4;

using Samples16 = std::span<const std::uint16_t>;

// (3, level just below the clipping peak) when the histogram shows one, else (4, 2^bits - 1).
std::pair<std::uint8_t, float> estimate_white_level(Samples16 samples, std::uint32_t bits);

// 2 x 2 means of the samples in columns [x0, x1) and rows [y0, y1), cells counted from the
// CFA origin: (levels, 2); one cell of 0 with code 4 when a cell gets no sample.
std::pair<CellLevels, std::uint8_t> masked_area_levels(Samples16 samples, std::size_t width,
                                                       std::size_t x0, std::size_t x1,
                                                       std::size_t y0, std::size_t y1,
                                                       std::size_t column_origin,
                                                       std::size_t row_origin);

// The darkest 0.01 percent of each 2 x 2 cell (samples clamped to 4,095); one cell of 0 when a
// cell has no sample.
CellLevels dark_cell_levels(Samples16 samples, std::size_t width);

// The rows y, y + f, ... of the rectangle (f = floor(h / 512) | 1), w samples from column x each.
std::vector<std::uint16_t> sample_rows(Samples16 samples, std::size_t width, std::size_t x,
                                       std::size_t y, std::size_t w, std::size_t h);

// How many of the samples at 0, k, 2k, ... have a non-zero low nibble.
std::size_t count_low_nibble(Samples16 samples, std::size_t k);

using OddPolynomial = std::array<double, 4>;

// Least-squares odd polynomial through f at r = 0, 1/64, ..., 1; none when f is not finite,
// the fit is singular or its error up to radius `radius_limit` exceeds `tolerance`.
std::optional<OddPolynomial> tabulate_curve(base::FunctionRef<double(double)> f, double tolerance,
                                            double radius_limit);

// The odd polynomial of the inverse of D(t) = t (1 + k1 u^2 + k2 u^4 + k3 u^6), u = t / scale,
// in radii relative to `target`; none when D does not rise monotonically up to the target.
std::optional<OddPolynomial> tabulate_polynomial(double k1, double k2, double k3, double scale,
                                                 double target);

}  // namespace tovira_raw::shared
