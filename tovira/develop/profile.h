// The built-in profile looks: every built-in profile id other than the default "sd.color" stands
// for fixed offsets to other sliders of the same settings, a squeeze of a tone curve's output
// range and colour-grading tints, all scaled by the profile amount. Pure functions of the
// settings; no pixels are touched.
#pragma once

#include <optional>
#include <vector>

#include "tovira/develop/settings.h"

namespace tovira_develop::profile {

// A full copy of the settings with the look of their profile applied, or none when the profile
// has no look (empty, "sd.color", unknown, or an amount of 0).
std::optional<KernelSettings> apply_profile_look(const KernelSettings& settings);

// Squeezes the outputs of a point curve into lo..hi at amount factor f (lo at most 0.45, hi at
// least 0.55); a list of fewer than two points becomes the identity first.
void curve_output_range(std::vector<Point>& points, double lo, double hi, double f);

// Adds a tint of hue `hue` (degrees) and strength sat * f to a grading wheel, and lum * f to its
// luminance.
void add_to_wheel(Wheel& wheel, double hue, double sat, double lum, double f);

}  // namespace tovira_develop::profile
