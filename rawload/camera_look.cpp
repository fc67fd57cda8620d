#include "rawload/camera_look.h"

#include <algorithm>
#include <utility>

#include "rawload/camera_preview/look_driver.h"
#include "rawload/camera_preview/look_proxy.h"

namespace rawload {

std::optional<std::uint32_t> preview_size_hint() {
  const auto hint = camera_preview::preview_size_hint();
  if (!hint) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*hint, UINT32_MAX));
}

CameraLookFit fit_camera_look(const CameraLookInput& in) {
  camera_preview::CameraLookArgs args;
  args.bytes = in.file;
  args.raw = in.raw;
  args.size_limited = in.size_limited;
  args.lens_opcodes = in.lens_opcodes;
  if (in.simple_lens) args.simple_lens = camera_preview::SimpleLens{in.simple_lens->k, in.simple_lens->cx, in.simple_lens->cy};
  // The warp's lens profile is already turned upright; its vignette centre is a fraction of the
  // upright frame and its radius a fraction of the longer side, as the look proxy's model.
  if (in.lens_warp && in.lens_warp->lens && in.lens_warp->lens->vignette) {
    const auto& v = *in.lens_warp->lens->vignette;
    args.vignette = camera_preview::VignetteModel{v.center.x, v.center.y, v.k, v.radius};
  }
  camera_preview::CameraLookFit chosen = camera_preview::fit_camera_look(std::move(args));
  CameraLookFit fit;
  fit.camera = chosen.camera;
  fit.white_xy = {chosen.white_xy.x, chosen.white_xy.y};
  if (chosen.look) fit.look = CameraLook{chosen.look->matrix.m, std::move(chosen.look->hue_sat), chosen.look->tone};
  fit.mattes = std::move(chosen.mattes);
  return fit;
}

}  // namespace rawload
