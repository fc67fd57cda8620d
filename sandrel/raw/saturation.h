// sandrel/raw/saturation.h -- sub-white clipping. A sensor may saturate a little below the white
// level its file declares, so its clipped photosites pile up in one narrow band under white. The
// pile-up is found per colour from the histogram of the active area, and every photosite of that
// colour at or above it is lifted to the white level, so that later stages see it as clipped.
// Only 16-bit single-sample mosaics are handled; anything else is left as it is.
#pragma once

#include <array>
#include <cstdint>

#include "sandrel/raw/record.h"

namespace sandrel_raw::saturation {

// Per colour class (red, green, blue; pattern colours above 2 count as blue): whether a pile-up
// was found and the 16-bit value where it peaks.
struct ClipLevels {
  std::array<bool, 3> found{};
  std::array<std::uint16_t, 3> level{};
  friend bool operator==(const ClipLevels&, const ClipLevels&) = default;
};

ClipLevels detect_clip_levels(const OpenedRaw& raw);

// Lifts every active-area photosite of a found class from its level up to just below white to
// the white level; returns how many changed.
std::uint64_t apply(OpenedRaw& raw);

}  // namespace sandrel_raw::saturation
