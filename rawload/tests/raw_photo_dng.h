// A small camera-raw DNG written by the tests: a 16-bit RGGB mosaic in one uncompressed strip of
// a raw SubIFD, with the camera tags the raw loader reads (ISO, orientation, colour matrix,
// as-shot neutral, default crop, a third opcode list) and an optional JPEG preview in IFD0.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tovira/raw/tests/dng_writer.h"

namespace rawload_test {

namespace rt = raw_test;

// Nine values given in ten-thousandths, as a signed rational matrix tag.
inline rt::TiffValue srational_tag(std::initializer_list<std::int32_t> values) {
  rt::TiffValue::SRational r;
  for (std::int32_t v : values) r.values.push_back({v, 10000});
  return r;
}

inline void put_be32(rt::Bytes& b, std::uint32_t v) {
  for (int k = 3; k >= 0; --k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
inline void put_be_double(rt::Bytes& b, double d) {
  std::uint64_t u;
  static_assert(sizeof u == sizeof d);
  std::memcpy(&u, &d, sizeof u);
  for (int k = 7; k >= 0; --k) b.push_back(static_cast<std::uint8_t>(u >> (8 * k)));
}

// One opcode of a DNG opcode list: its id, flags and big-endian parameter bytes.
struct Opcode {
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  rt::Bytes params;
};

inline rt::Bytes opcode_list(const std::vector<Opcode>& ops) {
  rt::Bytes b;
  put_be32(b, static_cast<std::uint32_t>(ops.size()));
  for (const Opcode& o : ops) {
    put_be32(b, o.id);
    put_be32(b, 0x01030000);
    put_be32(b, o.flags);
    put_be32(b, static_cast<std::uint32_t>(o.params.size()));
    b.insert(b.end(), o.params.begin(), o.params.end());
  }
  return b;
}

// FixVignetteRadial (id 3): k0..k4 and the centre.
inline Opcode fix_vignette_radial(std::array<double, 5> k, double cx = 0.5, double cy = 0.5) {
  Opcode o{3, 0, {}};
  for (double v : k) put_be_double(o.params, v);
  put_be_double(o.params, cx);
  put_be_double(o.params, cy);
  return o;
}

struct RawPhotoDng {
  std::uint32_t width = 96, height = 96;
  // The sample at (x, y) of the RGGB mosaic.
  std::function<std::uint16_t(std::uint32_t, std::uint32_t)> sample = [](std::uint32_t, std::uint32_t) {
    return std::uint16_t{8000};
  };
  std::uint32_t black = 0, white = 16383;
  std::optional<std::uint32_t> iso;
  std::optional<std::uint16_t> orientation;  // EXIF value
  bool colour_matrix = true;
  std::vector<std::uint32_t> crop_origin, crop_size;  // (x, y)
  std::vector<Opcode> opcodes_3;
  std::optional<rt::Bytes> preview_jpeg;  // with its width and height below
  std::uint32_t preview_width = 0, preview_height = 0;
  std::string make = "Dravik", model = "Test Camera";
  // Written into IFD0 last: a value replaces the tag's, none removes the tag.
  std::map<std::uint16_t, std::optional<rt::TiffValue>> ifd0_tags;

  rt::Bytes write() const {
    rt::Bytes data;
    data.reserve(std::size_t{width} * height * 2);
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint16_t v = sample(x, y);
        data.push_back(static_cast<std::uint8_t>(v));
        data.push_back(static_cast<std::uint8_t>(v >> 8));
      }
    rt::IfdBuilder raw = rt::strip_ifd(width, height, std::move(data));
    raw.set(254, rt::longs({0})).set(262, rt::shorts({32803})).set(258, rt::shorts({16}));
    raw.set(259, rt::shorts({1})).set(277, rt::shorts({1}));
    raw.set(33421, rt::shorts({2, 2})).set(33422, rt::bytes({0, 1, 1, 2}));
    raw.set(50714, rt::longs({black})).set(50717, rt::longs({white}));
    if (!crop_origin.empty()) raw.set(50719, rt::longs(crop_origin));
    if (!crop_size.empty()) raw.set(50720, rt::longs(crop_size));
    if (!opcodes_3.empty()) raw.set(51022, rt::undefined(opcode_list(opcodes_3)));

    rt::IfdBuilder ifd0;
    if (preview_jpeg) {
      ifd0 = rt::strip_ifd(preview_width, preview_height, *preview_jpeg);
      ifd0.set(259, rt::shorts({7})).set(262, rt::shorts({6})).set(277, rt::shorts({3}));
      ifd0.set(258, rt::shorts({8, 8, 8}));
    } else {
      ifd0 = rt::strip_ifd(2, 2, rt::Bytes(12, 9));
      ifd0.set(262, rt::shorts({2})).set(277, rt::shorts({3})).set(258, rt::shorts({8, 8, 8}));
    }
    ifd0.set(254, rt::longs({1}));
    ifd0.set(50706, rt::bytes({1, 4, 0, 0})).set(271, rt::ascii(make)).set(272, rt::ascii(model));
    if (iso) ifd0.set(34855, rt::shorts({static_cast<std::uint16_t>(*iso)}));
    if (orientation) ifd0.set(274, rt::shorts({*orientation}));
    if (colour_matrix) {
      // XYZ (D65) to camera: sRGB's inverse primaries, so the camera sees like sRGB.
      ifd0.set(50721, srational_tag({32406, -15372, -4986, -9689, 18758, 415, 557, -2040, 10570}));
      ifd0.set(50778, rt::shorts({21}));
      ifd0.set(50728, rt::rationals({{1, 2}, {1, 1}, {2, 3}}));
    }
    for (const auto& [tag, value] : ifd0_tags) {
      if (value) ifd0.set(tag, *value);
      else ifd0.entries.erase(tag);
    }
    ifd0.sub_ifds.push_back(std::move(raw));
    return rt::write({ifd0});
  }
};

}  // namespace rawload_test
