// sandrel/raw/tests/mosaic_fixture.h -- small in-memory opened raws for the mosaic passes.
#pragma once

#include <cstdint>

#include "sandrel/raw/record.h"

namespace sandrel_raw_test {

// A width x height RGGB mosaic of 16-bit samples all at `level`, the active area inset by
// `inset` on every side, the crop the whole active area.
inline sandrel_raw::OpenedRaw flat_mosaic(std::uint64_t width, std::uint64_t height, std::uint16_t level,
                                          std::uint64_t inset = 0) {
  sandrel_raw::OpenedRaw raw;
  raw.samples = tovira_raw::Samples{tovira_raw::Samples::U16(width * height, level)};
  raw.cfa = tovira_raw::CfaPattern::from_name("RGGB");
  raw.width = width;
  raw.height = height;
  raw.active_area = {inset, inset, width - 2 * inset, height - 2 * inset};
  raw.crop = {0, 0, raw.active_area.width, raw.active_area.height};
  raw.white = {65535.0f};
  return raw;
}

inline std::uint16_t& at(sandrel_raw::OpenedRaw& raw, std::uint64_t x, std::uint64_t y) {
  return (*raw.samples.u16())[y * raw.width + x];
}

}  // namespace sandrel_raw_test
