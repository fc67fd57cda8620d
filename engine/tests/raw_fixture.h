// Small DNG files for the engine's tests: a JPEG preview in the first directory and a 16-bit
// RGGB mosaic (with an optional default crop) in a sub-directory, written with the TIFF writer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tovira/raw/tests/dng_writer.h"

namespace engine::testing {

struct DngWithPreview {
  std::vector<std::uint8_t> preview_jpeg{};  // empty: no preview directory
  std::uint32_t preview_width = 0, preview_height = 0;
  std::uint32_t raw_width = 64, raw_height = 48;
  std::uint32_t crop_width = 0, crop_height = 0;  // 0: no crop tags
  std::uint16_t orientation = 1;
  std::optional<std::uint16_t> iso{};  // ISOSpeedRatings in the first directory (no Exif one)

  std::vector<std::uint8_t> write() const {
    namespace rt = raw_test;
    rt::IfdBuilder raw = rt::strip_ifd(
        raw_width, raw_height, rt::Bytes(std::size_t{raw_width} * raw_height * 2, 0x10));
    raw.set(254, rt::longs({0})).set(262, rt::shorts({32803})).set(258, rt::shorts({16}));
    raw.set(259, rt::shorts({1})).set(277, rt::shorts({1}));
    raw.set(33421, rt::shorts({2, 2})).set(33422, rt::bytes({0, 1, 1, 2}));
    if (crop_width != 0) {
      raw.set(50719, rt::longs({(raw_width - crop_width) / 2, (raw_height - crop_height) / 2}));
      raw.set(50720, rt::longs({crop_width, crop_height}));
    }
    rt::IfdBuilder ifd0;
    if (preview_jpeg.empty()) {
      ifd0 = std::move(raw);
    } else {
      ifd0 = rt::strip_ifd(preview_width, preview_height, preview_jpeg);
      ifd0.set(254, rt::longs({1})).set(259, rt::shorts({7})).set(262, rt::shorts({6}));
      ifd0.set(277, rt::shorts({3})).set(258, rt::shorts({8, 8, 8}));
      ifd0.sub_ifds.push_back(std::move(raw));
    }
    ifd0.set(50706, rt::bytes({1, 4, 0, 0})).set(271, rt::ascii("Maker"));
    ifd0.set(272, rt::ascii("Model 1")).set(274, rt::shorts({orientation}));
    if (iso) ifd0.set(34855, rt::shorts({*iso}));
    return rt::write({ifd0});
  }
};

}  // namespace engine::testing
