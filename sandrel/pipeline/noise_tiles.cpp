/*
 * Passes the tiles straight to the library's estimator and returns its model unchanged.
 */
#include "sandrel/pipeline/noise_tiles.h"

namespace sandrel_pipeline::nrc_joint {

tovira_develop::JointNoise estimate_tiles(std::span<const sandrel_raster::Rgb32f> tiles) {
  return tovira_develop::nrc_joint::estimate_noise(tiles);
}

}  // namespace sandrel_pipeline::nrc_joint
