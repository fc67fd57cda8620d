// Adaptive homogeneity-directed demosaicing for a 2 x 2 one-red, two-green, one-blue mosaic.
// Every pixel is interpolated along rows and along columns; both candidates go to CIELab, and the
// more homogeneous one wins, blended where the two are close. The work is cut into bands of 128
// rows and tiles of 128 columns, each with a 6-pixel margin of real (or, at the image edges,
// mirrored) samples, so any rectangle of the mosaic can be demosaiced on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sandrel/raster/image.h"
#include "tovira/develop/sensor/sensor_data.h"

namespace tovira_develop::sensor::demosaic::ahd {

inline constexpr std::size_t kTile = 128;
inline constexpr std::size_t kMargin = 6;

// The rectangle (x0, y0, w, h), inside a mosaic of at least 4 x 4 with such a pattern, as a w x h
// image; pixel (i, j) is mosaic pixel (x0 + i, y0 + j). Width or height 0 gives no pixels.
sandrel_raster::Rgb32f demosaic_rect(const SensorData& mosaic, std::size_t x0, std::size_t y0,
                                     std::size_t w, std::size_t h);

// demosaic_rect of the mosaic white-balanced for the interpolation: each sample is read multiplied
// by the gain of its colour and each output pixel's red and blue are divided by gains[0] and
// gains[2], the values of scaling the mosaic, demosaicing and unscaling the image in turn.
sandrel_raster::Rgb32f demosaic_rect_balanced(const SensorData& mosaic, std::size_t x0,
                                              std::size_t y0, std::size_t w, std::size_t h,
                                              const std::array<float, 3>& gains);

// One direction of a tile: from the raw plane, the colour plane and that direction's green plane
// (all tile-shaped, stride columns, rows + 12 rows), the RGB plane (three floats a position) and
// CIELab's L, a and b planes (one after another, each tile-shaped) over the tile less a 4-position
// frame; other positions are left as they are.
void interpolate_direction(const float* raw, const std::uint8_t* colour, const float* green,
                           std::size_t stride, std::size_t rows, float* rgb, float* lab);

// One row of a tile's output, n positions from plane index p of the homogeneity maps (one byte a
// position, stride columns) and of the two directions' RGB planes (three floats a position):
// each position takes the direction whose 3 x 3 homogeneity sum is higher, or a blend of the two
// weighted by the difference of the sums over 24 around one half, clamped to [0, 1]; a direction
// with a non-finite channel leaves the other one whole. The pixels go to dst, three floats each;
// with `divide`, red and blue divided by div_r and div_b.
void blend_row(const std::uint8_t* hom_h, const std::uint8_t* hom_v, const float* rgb_h,
               const float* rgb_v, std::size_t stride, std::size_t p, std::size_t n, bool divide,
               float div_r, float div_b, float* dst);

// CIELab's f of each of n values in place: the cube root (base::cube_root's arithmetic) above
// 0.008856, 7.787 t + 0.13793103 at and below it. Returns whether a value above 0.008856 is at or
// past 2^64, where base::cube_root leaves the root to the library; such a value's result is
// then not f's and the caller takes another road.
bool lab_values(float* v, std::size_t n);

}  // namespace tovira_develop::sensor::demosaic::ahd
