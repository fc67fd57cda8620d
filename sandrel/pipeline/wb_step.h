// The first half of the render's "wb/spots/nr" stage, and the colour noise model of the whole
// output that the noise reduction after it uses.
#pragma once

#include <cstdint>
#include <optional>

#include "sandrel/pipeline/plan.h"
#include "sandrel/pipeline/source.h"
#include "sandrel/raster/image.h"
#include "tovira/develop/nrc_joint/nrc_joint.h"

namespace sandrel_pipeline {

// In place, in this order: the camera's local tone, white balance, fringes, spots, red eyes.
void wb_spots_nr(sandrel_raster::Rgb32f& image, const SourceMeta& source, const RenderPlan& plan);

}  // namespace sandrel_pipeline

namespace sandrel_pipeline::nrc_joint {

// The joint noise model measured on tiles of the whole output (whatever region is rendered),
// each given the render's camera local tone and white balance; none when the settings need no
// model or the rendered area is the one whole-output tile.
std::optional<tovira_develop::NoiseModel> noise_model(const sandrel_raster::Rgb32f& image,
                                                      const SourceMeta& source, const RenderPlan& plan);
// The same from the photo already turned by the whole output's orientation, image_w x image_h
// before the turn.
std::optional<tovira_develop::NoiseModel> noise_model_turned(const sandrel_raster::Rgb32f& turned,
                                                             std::uint64_t image_w, std::uint64_t image_h,
                                                             const SourceMeta& source, const RenderPlan& plan);

}  // namespace sandrel_pipeline::nrc_joint
