// The lens blur's per-pixel passes: each of four levels is built at reduced resolution (a
// weighted box reduction into cells, running sums along every cell row, a disc gather from those
// sums), then the sharp image and the levels are blended by the per-pixel blur amount.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sandrel/raster/image.h"

namespace sandrel_pipeline::lens_blur {

using sandrel_raster::Plane32f;
using sandrel_raster::Rgb32f;

// The cell grid of one level: factor u, phases ox, oy (the image origin modulo u) and
// gw x gh cells of u x u extended pixels, extended pixel (ex, ey) being image pixel
// (ex - ox, ey - oy).
struct CellGrid {
  std::uint64_t u = 1;
  std::uint64_t ox = 0, oy = 0;
  std::uint64_t gw = 0, gh = 0;

  // The grid of an image of width x height at factor u and origin (x, y).
  static CellGrid of(std::uint64_t width, std::uint64_t height, std::uint64_t u, std::uint64_t x,
                     std::uint64_t y);
};

// One cell: sum of R w, G w, B w and of the membership h.
using Cell = std::array<float, 4>;
// One running-sum entry.
using CellSum = std::array<double, 4>;

// One row of a disc of radius rho cells: offset dy, whole half width and the weight of the
// partly covered cells beyond it.
struct DiscSpan {
  std::int64_t dy = 0;
  std::int64_t half = 0;
  double frac = 0.0;
  friend bool operator==(const DiscSpan&, const DiscSpan&) = default;
};

// The spans of a disc of radius rho, dy from -ceil(rho) to ceil(rho).
std::vector<DiscSpan> disc_spans(double rho);

// A finished level: gw x gh colours, with its factor and phases.
struct LevelImage {
  Rgb32f image;
  std::uint64_t u = 1;
  std::uint64_t ox = 0, oy = 0;
};

// Cells (gw x gh, zero-filled by the caller) from the image and the blur amounts: every finite
// pixel counts with its membership of the band lo..hi (at least 1e-4), its colour weighted up to
// 1 + 4 boost times more above luminance 0.5.
void cell_downsample_rows(std::span<Cell> cells, const Rgb32f& image, const Plane32f& amount,
                          const CellGrid& grid, float lo, float hi, float boost);

// Running sums of every cell row: gh rows of gw + 1 entries, entry 0 zero.
void prefix_sum_rows(std::span<CellSum> sums, std::span<const Cell> cells, std::uint64_t gw);

// The level (gw x gh): the membership-normalised colour of each cell's disc.
void disc_gather_rows(Rgb32f& level, std::span<const CellSum> sums, std::span<const Cell> cells,
                      std::span<const DiscSpan> spans);

// In place: each pixel blended between the sharp copy and levels 1..4 by 4 x its blur amount.
void level_blend_rows(Rgb32f& image, const Plane32f& amount, const Rgb32f& sharp,
                      std::span<const LevelImage> levels);

}  // namespace sandrel_pipeline::lens_blur

namespace sandrel_pipeline::lens_blur {

// How the lens blur reads one output pixel's weight from a plane at its own scale: the plane
// (pw x ph values), d plane pixels per output pixel, the output row length and the window's
// offsets, and a normaliser.
struct BlurSampling {
  std::vector<float> plane;
  std::uint64_t pw = 0, ph = 0;
  std::uint64_t d = 1;
  std::uint64_t row_length = 0;
  std::uint64_t x = 0, y = 0;
  float q = 1.0f;
};

}  // namespace sandrel_pipeline::lens_blur
