// Test-side Epson ERF files: 12-bit samples packed in blocks of ten (fifteen bytes and a filler
// byte), one raw strip with a 2 x 2 CFAPattern, and an EPSON maker note holding the crop size
// and, optionally, the four black levels; no white-balance multipliers and no preview.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "tovira/raw/tests/dng_writer.h"

namespace erf_test {

namespace rt = raw_test;

// A 12-bit ramp: sample i is (37 i + 5) mod 4096.
inline std::vector<std::uint16_t> ramp12(std::size_t n) {
  std::vector<std::uint16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>((i * 37 + 5) & 0xFFF);
  return v;
}

inline rt::Bytes pack_erf(const std::vector<std::uint16_t>& s) {
  rt::Bytes out;
  for (std::size_t i = 0; i < s.size(); i += 10) {
    for (std::size_t g = 0; g < 10; g += 2) {
      const std::uint16_t a = s[i + g], b = s[i + g + 1];
      out.push_back(static_cast<std::uint8_t>(a >> 4));
      out.push_back(static_cast<std::uint8_t>(((a & 15) << 4) | (b >> 8)));
      out.push_back(static_cast<std::uint8_t>(b));
    }
    out.push_back(0xEE);
  }
  return out;
}

struct ErfFile {
  std::uint32_t w = 40, h = 20;
  std::vector<std::uint8_t> cfa{1, 0, 2, 1};
  std::optional<std::vector<std::uint16_t>> black = std::vector<std::uint16_t>{255, 256, 256, 257};
  std::uint32_t crop_w = 20, crop_h = 8;
  const char* note_magic = "EPSON";

  rt::Bytes write() const {
    std::vector<std::uint16_t> samples = ramp12(std::size_t{w} * h);
    rt::Bytes strip = pack_erf(samples);
    rt::IfdBuilder raw = rt::strip_ifd(w, h, strip);
    raw.set(262, rt::shorts({32803})).set(259, rt::shorts({32769})).set(258, rt::shorts({12}));
    raw.set(33421, rt::shorts({2, 2})).set(33422, rt::bytes(cfa));
    raw.set(271, rt::ascii("SEIKO EPSON CORP.")).set(274, rt::shorts({6}));
    // The maker note: "EPSON\0" + 2 bytes, then a directory with offsets from the file start;
    // its position in the file is patched in after writing.
    rt::IfdBuilder exif;
    exif.set(37500, rt::undefined(rt::Bytes(200, 0)));
    raw.children[34665] = exif;
    rt::Bytes file = rt::write({raw});
    const std::size_t at = find(file, rt::Bytes(200, 0));
    std::memcpy(file.data() + at, note_magic, 5);
    std::size_t p = at + 8;
    auto u16 = [&](std::uint16_t v) { file[p++] = v & 0xFF; file[p++] = v >> 8; };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    const bool with_black = black.has_value();
    u16(with_black ? 3 : 2);
    u16(523); u16(4); u32(1); u32(crop_w);
    u16(524); u16(4); u32(1); u32(crop_h);
    if (with_black) {
      u16(0x401); u16(3); u32(4); u32(static_cast<std::uint32_t>(at + 100));
      std::size_t q = at + 100;
      for (std::uint16_t v : *black) { file[q++] = v & 0xFF; file[q++] = v >> 8; }
    }
    u32(0);
    return file;
  }
  static std::size_t find(const rt::Bytes& hay, const rt::Bytes& needle) {
    return static_cast<std::size_t>(std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) - hay.begin());
  }
};

}  // namespace erf_test
