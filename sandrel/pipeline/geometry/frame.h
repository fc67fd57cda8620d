// The geometry of one render: how the decoded source is oriented, cropped, straightened,
// mirrored and warped onto an output raster, and the mappings every later step uses to relate
// output pixels to photo positions. All geometry is f64.
//
// Spaces: source (the image as stored), oriented (after the orientation code, ow x oh pixels),
// normalised photo (oriented / (ow, oh)), output (W x H pixels, centres at +0.5), transformed
// (where an output point lands after mirror, crop and straighten, in oriented pixels) and
// corrected (transformed with the perspective undone).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "sandrel/develop/geometry.h"
#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/geometry/rows.h"
#include "sandrel/pipeline/optics/warp.h"
#include "sandrel/raster/image.h"
#include "sandrel/raster/resample.h"

namespace sandrel_pipeline::geometry {

using sandrel_develop::CropGeometry;
using sandrel_pipeline::optics::Warp;

// Where a partial render's output sits inside the whole output, in output pixels.
struct ViewWindow {
  double x = 0.0;
  double y = 0.0;
  double full_w = 0.0;
  double full_h = 0.0;
  friend bool operator==(const ViewWindow&, const ViewWindow&) = default;
};

// Output pixels to photo positions for the mask shapes.
struct MaskSpace {
  // Present only when the masks follow a warp that moves pixels.
  std::optional<Warp> warp;
  Affine to_oriented{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};  // output to transformed pixels
  Affine to_unit{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};      // output to normalised photo
  double ow = 0.0;
  double oh = 0.0;

  // The normalised photo position of output point (x, y): the plain affine, or through the
  // perspective and the green channel of the warp.
  Point to_source(double x, double y) const;
};

// Photo positions to output pixels: the warp the positions must go through first (present under
// the mask-space rule), the oriented size and the normalised-photo-to-output affine.
struct PhotoToOutput {
  std::optional<Warp> warp;
  double ow = 0.0;
  double oh = 0.0;
  Affine affine{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
};

// Output pixels to oriented source pixels through the output map and, when present, the warp's
// green channel; a point off the warped photo ([-0.5, w + 0.5] x [-0.5, h + 0.5]) has none.
struct SourceMap {
  Affine affine{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};  // output to transformed pixels
  std::optional<Warp> warp;

  std::optional<Point> at(double x, double y) const;
};

struct Frame {
  // The frame of a src_w x src_h source under the settings: orientation, the fitted crop (the
  // whole photo without apply_crop), flips, and the warp of the optics and geometry sections with
  // the photo's own lens profile when it has one; the crop then kept inside the warped picture.
  static Frame make(std::uint64_t src_w, std::uint64_t src_h, const sandrel_develop::DevelopSettings& settings,
                    bool apply_crop, const std::optional<optics::EmbeddedLens>& lens);

  std::uint64_t src_w = 0;
  std::uint64_t src_h = 0;
  std::uint8_t orient = 0;  // 0..7; 4..7 exchange width and height
  double ow = 0.0;
  double oh = 0.0;
  CropGeometry crop;  // fractions of ow, oh; straighten angle in degrees
  bool flip_h = false;
  bool flip_v = false;
  std::optional<Warp> warp;  // absent: the identity
  std::optional<ViewWindow> view;
  bool masks_on_photo = false;
  sandrel_raster::ResampleFilter downscale = sandrel_raster::ResampleFilter::Mitchell;
  // The photo's own width / height when the source is a rounded reduction of it; 0: ow / oh.
  double own_aspect = 0.0;

  // The width / height the masks' work bound is counted on (masks::masks_within_bound): the
  // photo's own shape when given, else the oriented source's.
  double mask_aspect() const { return own_aspect > 0.0 ? own_aspect : ow / oh; }

  // Output pixels of a W x H render to transformed pixels: mirror, scale into the crop,
  // straighten about the oriented centre.
  Affine output_map(double W, double H) const;
  // Normalised photo to output pixels (the inverse of the output map over (ow, oh)); the
  // identity when that map cannot be inverted.
  Affine affine(double W, double H) const;
  MaskSpace to_mask_space(double W, double H) const;
  PhotoToOutput photo_to_output(double W, double H) const;
  SourceMap source_map(double W, double H) const { return {output_map(W, H), warp}; }
  // Shrinks the crop about its centre until its border maps inside the source through the
  // warp (to no less than 2 % of its size). Without `include_perspective` the perspective is
  // left out of the test.
  void constrain_crop(bool include_perspective);
  // A working size whose long side is 384, in the crop's aspect.
  std::pair<std::uint64_t, std::uint64_t> plan_size() const;
  // This frame for the window (x, y, w, h) of a full_w x full_h output: the view set and the
  // crop narrowed to the window (mirrored per flipped axis).
  Frame with_view(double x, double y, double w, double h, double full_w, double full_h) const;

  // The sample stage: the source oriented, optionally pre-reduced, then resampled once to
  // w x h through crop, straighten, mirror and warp (off-picture pixels grey).
  sandrel_raster::Rgb32f sample(const sandrel_raster::Rgb32f& source, std::uint64_t w,
                                std::uint64_t h) const;
  // The same, taking the source over: an unchanged source is the output itself, a turned one
  // is released once turned, and any other once sampled.
  sandrel_raster::Rgb32f sample(sandrel_raster::Rgb32f&& source, std::uint64_t w, std::uint64_t h) const;
  // The same from the source already turned by `orient` (source_w x source_h before the turn),
  // taken over: where no resampling is needed it is the output itself.
  sandrel_raster::Rgb32f sample_turned(sandrel_raster::Rgb32f&& turned, std::uint64_t source_w,
                                       std::uint64_t source_h, std::uint64_t w, std::uint64_t h) const;
  // Windows (x, y, w, h) of one W x H output, sharing the orientation and each distinct
  // reduction; one image per window, in order.
  struct Tile {
    std::uint64_t x = 0, y = 0, w = 0, h = 0;
  };
  std::vector<sandrel_raster::Rgb32f> sample_tiles(const sandrel_raster::Rgb32f& source,
                                                   std::uint64_t W, std::uint64_t H,
                                                   std::span<const Tile> tiles) const;
  // The same, each window's image handed to `use` as the last overload below does.
  void sample_tiles(const sandrel_raster::Rgb32f& source, std::uint64_t W, std::uint64_t H,
                    std::span<const Tile> tiles,
                    base::FunctionRef<void(std::size_t, sandrel_raster::Rgb32f&)> use) const;
  // The same from the source already turned by `orient` (source_w x source_h before the turn).
  std::vector<sandrel_raster::Rgb32f> sample_tiles_turned(const sandrel_raster::Rgb32f& turned,
                                                          std::uint64_t source_w, std::uint64_t source_h,
                                                          std::uint64_t W, std::uint64_t H,
                                                          std::span<const Tile> tiles) const;
  // The same, each window's image (the same pixels) handed to `use` with its index on the pool
  // task that made it, in no order, and let go when `use` returns: only the tiles in the making
  // are held at once.
  void sample_tiles_turned(const sandrel_raster::Rgb32f& turned, std::uint64_t source_w,
                           std::uint64_t source_h, std::uint64_t W, std::uint64_t H,
                           std::span<const Tile> tiles,
                           base::FunctionRef<void(std::size_t, sandrel_raster::Rgb32f&)> use) const;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// Frame::make for the image, with the automatic lateral chromatic aberration estimate added
// when the settings ask for it.
Frame frame_for(const sandrel_raster::Rgb32f& image, const std::optional<optics::EmbeddedLens>& lens,
                const sandrel_develop::DevelopSettings& settings, bool apply_crop);

// Whether the warp moves any pixel: a perspective, radial distortion, a chromatic scale or a
// displacing lens profile applied with a weight. NaN counts as non-zero.
bool moves_pixels(const Warp& warp);

}  // namespace sandrel_pipeline::geometry

namespace sandrel_pipeline::optics {

// The transformed point whose green-channel source position is `s` (oriented source pixels),
// found by Newton's method; none when the inputs are not finite or the iteration fails.
std::optional<Point> source_to_transformed(const Warp& warp, Point s);

}  // namespace sandrel_pipeline::optics
