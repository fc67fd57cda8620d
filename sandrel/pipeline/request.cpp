/*
 * Derives from a request the nested HDR request and the mask to show.
 */
#include "sandrel/pipeline/request.h"

namespace sandrel_pipeline {

RenderRequest hdr_view_request(const RenderRequest& request) {
  RenderRequest nested = request;
  // Resetting the view also ends the recursion, because only view kind 5 starts a nested render.
  nested.visualize = Visualize{};
  nested.proof.soft_proof = 2;
  nested.kind = OutputKind::Deep;
  return nested;
}

const sandrel_develop::Mask* viewed_mask(const Visualize& view,
                                         const sandrel_develop::DevelopSettings& settings) {
  if (view.kind != Visualize::kMask) return nullptr;
  const std::uint32_t id = view.mask_id;
  for (const auto& mask : settings.masks) {
    if (mask.id == id && !mask.components.empty()) return &mask;
  }
  return nullptr;
}

}  // namespace sandrel_pipeline
