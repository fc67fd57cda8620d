// The settings' red eyes prepared for one working image: each pupil located on the source photo
// inside its ellipse, then carried to working pixels.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "sandrel/develop/geometry.h"
#include "sandrel/develop/retouch.h"
#include "sandrel/pipeline/redeye/eyes.h"

namespace sandrel_pipeline::redeye {

struct Pupil {
  // In the settings' image space (0..1 across the oriented photo).
  sandrel_develop::Point centre;
  // As a fraction of the oriented photo's longer side.
  double radius = 0.0;
};

// The red (or, for an animal eye, bright) pupil inside the eye's ellipse, found on the unoriented
// `source` of an ow x oh oriented photo; the placed centre and half the smaller radius when the
// search finds too little.
Pupil locate_pupil(const sandrel_raster::Rgb32f& source, sandrel_develop::Orientation orientation,
                   double ow, double oh, const sandrel_develop::RedEye& eye);

// The first 64 eyes in working pixels. `to_working` maps the settings' image space to the working
// image (the frame's affine for its size) and `scale` is the oriented photo's longer side in
// working pixels.
std::vector<EyeK> plan(const sandrel_raster::Rgb32f& source,
                       std::span<const sandrel_develop::RedEye> eyes,
                       sandrel_develop::Orientation orientation,
                       const sandrel_develop::Affine& to_working, double scale);

}  // namespace sandrel_pipeline::redeye
