// Small opened raws built in memory for the develop-road tests: a 16-bit mosaic whose sample at
// stored (x, y) is given by a function, with the active area and crop set by the test.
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
  raw.samples.data = std::move(s);
  raw.cfa = tovira_raw::CfaPattern::from_name(pattern);
  raw.width = w;
  raw.height = h;
  raw.active_area = {0, 0, w, h};
  raw.crop = {0, 0, w, h};
  raw.white = {65535.0f};
  return raw;
}

}  // namespace sandrel_raw_test
