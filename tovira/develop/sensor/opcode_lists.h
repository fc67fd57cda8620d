// Applying a parsed DNG opcode list to the develop stage's buffers. The pixel opcodes (vignette,
// bad pixels, value maps, gain maps, per-row and per-column deltas and scales) act in place on
// float samples with any number of interleaved planes; the rectilinear warps act only on the
// demosaiced RGB image. A list is bounded to 32 passes over its buffer, a list for the RGB image
// to eight applied opcodes. Nothing here fails: what does not apply is skipped silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sandrel/raster/image.h"
#include "tovira/raw/cfa.h"
#include "tovira/raw/opcodes.h"

namespace tovira_develop::sensor::opcodes {

// At most this many positions are gathered for one bad-pixel opcode.
inline constexpr std::size_t kMaxBadPixels = 4'194'304;

// Applies the list in order to samples (width * height * planes values, planes interleaved).
// white is the sample value that stands for 1.0: 65535 for the stored sensor values, 1.0 for
// levelled ones. Warps, fisheye warps, bound trims and opaque records are ignored; an opcode that
// would overrun the remaining work budget is skipped and the walk goes on.
void apply_dng_opcodes(std::span<const tovira_raw::DngOpcode> list, std::span<float> samples,
                       std::size_t width, std::size_t height, std::size_t planes,
                       const std::optional<tovira_raw::CfaPattern>& cfa, float white);

// Applies a list to the RGB image (white 1.0): the rectilinear warps replace the image, every
// other applicable opcode acts on its three planes; the walk ends after eight applied opcodes. A
// rectilinear or fisheye warp straight after an optional WarpRectilinear2 that ran is skipped.
void apply_rgb_opcodes(std::span<const tovira_raw::DngOpcode> list, sandrel_raster::Rgb32f& image);

// Replaces each listed (x, y) position, in every plane, by the mean of its up-to-eight neighbours
// at the pattern's repeat distance (1 without a pattern) that lie inside and are not listed
// themselves; a position without such a neighbour keeps its value.
void repair_bad_pixels(std::span<float> samples, std::size_t width, std::size_t height,
                       std::size_t planes, const std::optional<tovira_raw::CfaPattern>& cfa,
                       std::span<const std::pair<std::uint32_t, std::uint32_t>> positions);

}  // namespace tovira_develop::sensor::opcodes
