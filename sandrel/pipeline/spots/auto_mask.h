// The brush strokes of the settings' masks marked for automatic masking, walked in order.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "sandrel/develop/masks.h"

namespace sandrel_pipeline::spots {

// One marked stroke with its mask's on-photo flag.
struct StrokeItem {
  bool on_photo = false;
  const sandrel_develop::BrushStroke* stroke = nullptr;
};

// Yields, for each visible mask, each Brush component and each of its strokes in order, the
// strokes whose auto_mask flag is set. The masks must outlive the walk.
class AutoMaskStrokes {
 public:
  explicit AutoMaskStrokes(std::span<const sandrel_develop::Mask> masks) : masks_(masks) {}
  std::optional<StrokeItem> next();

 private:
  std::span<const sandrel_develop::Mask> masks_;
  std::size_t mask_ = 0, component_ = 0, stroke_ = 0;
};

inline AutoMaskStrokes auto_mask_strokes(std::span<const sandrel_develop::Mask> masks) {
  return AutoMaskStrokes(masks);
}

}  // namespace sandrel_pipeline::spots
