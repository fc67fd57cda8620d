// The manual transform sliders of the geometry block as one homography in centred coordinates
// (origin at the oriented photo's centre, unit half its longer side, y downwards).
#pragma once

#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/optics/warp.h"

namespace sandrel_pipeline::geometry {

// M = offsets * scale * aspect * rotation * perspective: a point goes through the perspective
// first and the offsets last. Each step is skipped at its neutral value; all sliders at their
// defaults give exactly the identity.
optics::Homography manual_homography(const sandrel_develop::DevelopSettings& settings);

}  // namespace sandrel_pipeline::geometry
