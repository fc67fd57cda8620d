// The colour noise model measured on the tiles the render collected.
#pragma once

#include <span>

#include "tovira/develop/nrc_joint/nrc_joint.h"

namespace sandrel_pipeline::nrc_joint {

// The joint noise model fitted to the tiles' noise samples; the tiles are only read.
tovira_develop::JointNoise estimate_tiles(std::span<const sandrel_raster::Rgb32f> tiles);

}  // namespace sandrel_pipeline::nrc_joint
