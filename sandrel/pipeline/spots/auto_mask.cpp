/*
 * Walks masks, components and strokes with three saved positions, so each call resumes after the
 * stroke last returned.
 */
#include "sandrel/pipeline/spots/auto_mask.h"

#include <variant>

namespace sandrel_pipeline::spots {

std::optional<StrokeItem> AutoMaskStrokes::next() {
  for (; mask_ < masks_.size(); ++mask_, component_ = 0, stroke_ = 0) {
    const sandrel_develop::Mask& mask = masks_[mask_];
    if (!mask.visible) continue;
    for (; component_ < mask.components.size(); ++component_, stroke_ = 0) {
      const auto* brush = std::get_if<sandrel_develop::shape::Brush>(&mask.components[component_].shape);
      if (brush == nullptr) continue;
      while (stroke_ < brush->strokes.size()) {
        // Steps on before the flag is tested; otherwise the next call would return the same stroke
        // again.
        const sandrel_develop::BrushStroke& s = brush->strokes[stroke_++];
        if (s.auto_mask) return StrokeItem{mask.on_photo, &s};
      }
    }
  }
  return std::nullopt;
}

}  // namespace sandrel_pipeline::spots
