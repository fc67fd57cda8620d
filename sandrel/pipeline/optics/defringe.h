// Purple and green fringe removal over the whole photo: pixels near a strong lightness edge whose
// hue lies in the purple or the green band lose chroma towards neutral, driven by the optics
// block's six defringe sliders.
#pragma once

#include <cstddef>
#include <optional>

#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/optics/defringe_rows.h"

namespace sandrel_pipeline::optics {

struct DefringeParams {
  // Lightness window radius before the cap at the image's longer side.
  std::size_t radius = 1;
  FringeBand purple;
  FringeBand green;
  friend bool operator==(const DefringeParams&, const DefringeParams&) = default;
};

// None when the optics section is disabled or neither amount is above 0. `scale` is the render's
// long side over 4000.
std::optional<DefringeParams> defringe_params(const sandrel_develop::DevelopSettings& settings,
                                              double scale);

// The square window minimum (or maximum) of radius r, rows first and then columns.
Plane32f defringe_min_max(const Plane32f& plane, std::size_t radius, bool max);

// The fringe removal on a linear Rec.2020 image, in place.
void defringe(Rgb32f& image, const sandrel_develop::DevelopSettings& settings, double scale);

}  // namespace sandrel_pipeline::optics
