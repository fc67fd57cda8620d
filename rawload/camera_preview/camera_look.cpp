/*
 * Builds tone tables at neutral shaping for the fits and writes their profiling lines; the
 * fall-back table is made on first use and then shared by reference.
 */
#include "rawload/camera_preview/camera_look.h"

#include <cmath>
#include <cstdio>

#include "base/env.h"

namespace rawload::camera_preview {

ToneLut tone_table(const CameraTone& tone) {
  return tovira_develop::tone::camera_tone_lut(tone, 0.0, 0.0, 0.0, 1.0f);
}

const ToneLut& fallback_table() {
  static const ToneLut table = tovira_develop::tone::filmic_lut(0.0, 0.0, 0.0, 1.0f, false);
  return table;
}

// A negative or NaN v counts as 0, so pow never sees a negative base.
double display_encode(double v) { return std::pow(v > 0.0 ? v : 0.0, kDisplayGamma); }

bool profiling() { return base::env::profile_requested(); }

void profile_line(std::string_view line) {
  if (!profiling()) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace rawload::camera_preview
