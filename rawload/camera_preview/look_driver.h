// The camera look of one raw photo: which of the fitting strategies brings the raw's colours and
// tone to the camera's own JPEG (the pooled fit or built-in profile for a raw without colour
// matrices, spectral camera colour, a tone-only fit for a black-and-white or an almost black
// JPEG, the DNG tone check), run as one half of a fork-join whose other half reads the DNG's
// semantic mattes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rawload/camera_preview/camera_look.h"
#include "rawload/camera_preview/look_proxy.h"
#include "rawload/camera_preview/vignetting.h"
#include "sandrel/pipeline/masks/seg_planes.h"
#include "sandrel/raw/record.h"
#include "tovira/develop/dng.h"

namespace rawload::camera_preview {

struct CameraLookArgs {
  std::span<const std::uint8_t> bytes;  // the whole file, shared with the matte half
  sandrel_raw::OpenedRaw* raw = nullptr;  // the spectral colour may be installed into it
  bool size_limited = false;              // the caller asked for a reduced output
  // A copy of the DNG's lens opcodes standing in for its third opcode list during the fit.
  std::optional<std::vector<tovira_raw::DngOpcode>> lens_opcodes;
  // The lens warp's radial vignetting model, when the photo has a lens warp that carries one.
  std::optional<VignetteModel> vignette;
  std::optional<SimpleLens> simple_lens;
};

struct CameraLookFit {
  tovira_develop::dng::CameraToWorking camera;
  tovira_develop::dng::WhiteXy white_xy;
  std::optional<CameraLook> look;
  std::shared_ptr<const sandrel_pipeline::masks::SegPlanes> mattes;
};

// The formats whose embedded JPEG the tone-only fits match against.
bool jpeg_matched_format(tovira_raw::RawFormat format);

// Never fails: every strategy that declines leaves the look empty. The thread's preview size hint
// is 384 during the call when the output is size-limited, and the raw's own third opcode list is
// back in place when it returns.
CameraLookFit fit_camera_look(CameraLookArgs args);

}  // namespace rawload::camera_preview
