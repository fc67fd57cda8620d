// Small builders for the metadata tests: byte strings, JPEG segment streams, and TIFF blocks
// written with the TIFF writer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovira/tiff/tiff.h"
#include "tovira/tiff/writer.h"

namespace meta_test {

using ByteVec = std::vector<std::uint8_t>;

// A literal passed directly ends at its first NUL; data with embedded NULs needs a std::string or
// string_view with an explicit length.
inline ByteVec bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }
inline std::string str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

inline void append(ByteVec& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
inline void append(ByteVec& out, const ByteVec& s) { out.insert(out.end(), s.begin(), s.end()); }
// Writes the low 16 bits and drops anything above them.
inline void be16(ByteVec& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}
inline void be32(ByteVec& out, std::uint32_t v) {
  be16(out, v >> 16);
  be16(out, v & 0xFFFF);
}
inline void le32(ByteVec& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(std::uint8_t(v >> (8 * k)));
}

// A JPEG stream: SOI, then segments, then whatever is appended.
struct Jpeg {
  ByteVec b{0xFF, 0xD8};
  // The length field counts itself but not the marker, so a 3-byte payload is written with length
  // 5. A payload can have at most 65,533 bytes. Returning the object lets calls be chained.
  Jpeg& seg(std::uint8_t marker, std::string_view payload) {
    b.push_back(0xFF);
    b.push_back(marker);
    be16(b, static_cast<std::uint32_t>(payload.size() + 2));
    append(b, payload);
    return *this;
  }
  // Adds bytes without marker or length, for fill bytes, stray data and deliberately malformed
  // segments.
  Jpeg& raw(std::string_view s) {
    append(b, s);
    return *this;
  }
};

inline std::string be32s(std::uint32_t v) {
  ByteVec t;
  be32(t, v);
  return str(t);
}

// An Extended XMP APP1 payload.
inline std::string ext_xmp(std::string_view guid, std::uint32_t full, std::uint32_t offset,
                           std::string_view data) {
  // The length 35 includes the closing NUL of the signature. With a 32-character GUID and two
  // 4-byte numbers the header comes to 75 bytes before the data.
  std::string p{"http://ns.adobe.com/xmp/extension/\0", 35};
  p += guid;
  p += be32s(full);
  p += be32s(offset);
  p += data;
  return p;
}

inline std::string xmp_app1(std::string_view packet) {
  return std::string{"http://ns.adobe.com/xap/1.0/\0", 29} + std::string(packet);
}

using tovira_tiff::TiffValue;
using tovira_tiff::writer::IfdBuilder;

// Stores the text as given; no closing NUL is added here.
inline TiffValue ascii(std::string s) { return TiffValue::Ascii{std::move(s)}; }
inline TiffValue shorts(std::initializer_list<std::uint16_t> v) { return TiffValue::Short{v}; }
inline TiffValue longs(std::initializer_list<std::uint32_t> v) { return TiffValue::Long{v}; }
inline TiffValue undef(std::string_view s) {
  return TiffValue::Undefined{ByteVec(s.begin(), s.end())};
}
inline TiffValue rationals(std::initializer_list<tovira_tiff::Ratio> v) {
  return TiffValue::Rational{v};
}
inline TiffValue srationals(std::initializer_list<tovira_tiff::SRatio> v) {
  return TiffValue::SRational{v};
}

// The second option selects BigTIFF and is off here. A failed write gives an empty vector, so the
// test then fails on its own expectations.
inline ByteVec write(const IfdBuilder& ifd0, bool big_endian = false) {
  const IfdBuilder chain[1] = {ifd0};
  auto out = tovira_tiff::writer::write_tiff({big_endian, false}, chain);
  return out ? *out : ByteVec{};
}

}  // namespace meta_test
