// The camera look of a raw photo as the per-photo pipeline receives it: the colour set-up from
// camera RGB to the working space, the camera neutral, and the optional fitted look that brings
// the raw's colours and tone to the camera's own rendering (camera_preview's driver decides it),
// and the DNG's semantic mattes read beside it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sandrel/pipeline/masks/seg_planes.h"
#include "sandrel/pipeline/optics/warp.h"
#include "sandrel/raw/camera_color.h"
#include "sandrel/raw/hsv.h"
#include "sandrel/raw/record.h"
#include "tovira/develop/tone/tone.h"

namespace rawload {

// A fitted look: its matrix on linear Rec.2020 raw values (row-major), its optional hue and
// saturation table on linear ProPhoto RGB and its tone curve.
struct CameraLook {
  std::array<double, 9> matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::optional<sandrel_raw::HsvTable> hue_sat;
  tovira_develop::tone::CameraTone tone;
};

struct CameraLookFit {
  sandrel_raw::CameraToWorking camera;
  std::array<double, 2> white_xy{0.3127, 0.329};
  std::optional<CameraLook> look;
  std::shared_ptr<const sandrel_pipeline::masks::SegPlanes> mattes;
};

// The radial terms and centre of a raw's first WarpRectilinear opcode, for the look's proxy.
struct SimpleLens {
  std::array<double, 4> k{};
  double cx = 0.5, cy = 0.5;
};

struct CameraLookInput {
  std::span<const std::uint8_t> file;
  sandrel_raw::OpenedRaw* raw = nullptr;  // its colour data may be completed
  bool size_limited = false;
  // A copy of the raw's lens opcodes (DNG files only) that stands in for its third opcode list
  // while the look is fitted.
  std::optional<std::vector<sandrel_raw::DngOpcode>> lens_opcodes;
  std::optional<SimpleLens> simple_lens;
  // The photo's lens warp; the look proxy uses only its radial vignetting.
  std::optional<sandrel_pipeline::optics::Warp> lens_warp;
};

// The look decision for one photo; never fails.
CameraLookFit fit_camera_look(const CameraLookInput& in);

// The preview size the look's proxy render asks the embedded previews for on this thread.
std::optional<std::uint32_t> preview_size_hint();

}  // namespace rawload
