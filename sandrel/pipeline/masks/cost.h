// What drawing a mask costs the CPU render, in frames of the photo so that the figure is the same
// at every output size: `work`, in frames of gradient work (a linear or radial component counts
// the share of the frame where it is not constant; the other shapes, brush strokes and guided
// filters count what they measure against a whole-frame gradient; the mask itself counts the
// pixels where it weighs, in the finish, with each value it leaves there, and, for the light
// values a light pass before the develop takes, in that pass), and `held`, the frames of plane it
// keeps until the finish (none for a mask of gradients alone, which the finish folds row by row; a
// brush its strokes' rows; any other mask the rows it may weigh on, which an intersection
// narrows). The bound is what a 24 MP photo can take within
// four times the time and 1 GiB more memory than without masks; the import refuses corrections
// past it and the render leaves them out, in order, so both draw the same ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandrel/develop/masks.h"

namespace sandrel_pipeline::masks {

struct MaskCost {
  double work = 0.0;
  double held = 0.0;
  // The light pass's share of `work`: it runs at the photo's full size whatever the output size.
  double light = 0.0;
  // The share of the frame where the mask may weigh, and which of the finish's steps it brings to
  // each pixel there (kFinish* bits): their work is counted once for the photo, over the frame
  // the masks that bring a step cover together, as BoundLoad adds it. Not summed.
  double weighs = 0.0;
  std::uint8_t steps = 0;
  MaskCost& operator+=(const MaskCost& o) {
    work += o.work;
    held += o.held;
    light += o.light;
    return *this;
  }
};

// Frames of work, of planes held and of the light pass's work that the masks of one photo may
// cost together. Six whole planes held, beside the clarity, texture and dehaze layers
// adjustments add, measured 866 MB above the photo without masks at 24 MP (seven, 1,138 MB: past
// 1 GiB). The work and the light pass's share of it, through the export worker on 8 cores in
// batches of six 24 MP photos beside Exposure +0.70 and Contrast +20, which alone took 0.39 to
// 0.43 s a photo at full size and 0.118 to 0.152 s at a long side of 1,500 (the runs' own spread):
// at 40 frames, masks of one feathered radial each moving every colour value the finish applies
// took 3.97 times the photo at full size, the costliest kind measured there; masks left to the
// light pass, whose work does not shrink with the output, up to 4.4 times at 1,500 px, at 23
// frames of the pass (eight outside radials of nine sliders each; eight masks of 31 radials off
// the frame). 32 frames of work, the finish's steps over the frame the masks cover counted once,
// and 17 of the light pass keep each kind measured within 3.6 times, a tenth short of the four
// the bound is for.
inline constexpr MaskCost kMaskCostBound{32.0, 6.0, 17.0};
// What the finish holds, once for the photo, for local light beside those layers, in frames of
// plane: six subject masks moving saturation, temperature, tint, whites and highlights took 92 MB
// more than the same moving saturation alone, three 90 MB; with clarity, texture and dehaze as
// well, six took 1,066 MB above the photo (the layers alone beside the six planes, 967 MB), six
// sky masks 1,095 MB (the layers alone 1,000 MB) and five 1,026 MB, past 1 GiB, so it counts two
// frames. The choice counts it with the first mask drawn that brings both a local light value and
// one of those.
inline constexpr double kLightBesideLayers = 2.0;

// The finish's steps a mask may bring to a pixel: its local values there at all (any word of its
// sums, the tint included), the colour operations with a local saturation or hue, the hue's own
// turn, the tint's round trip through OkLab, and the local detail (defringe, moire, noise,
// sharpness).
inline constexpr std::uint8_t kFinishSums = 1, kFinishColour = 2, kFinishHue = 4, kFinishTint = 8,
                              kFinishDetail = 16;
inline constexpr std::size_t kFinishSteps = 5;

// Whether a light pass run before the develop takes a mask's local value `value` of slider
// `slider` (0 to 7: exposure, contrast, highlights, shadows, whites, blacks, temperature, tint).
// The develop itself runs no such pass: without one a mask's light is the finish's work and
// counts as such.
using LightTaken = std::function<bool(std::size_t slider, float value)>;

// The cost of one mask on a photo of aspect ratio `aspect` (width / height of the oriented
// photo; one that is not a positive finite number counts as 3:2), with the light pass's work for
// the values `light` takes (none without it). A mask that is hidden or has no components costs
// nothing.
MaskCost mask_cost(const sandrel_develop::Mask& mask, double aspect, const LightTaken& light = {});
// The same for a mask in the develop settings' JSON form; none when it does not read as a mask.
std::optional<MaskCost> mask_cost(const nlohmann::json& mask, double aspect, const LightTaken& light = {});

// Whether a mask costing `next` stays within the bound after masks costing `spent`.
bool within_bound(const MaskCost& spent, const MaskCost& next);

// What the masks drawn so far cost, for the choice of the next: `spent`, and whether they set a
// local light value and one that adds a layer (counted on the values whatever takes them, so that
// no road counts the finish's plane for both where the import did not).
struct BoundLoad {
  MaskCost spent;
  bool lit = false;
  bool layered = false;
  // The share of the frame the masks drawn so far cover with each of the finish's steps.
  std::array<double, kFinishSteps> reached{};
  // What `mask`, costing `cost` alone, adds after them: with kLightBesideLayers when it is the
  // first to bring both, and each finish step's work over the frame it covers that they did not.
  MaskCost adds(const sandrel_develop::Mask& mask, MaskCost cost) const;
  // The mask drawn, adding `added`.
  void take(const sandrel_develop::Mask& mask, const MaskCost& added);
};

// One mask in the choice of the masks drawn: whether it is, its cost (with the finish's plane for
// local light beside the layers when it is the first to bring both) and what the masks drawn
// before it cost.
struct BoundChoice {
  bool drawn = false;
  MaskCost cost;
  MaskCost spent;
};
// The choice: in order, each mask that is visible and has components is drawn while it stays
// within the bound after those drawn before it.
std::vector<BoundChoice> bound_choice(std::span<const sandrel_develop::Mask> masks, double aspect,
                                      const LightTaken& light = {});
// Which of the masks are drawn, as bound_choice chooses them.
std::vector<bool> masks_within_bound(std::span<const sandrel_develop::Mask> masks, double aspect,
                                     const LightTaken& light = {});

}  // namespace sandrel_pipeline::masks
