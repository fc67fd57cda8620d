/*
 * Looks up the camera-to-working matrix for a white from the photo's raw colour data and as-shot
 * white. source_colour wraps that lookup in a function object that owns its data.
 */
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

std::shared_ptr<const sandrel_pipeline::CameraColour> source_colour(std::optional<CameraColour> colour) {
  if (!colour) return nullptr;
  // CameraMatrix keeps only a reference, so the lambda's shared pointer must keep this copy alive
  // as long as the returned function exists.
  auto data = std::make_shared<const std::optional<CameraColour>>(std::move(colour));
  return std::make_shared<const sandrel_pipeline::CameraColour>(
      [data](double x, double y) -> std::optional<tovira_cms::Mat3> {
        const std::optional<Matrix> m = camera_matrix(*data)(x, y);
        if (!m) return std::nullopt;
        return tovira_cms::Mat3{*m};
      });
}

}  // namespace sandrel_pipeline::wb
