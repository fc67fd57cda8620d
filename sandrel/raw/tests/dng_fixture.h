// sandrel/raw/tests/dng_fixture.h -- small mosaic DNG files written with the TIFF writer for the
// raw front end's tests: 16-bit samples in one strip of a raw SubIFD, with the level, area, crop,
// colour-matrix and as-shot tags the front end reads.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tovira/raw/tests/dng_writer.h"

namespace sandrel_raw_test {

namespace rt = raw_test;

struct DngFixture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint16_t> samples;  // width x height, row-major
  std::vector<std::uint8_t> pattern{0, 1, 1, 2};
  std::uint16_t pattern_width = 2, pattern_height = 2;
  std::uint32_t black = 0, white = 65535;
  // Active area as (top, left, bottom, right); none: the whole image.
  std::vector<std::uint32_t> active_area;
  std::vector<std::uint32_t> crop_origin, crop_size;  // (x, y) pairs; none: no crop tags
  std::map<std::uint16_t, rt::TiffValue> extra;        // more tags of the raw directory

  rt::Bytes write() const {
    rt::Bytes data;
    for (std::uint16_t v : samples) data.insert(data.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    rt::IfdBuilder raw = rt::strip_ifd(width, height, std::move(data));
    raw.set(254, rt::longs({0})).set(262, rt::shorts({32803})).set(258, rt::shorts({16}));
    raw.set(259, rt::shorts({1})).set(277, rt::shorts({1}));
    raw.set(33421, rt::shorts({pattern_height, pattern_width})).set(33422, rt::bytes(pattern));
    raw.set(50714, rt::longs({black})).set(50717, rt::longs({white}));
    if (!active_area.empty()) raw.set(50829, rt::longs(active_area));
    if (!crop_origin.empty()) raw.set(50719, rt::longs(crop_origin));
    if (!crop_size.empty()) raw.set(50720, rt::longs(crop_size));
    for (const auto& [tag, v] : extra) raw.set(tag, v);

    rt::IfdBuilder ifd0 = rt::strip_ifd(2, 2, rt::Bytes(12, 9));
    ifd0.set(254, rt::longs({1})).set(262, rt::shorts({2})).set(277, rt::shorts({3})).set(258, rt::shorts({8, 8, 8}));
    ifd0.set(50706, rt::bytes({1, 4, 0, 0})).set(271, rt::ascii("Maker")).set(272, rt::ascii("Model 1"));
    ifd0.sub_ifds.push_back(std::move(raw));
    return rt::write({ifd0});
  }
};

// A matrix tag of nine values given in thousandths.
inline rt::TiffValue matrix_tag(std::initializer_list<std::int32_t> thousandths) {
  rt::TiffValue::SRational r;
  for (std::int32_t v : thousandths) r.values.push_back({v, 1000});
  return r;
}

}  // namespace sandrel_raw_test
