// The camera's local tone map of a raw photo (the DNG profile gain table map): a grid of gain
// tables over the photo, the gain chosen by the pixel's position and a weighted brightness of
// its colour in ProPhoto RGB. Applied in place to the sampled image when the settings ask for the
// camera's local tone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/raster/image.h"
#include "tovira/raw/dng_color.h"

namespace sandrel_pipeline::optics {

// The map as stored with the photo: the table as the raw file gives it (gains indexed
// ((row * points_h) + column) * points_n + k; input weights of R, G, B, their minimum and their
// maximum) and where it lies on the raw image, normalised:
// p = offset + scale * T(orientation)(p).
struct GainTableMap {
  tovira_raw::GainTableMap table;
  std::array<double, 2> offset{0.0, 0.0};  // x, y
  std::array<double, 2> scale{1.0, 1.0};   // x, y
  std::uint8_t orientation = 0;
  friend bool operator==(const GainTableMap&, const GainTableMap&) = default;
};

// The map's indexing and the frame's mapping, prepared once for all rows.
struct GainMapKernel {
  std::shared_ptr<const GainTableMap> map;
  // Output pixels to transformed (oriented-photo) pixels of the region frame.
  sandrel_develop::Affine affine{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
  std::optional<Warp> warp;
  // The frame's orientation with codes 5 and 7 exchanged: oriented photo back to raw image.
  std::uint8_t orientation = 0;
  double ws = 1.0, hs = 1.0;  // oriented size, at least 1e-9
  std::uint64_t last_row = 0, last_col = 0;
  double row_origin = 0.0, col_origin = 0.0;
  // 1 / spacing, or 0 when there are fewer than two points or the spacing is unusable.
  double row_recip = 0.0, col_recip = 0.0;
  std::array<float, 9> to_prophoto{};  // linear Rec.2020 -> linear ProPhoto RGB
};

// The normalised point (x, y) through orientation code 0..7 (a code above 7 counts as 0).
geometry::Point orient_point(std::uint8_t code, geometry::Point p);

// The kernel for an image of width x height rendered through `frame`; none when the map's
// sizes do not agree with its gains.
std::optional<GainMapKernel> prepare_gain_map(std::shared_ptr<const GainTableMap> map,
                                              const geometry::Frame& frame, std::size_t width,
                                              std::size_t height);

// Multiplies every pixel by its gain; pixels whose source lies outside the warp stay as they
// are.
void gain_map_rows(sandrel_raster::Rgb32f& image, const GainMapKernel& kernel);

// Applies the photo's map when there is one, the photo carries the camera look and the settings
// ask for the camera's local tone; otherwise, or when the map is malformed, leaves the image.
void apply_gain_map(sandrel_raster::Rgb32f& image, const std::shared_ptr<const GainTableMap>& map,
                    bool camera_look, const geometry::Frame& frame,
                    const sandrel_develop::DevelopSettings& settings);

}  // namespace sandrel_pipeline::optics
