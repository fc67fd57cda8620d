// sandrel/raw/tests/mosaic_fixture.h -- small in-memory opened raws for the mosaic passes and
// the develop roads: a 16-bit mosaic whose sample at stored (x, y) is given by a function, or a
// flat one, with the active area and crop set by the test.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sandrel/raw/record.h"

namespace sandrel_raw_test {

inline sandrel_raw::OpenedRaw mosaic(std::uint64_t w, std::uint64_t h, const char* pattern,
                                     const std::function<std::uint16_t(std::uint64_t, std::uint64_t)>& at) {
  sandrel_raw::OpenedRaw raw;
  std::vector<std::uint16_t> s(w * h);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) s[y * w + x] = at(x, y);
  raw.samples.data = tovira_raw::Samples::U16(s.begin(), s.end());
  raw.cfa = tovira_raw::CfaPattern::from_name(pattern);
  raw.width = w;
  raw.height = h;
  raw.active_area = {0, 0, w, h};
  raw.crop = {0, 0, w, h};
  raw.white = {65535.0f};
  return raw;
}

// A width x height RGGB mosaic of 16-bit samples all at `level`, the active area inset by
// `inset` on every side, the crop the whole active area.
inline sandrel_raw::OpenedRaw flat_mosaic(std::uint64_t width, std::uint64_t height, std::uint16_t level,
                                          std::uint64_t inset = 0) {
  sandrel_raw::OpenedRaw raw = mosaic(width, height, "RGGB", [level](std::uint64_t, std::uint64_t) { return level; });
  raw.active_area = {inset, inset, width - 2 * inset, height - 2 * inset};
  raw.crop = {0, 0, raw.active_area.width, raw.active_area.height};
  return raw;
}

inline std::uint16_t& at(sandrel_raw::OpenedRaw& raw, std::uint64_t x, std::uint64_t y) {
  return (*raw.samples.u16())[y * raw.width + x];
}

}  // namespace sandrel_raw_test
