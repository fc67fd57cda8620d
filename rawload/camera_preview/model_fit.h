// The choice of a raw photo's camera look from its proxies: a full fit of matrix, table and
// tone (seeded by the camera's built-in profile when there is one), else a partial fit, else the
// built-in profile with a tone of its own, else no look; then the pooled tone join, the
// lowering for Sony's Dynamic Range Optimizer and the report line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "rawload/camera_preview/camera_look.h"
#include "rawload/camera_preview/profile.h"
#include "sandrel/raster/image.h"
#include "tovira/raw/record.h"

namespace rawload::camera_preview {

struct LookModelFit {
  std::optional<CameraLook> look;
  bool jpeg_is_monochrome = false;
};

// At least 256 pixels, and at most one in a thousand with a non-finite channel or a channel
// spread above 0.002.
bool jpeg_is_monochrome(const sandrel_raster::Rgb32f& jpeg);

// The fitted curve thinned to make room for the pooled curve's knots past its end, joined with
// a factor fading over one stop; none when the pooled curve reaches no further than 0.2 stops,
// the fitted one cannot be thinned, or the joined knots are not a valid tone.
std::optional<CameraTone> join_pooled_tone(const CameraTone& fitted, const CameraTone& pooled);

// The look of a raw proxy `raw` (with its clip mask) against the camera JPEG proxy on the same
// grid, given the camera's built-in look and whether the camera reports the DRO on.
LookModelFit fit_look_model(const sandrel_raster::Rgb32f& raw, const sandrel_raster::Rgb32f& jpeg,
                            std::span<const std::uint8_t> clip, tovira_raw::RawFormat format,
                            const BuiltinLook& builtin, bool dro);

}  // namespace rawload::camera_preview
