// The per-pixel body of the purple and green fringe removal: edge pixels of a fringe hue lose
// chroma in OkLab.
#pragma once

#include <cstddef>

#include "sandrel/raster/image.h"

namespace sandrel_pipeline::optics {

using sandrel_raster::Plane32f;
using sandrel_raster::Rgb32f;

// The window minimum (or maximum) of radius r along every row of `src` into `dst` (same size).
// The second pass runs the same over the transposed first result; the caller transposes back.
void defringe_min_max_rows_a(Plane32f& dst, const Plane32f& src, std::size_t radius, bool max);
void defringe_min_max_rows_b(Plane32f& dst, const Plane32f& transposed, std::size_t radius, bool max);

// A hue band in degrees with its strength 0..1.
struct FringeBand {
  float strength = 0.0f;
  float lo = 0.0f;
  float hi = 0.0f;
  friend bool operator==(const FringeBand&, const FringeBand&) = default;
};

// Weight of a hue (degrees) for the band lo..hi: 1 inside, fading to 0 over 8 degrees outside,
// measured the short way round the circle.
float hue_weight(float hue, float lo, float hi);

// In place over the image (linear Rec.2020): where the lightness range max - min marks an edge
// and the OkLab colour is chromatic with a hue in a band, its chroma is reduced and the colour
// converted back, each channel clamped at 0. `oklab` holds (L, a, b) per pixel.
void defringe_rows(Rgb32f& image, const Plane32f& min_l, const Plane32f& max_l,
                   const Rgb32f& oklab, const FringeBand& purple, const FringeBand& green);

}  // namespace sandrel_pipeline::optics
