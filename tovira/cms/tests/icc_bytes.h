// Small hand-made ICC byte strings for the reader tests: a header plus raw tag payloads, so a
// test can damage exactly the field it is about.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tovira/cms/transform.h"

namespace tovira_cms::testing {

using ByteString = std::vector<std::uint8_t>;

// Big-endian, as ICC data requires; bits above the low 16 are dropped.
inline void put16(ByteString& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(ByteString& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// Reads exactly four characters, so shorter names need their trailing spaces, as in "XYZ ".
inline void put_sig(ByteString& b, std::string_view s) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(s[static_cast<std::size_t>(i)]));
}
// Signed 16.16 fixed point. The cast truncates towards zero, so half a unit is added away from
// zero first: 1.0 becomes 0x00010000 and -0.5 becomes 0xFFFF8000. v must fit the signed 16-bit
// integer part.
inline void put_s15(ByteString& b, double v) {
  put32(b, static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 65536.0 + (v < 0 ? -0.5 : 0.5))));
}
// Overwrites four bytes that must already exist; it never grows the string.
inline void set32(ByteString& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

inline ByteString xyz_tag(double x, double y, double z) {
  ByteString b;
  put_sig(b, "XYZ ");
  put32(b, 0);
  put_s15(b, x);
  put_s15(b, y);
  put_s15(b, z);
  return b;
}

// Takes 12 + 2n bytes, so an odd entry count leaves a length that make_icc has to pad.
inline ByteString curv_tag(std::vector<std::uint16_t> entries) {
  ByteString b;
  put_sig(b, "curv");
  put32(b, 0);
  put32(b, static_cast<std::uint32_t>(entries.size()));
  for (auto e : entries) put16(b, e);
  return b;
}

inline ByteString gamma_tag(double g) {
  ByteString b;
  put_sig(b, "para");
  put32(b, 0);
  // Function type 0, a pure power with g as its only parameter; the next two bytes are reserved.
  put16(b, 0);
  put16(b, 0);
  put_s15(b, g);
  return b;
}

// signature is the name in the tag table, separate from the type signature that opens data, and
// needs four characters.
struct RawTag {
  std::string signature;
  ByteString data;
};

struct Header {
  std::string profile_class = "mntr";
  std::string space = "RGB ";
  std::string pcs = "XYZ ";
  std::uint8_t version = 4;
  std::uint32_t intent = 0;
};

// A profile holding the tags in order, each payload padded to 4 bytes; the declared size is
// the true size.
inline ByteString make_icc(const Header& h, const std::vector<RawTag>& tags) {
  // The zeroed header is 128 bytes and the tag count follows it, so the table starts at 132.
  ByteString b(128, 0);
  b[8] = h.version;
  for (int i = 0; i < 4; ++i) {
    b[12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h.profile_class[static_cast<std::size_t>(i)]);
    b[16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h.space[static_cast<std::size_t>(i)]);
    b[20 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h.pcs[static_cast<std::size_t>(i)]);
    b[36 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>("acsp"[i]);
  }
  set32(b, 64, h.intent);
  put32(b, static_cast<std::uint32_t>(tags.size()));
  const std::size_t table = b.size();
  // Room for the 12-byte entries is made before any payload, so offsets are final when recorded.
  // With one tag the first payload starts at 144.
  b.resize(table + 12 * tags.size());
  for (std::size_t t = 0; t < tags.size(); ++t) {
    const std::size_t offset = b.size();
    b.insert(b.end(), tags[t].data.begin(), tags[t].data.end());
    while (b.size() % 4) b.push_back(0);
    const auto& s = tags[t].signature;
    set32(b, table + 12 * t,
          (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
              (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
              (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
              static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])));
    set32(b, table + 12 * t + 4, static_cast<std::uint32_t>(offset));
    // The size leaves out the padding: a 14-byte payload occupies 16 bytes but is listed as 14.
    set32(b, table + 12 * t + 8, static_cast<std::uint32_t>(tags[t].data.size()));
  }
  // Must come last, when the length is final.
  set32(b, 0, static_cast<std::uint32_t>(b.size()));
  return b;
}

// One pixel through a transform.
inline std::vector<float> apply_one(const Transform& t, std::vector<float> in) {
  std::vector<float> out(t.outputs);
  auto ok = t.apply(in, t.inputs, out, t.outputs, false);
  // A failed transform gives an empty vector, so check the size before indexing the result.
  if (!ok) return {};
  return out;
}

}  // namespace tovira_cms::testing
