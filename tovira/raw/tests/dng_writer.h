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
inline TiffValue shorts(std::vector<std::uint16_t> v) { return TiffValue::Short{std::move(v)}; }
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

// Overwrites the inline LONG value of the tag in directory `ifd_index` (all_ifds order) of a
// little-endian file: the byte patch that breaks a table the writer would never write.
inline void patch_long(Bytes& file, std::uint16_t tag, std::uint32_t value, std::size_t ifd_index = 0) {
  auto tiff = tovira_tiff::Tiff::parse(file);
  if (!tiff || ifd_index >= tiff->all_ifds().size()) return;
  if (const tovira_tiff::TiffEntry* e = tiff->all_ifds()[ifd_index]->entry(tag))
    put_u32_le(file, static_cast<std::size_t>(e->offset), value);
}

// patch_long in every directory that has the tag.
inline void patch_long_everywhere(Bytes& file, std::uint16_t tag, std::uint32_t value) {
  const auto tiff = tovira_tiff::Tiff::parse(file);
  if (!tiff) return;
  for (std::size_t i = 0; i < tiff->all_ifds().size(); ++i) patch_long(file, tag, value, i);
}

// The error text of a failed result, empty when it succeeded.
template <class Result>
std::string error_text(const Result& r) {
  return r ? std::string() : r.error().fmt();
}

// The refusal of image data that would start inside the 8-byte file header.
inline constexpr const char* kDataInHeader = "corrupt raw data: image data at offset 4 lies inside the file header";

// A lossless JPEG (SOF3) of `components` interleaved components with predictor 1 and one
// Huffman table of 5-bit codes for every difference category; the samples are row by row with
// the components of a column together.
inline Bytes encode_ljpeg(const std::vector<std::uint16_t>& samples, std::uint16_t width,
                          std::uint16_t height, std::uint8_t components, std::uint8_t precision) {
  Bytes out{0xFF, 0xD8};
  auto be16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  out.insert(out.end(), {0xFF, 0xC3});
  be16(static_cast<std::uint16_t>(8 + 3 * components));
  out.push_back(precision);
  be16(height);
  be16(width);
  out.push_back(components);
  for (std::uint8_t c = 0; c < components; ++c) out.insert(out.end(), {static_cast<std::uint8_t>(c + 1), 0x11, 0});
  out.insert(out.end(), {0xFF, 0xC4});
  be16(2 + 1 + 16 + 17);
  out.push_back(0x00);
  for (int len = 1; len <= 16; ++len) out.push_back(len == 5 ? 17 : 0);
  for (std::uint8_t sym = 0; sym <= 16; ++sym) out.push_back(sym);
  out.insert(out.end(), {0xFF, 0xDA});
  be16(static_cast<std::uint16_t>(6 + 2 * components));
  out.push_back(components);
  for (std::uint8_t c = 0; c < components; ++c) out.insert(out.end(), {static_cast<std::uint8_t>(c + 1), 0x00});
  out.insert(out.end(), {1, 0, 0});  // predictor 1, point transform 0

  std::uint64_t acc = 0;
  int nbits = 0;
  auto put = [&](std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1u);
      if (++nbits == 8) {
        const auto byte = static_cast<std::uint8_t>(acc);
        out.push_back(byte);
        if (byte == 0xFF) out.push_back(0);
        acc = 0;
        nbits = 0;
      }
    }
  };
  const std::size_t row = std::size_t{width} * components;
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x)
      for (std::size_t c = 0; c < components; ++c) {
        const std::size_t i = y * row + x * components + c;
        std::int32_t pred;
        if (x == 0 && y == 0) pred = 1 << (precision - 1);
        else if (x == 0) pred = samples[i - row];
        else pred = samples[i - components];
        std::int32_t diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(samples[i] - pred));
        if (diff == -32768) diff = 32768;
        int cat = 0;
        for (std::uint32_t a = static_cast<std::uint32_t>(diff < 0 ? -diff : diff); a; a >>= 1) ++cat;
        put(static_cast<std::uint32_t>(cat), 5);
        if (cat > 0 && cat < 16)
          put(static_cast<std::uint32_t>(diff < 0 ? diff + (1 << cat) - 1 : diff), cat);
      }
  if (nbits) put(0x7F, 8 - nbits);
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

}  // namespace raw_test
