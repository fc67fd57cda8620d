#include "sandrel/pipeline/camera_matrix.h"

#include "sandrel/raw/camera_color.h"

namespace sandrel_pipeline::wb {

std::optional<Matrix> CameraMatrix::operator()(double x, double y) const {
  if (!colour_) return std::nullopt;
  const std::optional<tovira_cms::Mat3> m =
      sandrel_raw::profile::camera_to_working_pair(colour_->color, colour_->shot_x, colour_->shot_y, x, y);
  if (!m) return std::nullopt;
  return m->m;
}

}  // namespace sandrel_pipeline::wb
