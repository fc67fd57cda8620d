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
#include <utility>

#include "sandrel/develop/geometry.h"
#include "sandrel/pipeline/geometry/rows.h"
#include "sandrel/pipeline/optics/warp.h"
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

struct Frame {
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

  // Output pixels of a W x H render to transformed pixels: mirror, scale into the crop,
  // straighten about the oriented centre.
  Affine output_map(double W, double H) const;
  // Normalised photo to output pixels (the inverse of the output map over (ow, oh)); the
  // identity when that map cannot be inverted.
  Affine affine(double W, double H) const;
  MaskSpace to_mask_space(double W, double H) const;
  PhotoToOutput photo_to_output(double W, double H) const;
  // Shrinks the crop about its centre until its border maps inside the source through the
  // warp (to no less than 2 % of its size). Without `include_perspective` the perspective is
  // left out of the test.
  void constrain_crop(bool include_perspective);
  // A working size whose long side is 384, in the crop's aspect.
  std::pair<std::uint64_t, std::uint64_t> plan_size() const;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// Whether the warp moves any pixel: a perspective, radial distortion, a chromatic scale or a
// displacing lens profile applied with a weight. NaN counts as non-zero.
bool moves_pixels(const Warp& warp);

}  // namespace sandrel_pipeline::geometry

namespace sandrel_pipeline::optics {

// The transformed point whose green-channel source position is `s` (oriented source pixels),
// found by Newton's method; none when the inputs are not finite or the iteration fails.
std::optional<Point> source_to_transformed(const Warp& warp, Point s);

}  // namespace sandrel_pipeline::optics
