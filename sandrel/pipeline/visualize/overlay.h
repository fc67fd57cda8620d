// Diagnostic views of the packed picture: clipped channels, luminance, the reach of one point
// colour, the edges sharpening works on, masks tinted over the photo, detail planes, and how far
// the HDR rendition rises above SDR white. Each view redraws the finished picture in place, one
// row per work item on the shared pool.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sandrel/develop/masks.h"
#include "sandrel/develop/tone.h"
#include "sandrel/pipeline/request.h"
#include "sandrel/raster/image.h"
#include "tovira/develop/color.h"

namespace sandrel_pipeline::visualize {

using sandrel_raster::Plane32f;

// What a view reads besides the picture: the settings' point colours (view 1), the output's long
// side in output pixels (view 2), a plane of the picture's size (views 3, 9, 10 and 12 up) and
// the planes of the visible masks (view 4). A view whose plane is missing or of another size, or
// a point colour index past the list, draws nothing.
struct OverlayInputs {
  std::span<const sandrel_develop::PointColor> point_colors;
  std::uint64_t out_long = 0;
  const Plane32f* plane = nullptr;
  std::span<const Plane32f> planes;
};

// Draws the view the request's visualisation names on the picture. Views 0 and 5 leave it as it
// is (the HDR view is drawn by hdr_rows after its own render).
void overlay(PackedRgba8& picture, const Visualize& view, const OverlayInputs& in);

// ---- The row kernels of the views ----

// Red where a channel is at 255, else blue where one is at 0.
void clip_warning_rows(PackedRgba8& picture);
// Each channel to black or white: at the white end only 255 stays white, at the black end only
// 0 stays black.
void clip_map_rows(PackedRgba8& picture, bool white_end);
// The Rec.709 luminance of the bytes in grey.
void luminance_rows(PackedRgba8& picture);
// A plane in grey: v * 255, or v * 320 + 128 for a signed detail plane.
void plane_rows(PackedRgba8& picture, const Plane32f& plane, bool signed_detail);
// Selected colours kept, the rest in grey, by the selection weight of one point colour.
void point_colour_rows(PackedRgba8& picture, const tovira_develop::color::PointK& point);

struct MaskTint {
  std::array<std::uint8_t, 3> colour{};
  float opacity = 1.0f;  // 0..1
  std::uint8_t mode = 0;  // 0 tint, 1 tint over grey, 2 black outside, 3 white outside, 4 grey
};
void mask_overlay_rows(PackedRgba8& picture, const Plane32f& mask, const MaskTint& tint);

// The HDR view: the photo as a dark grey, and where the nested render's linear luminance rises
// above 1 the colour of its stop (1x, 2x, 4x, 8x and more above SDR white).
void hdr_rows(PackedRgba8& picture, std::span<const float> linear,
              const std::array<float, 3>& luma);

// The masks a view of the masks draws on a photo of width / height `aspect`, in order: for the
// view of one mask (kind Visualize::kMask), the first mask with the view's id and components,
// when the render draws it, or, hidden, would draw it were it shown; for view 4, every mask the
// render draws; none for the other views. A mask past the masks' work bound is in no view.
std::vector<const sandrel_develop::Mask*> viewed_masks(const Visualize& view,
                                                       std::span<const sandrel_develop::Mask> masks, double aspect);

// The union of the mask planes that have the picture's size: the larger value per element.
// Empty when none has.
Plane32f mask_union(std::span<const Plane32f> planes, std::uint64_t width, std::uint64_t height);

}  // namespace sandrel_pipeline::visualize
