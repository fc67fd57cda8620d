// Lens blur: a shallow depth of field imitated on the scene-linear image. A focus region (a mask,
// an ellipse or the photo's subject, refined by focus and blur strokes) stays sharp; the rest is
// blurred with a disc whose radius grows with the distance from it, ramped in over a transition
// width measured on a coarse grid aligned to the whole frame, so a partial render blurs exactly
// like the same region of the full one. Runs once for the settings' own block and once for every
// mask that asks for a blur.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/pipeline/lens_blur/rows.h"
#include "sandrel/pipeline/masks/seg_planes.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline::lens_blur {

// The automatic focus of a plan: the subject estimated once on a small proxy of the photo.
struct LensBlurPlan {
  geometry::Frame frame;  // the proxy's frame
  Plane32f focus;         // proxy width x height, 1 = in focus
};

// Distances from the focus region in cells of f pixels, and how a pixel reads its ramp weight
// from them: sampling.plane holds n x m cells (pw, ph), d = f, row_length the plane width, x and
// y the phases (the view origin modulo f) and q the transition width T.
struct TransitionMap {
  BlurSampling sampling;

  // The blur factor of pixel i: 0.1 at the edge of the focus region rising smoothly to 1 at T
  // pixels away from it.
  float weight(std::uint64_t i) const;
};

// Where a render's frame sits in the whole frame: its view origin rounded to whole pixels (0 for
// a value that is not positive or not finite); (0, 0) without a view window.
std::pair<std::uint64_t, std::uint64_t> view_origin(const geometry::Frame& frame);

// Blur radius for an amount (0..100) at render scale S: min(amount, 100) / 100 x 0.035 S, 0 for
// a negative or non-finite result.
double blur_radius(double amount, double scale);
// Transition width: min(t, 100) / 100 x 0.15 S for a finite t above 0, else 0.
double transition_width(double transition, double scale);
// The highlight boost 0..1 of a 0..100 setting; 0 when not finite.
float boost_factor(double boost);

// Whether the settings' own lens blur runs: enabled, a finite amount above 0 and the section not
// disabled.
bool global_engaged(const sandrel_develop::DevelopSettings& settings);
// Whether a mask runs its own blur pass: visible, with components, not switched off and a finite
// blur amount above 0.
bool mask_engaged(const sandrel_develop::Mask& mask);
// The mask named as focus region when it has a component that evaluates to something (an object
// or prompt component without any segmentation data does not).
const sandrel_develop::Mask* usable_focus_mask(const sandrel_develop::DevelopSettings& settings);

// The focus plane (the image's size, 1 = in focus) of the settings' block.
Plane32f focus_map(const Rgb32f& image, const sandrel_develop::DevelopSettings& settings,
                   const geometry::Frame& frame, const masks::SegPlanes* seg, const LensBlurPlan* plan);

// The chamfer distance map of a w x h focus plane for transition width T at render scale S and
// view origin (ox, oy); none for T of half a pixel or less, a plane of another size or a plane
// without any cell mostly in focus.
std::optional<TransitionMap> transition_map(const Plane32f& focus, float T, double scale, std::uint64_t ox,
                                            std::uint64_t oy);

// In place: four blur levels made from the image as it is, then each pixel blended between them
// by its weight (1 = the full radius R).
void composite(Rgb32f& image, const Plane32f& weights, double R, float boost, std::uint64_t ox, std::uint64_t oy);

// The whole lens blur of the settings on the working image of the frame, at render scale S.
void apply(Rgb32f& image, const sandrel_develop::DevelopSettings& settings, const geometry::Frame& frame,
           double scale, const masks::SegPlanes* seg, const LensBlurPlan* plan);

// The automatic focus proxy of the settings' block; none unless the block runs with the Auto
// shape, no usable focus mask and no segmentation subject.
std::optional<LensBlurPlan> plan(const Rgb32f& image, const sandrel_develop::DevelopSettings& settings,
                                 const masks::SegPlanes* seg);

// A text that changes whenever anything the lens blur depends on changes on a photo of width /
// height `aspect` (its mask passes are those of the masks the render draws); empty when no pass
// runs.
std::string plan_key(const sandrel_develop::DevelopSettings& settings, double aspect);

// The farthest any pass reaches from a pixel (radius plus transition), at render scale S, on a
// photo of width / height `aspect`.
float reach(const sandrel_develop::DevelopSettings& settings, double scale, double aspect);

}  // namespace sandrel_pipeline::lens_blur
