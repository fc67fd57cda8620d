// The camera-to-working matrix the white-balance code asks for: what the photo's raw colour
// data gives for a white, adapted from the white the photo was shot under.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "sandrel/pipeline/source.h"
#include "sandrel/raw/record.h"

namespace sandrel_pipeline::wb {

// The raw colour data of a photo and the chromaticity of its as-shot white.
struct CameraColour {
  sandrel_raw::RawColorData color;
  double shot_x = 0.3127;
  double shot_y = 0.3290;
};

using Matrix = std::array<double, 9>;

// Called with the chromaticity (x, y) of a white; holds a reference to the photo's colour data,
// which must outlive it. A photo without camera colour data gives no matrix.
class CameraMatrix {
 public:
  explicit CameraMatrix(const std::optional<CameraColour>& colour) : colour_(colour) {}
  std::optional<Matrix> operator()(double x, double y) const;

 private:
  const std::optional<CameraColour>& colour_;
};

inline CameraMatrix camera_matrix(const std::optional<CameraColour>& colour) { return CameraMatrix(colour); }

// The source record's camera colour: the provider above over its own copy of the data; null
// for a photo without camera colour data.
std::shared_ptr<const sandrel_pipeline::CameraColour> source_colour(std::optional<CameraColour> colour);

}  // namespace sandrel_pipeline::wb
