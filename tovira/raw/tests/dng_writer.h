// Test-side builders of raw fixtures: TIFF and DNG streams written through the TIFF writer from
// directories assembled in the tests, with typed value helpers and byte patches for broken files.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tovira/tiff/tiff.h"
#include "tovira/tiff/writer.h"

namespace raw_test {

using Bytes = std::vector<std::uint8_t>;
using tovira_tiff::TiffValue;
using tovira_tiff::writer::IfdBuilder;

inline TiffValue shorts(std::initializer_list<std::uint16_t> v) { return TiffValue::Short{v}; }
inline TiffValue longs(std::initializer_list<std::uint32_t> v) { return TiffValue::Long{v}; }
inline TiffValue longs(std::vector<std::uint32_t> v) { return TiffValue::Long{std::move(v)}; }
inline TiffValue bytes(std::vector<std::uint8_t> v) { return TiffValue::Byte{std::move(v)}; }
inline TiffValue undefined(std::vector<std::uint8_t> v) { return TiffValue::Undefined{std::move(v)}; }
inline TiffValue ascii(std::string s) { return TiffValue::Ascii{std::move(s)}; }
inline TiffValue rationals(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> v) {
  TiffValue::Rational r;
  for (auto [n, d] : v) r.values.push_back({n, d});
  return r;
}
inline TiffValue srationals(std::initializer_list<std::pair<std::int32_t, std::int32_t>> v) {
  TiffValue::SRational r;
  for (auto [n, d] : v) r.values.push_back({n, d});
  return r;
}

// A directory with one strip of the given bytes.
inline IfdBuilder strip_ifd(std::uint32_t width, std::uint32_t height, Bytes data) {
  IfdBuilder ifd;
  ifd.set(256, longs({width})).set(257, longs({height}));
  ifd.image_data = tovira_tiff::writer::ImageData{
      tovira_tiff::writer::ImageData::Strips{height, {std::move(data)}}};
  return ifd;
}

inline Bytes write(std::vector<IfdBuilder> chain, bool big_endian = false) {
  auto out = tovira_tiff::writer::write_tiff({big_endian, false}, chain);
  return out ? *std::move(out) : Bytes{};
}

inline void put_u32_le(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

}  // namespace raw_test
