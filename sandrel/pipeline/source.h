// What a render knows about the photo besides its pixels: sizes, lens, the white it was shot at,
// the camera's own colour and tone, the gain table map and the segmentation planes. The raw
// loader fills it from the decoded raw; a photo that is not a raw carries only the defaults
// (shot at 6500 K, no camera data).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "sandrel/pipeline/masks/seg_planes.h"
#include "sandrel/pipeline/optics/gain_map.h"
#include "sandrel/pipeline/optics/warp.h"
#include "tovira/cms/maths.h"
#include "tovira/develop/tone/tone.h"
#include "tovira/develop/wb.h"

namespace sandrel_pipeline {

// The camera's colour: the matrix taking the image straight to the white (x, y), or none.
using CameraColour = std::function<std::optional<tovira_cms::Mat3>(double, double)>;

struct SourceMeta {
  // Long side of the photo at full resolution, when the decoded image is a reduction of it.
  std::optional<std::uint64_t> full_res_long;
  // Width / height of the oriented photo itself, when the decoded image is a rounded reduction
  // of it: the masks' work bound is counted on the photo's own shape, so that every size of it
  // draws the same masks.
  std::optional<double> own_aspect;
  // The lens profile the file carries.
  std::optional<optics::EmbeddedLens> lens;

  // The white the photo was shot at and the camera flags that go with it.
  double shot_temp = 6500.0;
  double shot_tint = 0.0;
  bool camera_look = false;  // a camera raw developed with the camera's look
  bool fixed_white = false;  // the raw's white may not be re-interpreted
  bool shot_known = false;   // the as-shot white is known well enough for relative settings

  std::shared_ptr<const CameraColour> camera_colour;
  std::optional<tovira_develop::tone::CameraTone> camera_tone;
  // The scene luminance (linear Rec.2020, before the exposure slider) at which the camera's
  // sensor clips; the tone renders it white.
  std::optional<float> clip_white;
  bool camera_local_tone = false;  // the raw carries the camera's local tone data
  std::shared_ptr<const optics::GainTableMap> gain_map;
  std::shared_ptr<const masks::SegPlanes> seg_planes;

  // The as-shot white in the image kernels' form.
  tovira_develop::wb::ShotWhite shot_white() const {
    return {shot_temp, shot_tint, camera_look, fixed_white, shot_known};
  }
};

}  // namespace sandrel_pipeline
