// Small DNG files with an embedded JPEG preview for the camera look's tests: a baseline JPEG
// of one grey level, and an RGGB mosaic (white 65535) under it as a sub-directory.
#pragma once


#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/preview_test_jpeg.h"

namespace rawload::camera_preview::look_test {

namespace rt = raw_test;
using Bytes = std::vector<std::uint8_t>;

// A baseline JPEG of one grey level.
inline Bytes grey_jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
  return preview_fixture::encode_test_jpeg_samples(std::vector<std::uint8_t>(std::size_t(w) * h * 3, level), w, h, 3, 95);
}

// A DNG whose first directory is the JPEG preview and whose mosaic (RGGB, white 65535) is a
// sub-directory; the pixels of `bright` columns reach the white level.
inline Bytes dng(std::uint32_t w, std::uint32_t h, const Bytes& jpeg, std::uint32_t jw, std::uint32_t jh,
          std::uint32_t bright_from = UINT32_MAX, std::vector<rt::IfdBuilder> more = {},
          bool colour_matrix = false, bool coloured = false) {
  Bytes data;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Coloured: smooth fields, one per CFA colour (red at even rows and columns, blue at odd).
      const int cfa = (y % 2) + (x % 2);
      const double u = x / 37.0, t = y / 29.0;
      const double field = cfa == 0 ? 0.5 + 0.4 * std::sin(u) * std::cos(t)
                           : cfa == 1 ? 0.5 + 0.35 * std::sin(u * 0.7 + t)
                                      : 0.5 + 0.4 * std::cos(u * 0.5 - t * 0.8);
      const auto shade = static_cast<std::uint16_t>(2000 + 24000 * field * (0.3 + 0.7 * (x + y) / double(w + h)));
      const std::uint16_t v = x >= bright_from ? 65535
                              : coloured        ? shade
                                                : static_cast<std::uint16_t>(8000 + 40 * ((x + y) % 64));
      data.push_back(static_cast<std::uint8_t>(v));
      data.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  rt::IfdBuilder raw = rt::strip_ifd(w, h, std::move(data));
  raw.set(254, rt::longs({0})).set(262, rt::shorts({32803})).set(258, rt::shorts({16}));
  raw.set(259, rt::shorts({1})).set(277, rt::shorts({1}));
  raw.set(33421, rt::shorts({2, 2})).set(33422, rt::bytes({0, 1, 1, 2}));
  raw.set(50714, rt::longs({0})).set(50717, rt::longs({65535}));
  rt::IfdBuilder ifd0 = rt::strip_ifd(jw, jh, jpeg);
  ifd0.set(259, rt::shorts({7})).set(262, rt::shorts({6})).set(277, rt::shorts({3})).set(258, rt::shorts({8, 8, 8}));
  ifd0.set(254, rt::longs({1})).set(50706, rt::bytes({1, 4, 0, 0}));
  ifd0.set(271, rt::ascii("Maker")).set(272, rt::ascii("Model 1"));
  // XYZ to camera RGB (linear sRGB's inverse matrix, in ten-thousandths).
  if (colour_matrix) {
    rt::TiffValue::SRational m;
    for (const std::int32_t v : {32406, -15372, -4986, -9689, 18758, 415, 557, -2040, 10570}) m.values.push_back({v, 10000});
    ifd0.set(50721, m).set(50778, rt::shorts({21}));
  }
  ifd0.sub_ifds.push_back(std::move(raw));
  for (auto& sub : more) ifd0.sub_ifds.push_back(std::move(sub));
  return rt::write({ifd0});
}

}  // namespace rawload::camera_preview::look_test
