// Small JPEG files for the tests, written with libjpeg-turbo's encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/jpeg/jpeg.h"

namespace engine::testing {

struct JpegFixture {
  std::uint32_t width = 8;
  std::uint32_t height = 8;
  int components = 3;  // 1 grey, 3 RGB or 4 CMYK (samples as stored)
  bool ycck = false;   // four components stored as YCCK
  bool adobe = true;   // four components with libjpeg's Adobe marker
  // Row-major samples; empty gives mid grey.
  std::vector<std::uint8_t> samples;
  int quality = 90;
  // 0 baseline, otherwise a progressive script with about this many scans (grey only above 10).
  int scans = 0;
  // Extra APPn segments, each written as (marker, payload).
  std::vector<std::pair<int, std::string>> markers;

  JpegFixture& size(std::uint32_t w, std::uint32_t h) { width = w; height = h; return *this; }
  JpegFixture& grey() { components = 1; return *this; }
  JpegFixture& cmyk(bool as_ycck, bool with_adobe) {
    components = 4;
    ycck = as_ycck;
    adobe = with_adobe;
    return *this;
  }
  JpegFixture& with(std::vector<std::uint8_t> s) { samples = std::move(s); return *this; }
  JpegFixture& at_quality(int q) { quality = q; return *this; }
  JpegFixture& progressive(int n) { scans = n; return *this; }
  JpegFixture& marker(int m, std::string payload) { markers.emplace_back(m, std::move(payload)); return *this; }
};

// EXIF fields built by a function that sets some of them.
template <class F>
auto fields(F set) {
  jpeg::ExifFields f;
  set(f);
  return f;
}

std::vector<std::uint8_t> make_jpeg(const JpegFixture& want);

// An APP1 EXIF payload: "Exif\0\0" followed by the TIFF block.
std::string exif_payload(const std::vector<std::uint8_t>& tiff);

}  // namespace engine::testing
