// The finish's per-pixel local terms: the scene-linear corrections applied before tone (gain,
// local moire and colour noise, local defringe, dehaze, local exposure, temperature and tint)
// and the change of log luminance the tone terms ask for (highlights, shadows, whites, blacks,
// contrast, clarity, texture, sharpening, local noise). Every CPU finish variant calls them per
// pixel, in that order; they allocate nothing.
#pragma once

#include <array>
#include <cstddef>

#include "sandrel/pipeline/masks/records.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline::finish {

// The planes of the prepare stage, all of output size; only `log_l` is required. `base` is
// `log_l` itself when no base layer was made.
struct LocalPlanes {
  const sandrel_raster::Plane32f* log_l = nullptr;
  const sandrel_raster::Plane32f* base = nullptr;
  const sandrel_raster::Plane32f* clarity = nullptr;
  const sandrel_raster::Plane32f* texture = nullptr;
  const sandrel_raster::Plane32f* sharpen = nullptr;
  const sandrel_raster::Plane32f* dark = nullptr;
  const sandrel_raster::Rgb32f* chroma = nullptr;
};

// The render-wide amounts of the local terms.
struct LocalParams {
  float gain = 1.0f;  // linear gain on the image
  float ev = 0.0f;    // exposure in stops
  float highlights = 0.0f;
  float shadows = 0.0f;
  float clarity = 0.0f;
  float texture = 0.0f;
  float dehaze = 0.0f;
  float sharpen = 0.0f;
  float sharpen_mask = 0.0f;
  float sharpen_limit = 1.0f;
  float sharpen_gain = 0.0f;
  bool sharpen_v3 = false;  // process version 3 and above
  // The dehaze airlight as it applies to the gained colour and to the pre-exposure dark plane.
  float air = 0.0f;
  float air_pre = 0.0f;
};

using Rgb = std::array<float, 3>;

struct LocalColour {
  Rgb c;
  // The log2 luminance (relative to 0.18) the tone terms use.
  float l1;
};

// Pixel i with pre-exposure colour p; `lt` holds the masks' summed terms at the pixel. A plane
// shorter than i + 1 is a programming error and throws std::out_of_range.
LocalColour local_colour(const LocalPlanes& planes, const LocalParams& params, std::size_t i,
                         const Rgb& p, const masks::MaskTerms& lt);

// The change of log2 luminance at pixel i, from the base value
// x = base[i] + ev + (l1 - (log_l[i] + ev)); the caller scales the colour by 2^delta.
float local_tone_ev(const LocalPlanes& planes, const LocalParams& params, std::size_t i, float x,
                    float l1, const masks::MaskTerms& lt);

}  // namespace sandrel_pipeline::finish
