// Small operations shared by the render's stages and by other parts of the engine: the white
// balance pass, the dehaze quantile of the plan, the base layers of the local contrast, the CPU
// joint colour noise reduction, the neutral camera tone and the lens-blur weight of a pixel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/lens_blur/rows.h"
#include "sandrel/pipeline/source.h"
#include "sandrel/raster/image.h"
#include "tovira/develop/nrc_joint/nrc_joint.h"
#include "tovira/develop/tone/tone.h"

namespace sandrel_pipeline {

// In place: the adaptation from the photo's as-shot white to the settings' white (through the
// camera's own colour for a raw with the camera look), then every channel times g, clamped at 0.
void apply_white_balance(sandrel_raster::Rgb32f& image, const SourceMeta& source,
                         const sandrel_develop::DevelopSettings& settings, float g);

// The 99.5 % quantile of every seventh value (at least 0.05; 1 for no values).
float plan_quantile(std::span<const float> values);

}  // namespace sandrel_pipeline

namespace sandrel_pipeline::local {

sandrel_raster::Plane32f base_layer(const sandrel_raster::Plane32f& plane, float radius, float edge);
// The guided base over a median-cleaned guide; `reduction` 0 for none.
sandrel_raster::Plane32f guided_base(const sandrel_raster::Plane32f& plane, float radius,
                                     std::uint64_t reduction, bool reduced);

}  // namespace sandrel_pipeline::local

namespace sandrel_pipeline::nrc_joint {

// The joint colour noise reduction of the settings at scale s, with the photo's noise model
// when one is known.
void run_cpu(sandrel_raster::Rgb32f& image, const sandrel_develop::DevelopSettings& settings, float s,
             const std::optional<tovira_develop::NoiseModel>& model);

}  // namespace sandrel_pipeline::nrc_joint

namespace sandrel_pipeline::tone {

// The default filmic curve sampled as a camera tone from -8 to +2.6 EV; none when those samples
// do not make a valid camera tone.
std::optional<tovira_develop::tone::CameraTone> neutral_camera_tone();

}  // namespace sandrel_pipeline::tone

namespace sandrel_pipeline::lens_blur {

// The blur weight (0.1..1) of output pixel i: the plane read bilinearly at the pixel's position
// at plane scale, normalised by q and eased.
float blur_weight(const BlurSampling& sampling, std::uint64_t i);

}  // namespace sandrel_pipeline::lens_blur
