// Red eyes prepared for one working image, and the per-pixel correction that runs them.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "sandrel/raster/image.h"

namespace sandrel_pipeline::redeye {

// A catchlight painted into an animal eye: centre and radius in output pixels.
struct Catchlight {
  float x = 0.0f, y = 0.0f, r = 0.0f;
  friend bool operator==(const Catchlight&, const Catchlight&) = default;
};

// One eye in output pixels: the pupil circle, how much it darkens (0..1), whether it is an
// animal eye, and its optional catchlight.
struct EyeK {
  float cx = 0.0f, cy = 0.0f, r = 0.0f;
  float darken = 0.0f;
  bool pet = false;
  std::optional<Catchlight> catchlight;
  friend bool operator==(const EyeK&, const EyeK&) = default;
};

// The colour of pixel (x, y) after every eye in order, each seeing the previous result: a human
// eye's red pupil is pulled towards the mean of green and blue, an animal eye towards a dark
// grey, a catchlight towards 0.9.
std::array<float, 3> eye_pixel(std::array<float, 3> c, std::size_t x, std::size_t y,
                               std::span<const EyeK> eyes);

// In place over the whole image.
void eye_rows(sandrel_raster::Rgb32f& image, std::span<const EyeK> eyes);

}  // namespace sandrel_pipeline::redeye
