/*
 * Builds the analysis's detector from two lambdas: detection captures the shared pointer by value,
 * which ties the opened detector's life to the callback, while obstruction works from its
 * arguments alone and captures nothing.
 */
#include "engine/cull/detector_adapter.h"

#include <utility>

namespace engine::cull::detector_adapter {

analyze::Detector adapt(std::shared_ptr<ia::Detector> opened) {
  analyze::Detector out;
  out.engine = opened->engine;
  out.detect = [opened](const analyze::RgbImage& image)
      -> std::expected<std::vector<analyze::Detection>, std::string> {
    return ia::detect(*opened, ia::RgbView{image.pixels, image.width, image.height});
  };
  out.obstruction = [](std::span<const analyze::Detection> detections, std::size_t subject) {
    return ia::obstruction(detections, subject);
  };
  return out;
}

}  // namespace engine::cull::detector_adapter
