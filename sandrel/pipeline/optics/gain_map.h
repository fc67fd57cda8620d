// The per-pixel body of a camera's local tone map (a profile gain table map): a grid of gain
// tables over the photo, each looked up by a weighted brightness of the pixel's colour.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sandrel/develop/geometry.h"
#include "sandrel/pipeline/optics/warp.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline::optics {

// The map as the raw loader stores it with the photo. Gains are indexed
// ((row * points_h) + column) * table_points + k.
struct GainTableMap {
  std::vector<float> gains;
  std::uint64_t points_v = 0;
  std::uint64_t points_h = 0;
  std::uint64_t table_points = 0;
  std::array<double, 2> spacing{};  // vertical, horizontal
  std::array<double, 2> origin{};   // vertical, horizontal
  std::array<float, 5> weights{};
  float gamma = 1.0f;
  // Where the map lies on the photo, normalised: p = offset + scale * T(orientation)(p).
  std::array<double, 2> offset{0.0, 0.0};
  std::array<double, 2> scale{1.0, 1.0};
  std::uint8_t orientation = 0;
  friend bool operator==(const GainTableMap&, const GainTableMap&) = default;
};

// A normalised point under orientation code 0..7 (above 7: unchanged).
sandrel_develop::Point orient_unit(std::uint8_t code, sandrel_develop::Point p);

// Row or column indexing of the grid.
struct GridIndex {
  std::uint64_t last = 0;    // points - 1, at least 0
  double origin = 0.0;
  double reciprocal = 0.0;   // 1 / spacing, or 0 when fewer than two points or no usable spacing
};

struct GainMapK {
  sandrel_develop::Affine affine{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};  // output to transformed pixels
  std::optional<Warp> warp;
  std::uint8_t orientation = 0;  // the frame's, with 5 and 7 exchanged
  double ws = 1e-9, hs = 1e-9;   // oriented size
  std::shared_ptr<const GainTableMap> map;
  GridIndex rows, cols;
  std::array<float, 9> to_prophoto{1, 0, 0, 0, 1, 0, 0, 0, 1};
};

// In place: every pixel whose source lies on the photo multiplied by the map's gain there. The
// map's orientation and placement are applied once.
void gain_map_rows(sandrel_raster::Rgb32f& image, const GainMapK& k);

}  // namespace sandrel_pipeline::optics
