/*
 * Checks the Netpbm decoder with files written as string literals: the plain and raw bitmap, grey
 * and colour types, PAM, and float maps. One table lists files with their expected samples,
 * another lists faulty files with the exact error, and both go through decode() under the fixture
 * limits. Separate tests cover the row order and byte order of float maps and the refusal of
 * oversized claims.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tovira/image-codecs/decode.h"

namespace tovira_image_codecs {
namespace {

using fixtures::Buffer;

// Copies by the string's own length, so a zero byte is kept if the string holds one.
Buffer bytes(const std::string& s) { return Buffer(s.begin(), s.end()); }

CodecResult<CodecImage> decode(const Buffer& b, DecodeLimits l = fixtures::limits()) {
  return decode_by_format(CodecFormat::Pnm, b, l);
}

struct Good {
  const char* name;
  std::string file;
  std::uint32_t w, h;
  ColorLayout layout;
  SampleType type;
  // One element type serves both depths, so U8 results are widened before they are compared.
  std::vector<std::uint16_t> samples;  // U8 or U16 values
};

TEST(Pnm, DecodesEverySubtype) {
  // In PBM 1 is black, so 0 gives 255. A raw row of 9 pixels takes two bytes, and only the top bit
  // of the second belongs to the image. Smaller maxvals are scaled: 7 of 15 becomes 7 * 255 / 15 =
  // 119. Above 255 samples are two bytes, high byte first, scaled to 65535: 0x01F4 is 500 of 1000,
  // 32767.5, rounded up to 32768. The same four PAM channels are Rgba without a tuple type and
  // Cmyk with that name.
  const std::vector<Good> cases = {
      {"plain pbm, digits run together, comment", "P1 4 2\n01#c\n10\n1 0 0 1", 4, 2,
       ColorLayout::Gray, SampleType::U8, {255, 0, 0, 255, 0, 255, 255, 0}},
      {"raw pbm width 9 ignores padding bits", std::string("P4\n9 1\n") + "\xAA\xFF", 9, 1,
       ColorLayout::Gray, SampleType::U8, {0, 255, 0, 255, 0, 255, 0, 255, 0}},
      {"plain pgm scaled", "P2\n# made by hand\n3 1 15\n15 7 0", 3, 1, ColorLayout::Gray,
       SampleType::U8, {255, 119, 0}},
      {"plain ppm", "P3 1 1 255 1 2 3", 1, 1, ColorLayout::Rgb, SampleType::U8, {1, 2, 3}},
      {"raw pgm 255 kept, trailing bytes ignored", std::string("P5 2 1 255\n") + "\x05\xFA" + "xyz",
       2, 1, ColorLayout::Gray, SampleType::U8, {5, 250}},
      {"raw pgm maxval 1000 big-endian", std::string("P5 2 1 1000\n") + "\x03\xE8\x01\xF4", 2, 1,
       ColorLayout::Gray, SampleType::U16, {65535, 32768}},
      {"raw ppm", std::string("P6 1 1 255\n") + "\x10\x20\x30", 1, 1, ColorLayout::Rgb,
       SampleType::U8, {16, 32, 48}},
      {"pam rgba without tupltype",
       std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nENDHDR  \r\n") + "\x01\x02\x03\x04",
       1, 1, ColorLayout::Rgba, SampleType::U8, {1, 2, 3, 4}},
      {"pam cmyk", std::string("P7\nWIDTH 1 HEIGHT 1 DEPTH 4 MAXVAL 255\nTUPLTYPE\nCMYK\nENDHDR\n") +
                       "\x01\x02\x03\x04",
       1, 1, ColorLayout::Cmyk, SampleType::U8, {1, 2, 3, 4}},
      {"pam gray alpha 16-bit",
       std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n") +
           "\x12\x34\xFF\xFF",
       1, 1, ColorLayout::GrayA, SampleType::U16, {0x1234, 65535}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decode(bytes(c.file));
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(img->width, c.w);
    EXPECT_EQ(img->height, c.h);
    EXPECT_EQ(img->layout, c.layout);
    EXPECT_EQ(img->sample_type, c.type);
    std::vector<std::uint16_t> got;
    if (c.type == SampleType::U8) {
      got.assign(img->pixels.begin(), img->pixels.end());
    } else {
      const auto wide = img->u16_samples();
      // The view is optional, so it has to be checked before it is dereferenced.
      ASSERT_TRUE(wide);
      got = *wide;
    }
    EXPECT_EQ(got, c.samples);
    EXPECT_FALSE(img->metadata.resolution);
  }
}

TEST(Pnm, FloatMapsFlipRowsAndFollowScaleSign) {
  // Copies the bits of the float and writes them by shifting, so the bytes don't depend on the
  // host. 0.25f is 0x3E800000: little-endian gives 00 00 80 3E, big-endian 3E 80 00 00.
  auto put = [](Buffer& b, float f, bool little) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(u >> (little ? 8 * i : 24 - 8 * i)));
  };
  for (bool little : {true, false}) {
    // A negative scale marks little-endian data, a positive one big-endian. The 2.5 also shows
    // that the size of the scale is not multiplied into the samples.
    Buffer b = bytes(std::string("Pf\n1 2\n") + (little ? "-1.0" : "2.5") + "\n");
    put(b, 0.25f, little);  // bottom row comes first
    put(b, -3.0f, little);
    auto img = decode(b);
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(img->layout, ColorLayout::Gray);
    EXPECT_EQ(img->sample_type, SampleType::F32);
    // The top row comes first in the result, the reverse of the file. -3.0 must come through
    // without being clamped.
    EXPECT_EQ(*img->f32_samples(), (std::vector<float>{-3.0f, 0.25f}));
  }
}

struct Bad {
  std::string file;
  ErrorKind kind;
  const char* message;
};

TEST(Pnm, HostileFilesGiveTheirErrors) {
  const std::vector<Bad> cases = {
      {"Q1", ErrorKind::Malformed, "not a Netpbm file"},
      {"P", ErrorKind::Malformed, "not a Netpbm file"},
      {"P8 1 1", ErrorKind::Malformed, "unknown Netpbm subtype"},
      {"P2 3", ErrorKind::Malformed, "unexpected end of header"},
      {"P2 3 1 255 1 2", ErrorKind::Malformed, "unexpected end of header"},
      {"P2 -3 1 255", ErrorKind::Malformed, "invalid integer in header"},
      {"P2 + 1 255", ErrorKind::Malformed, "invalid integer in header"},
      {"P2 4294967296 1 255", ErrorKind::Malformed, "invalid integer in header"},
      {"P5 1 1 255x", ErrorKind::Malformed, "invalid integer in header"},
      {"P5 1 1 255", ErrorKind::Malformed, "missing whitespace after header"},
      {"P5 1 1 65536\n\x01\x01", ErrorKind::Malformed, "invalid maxval 65536"},
      {"P5 1 1 0\n\x01", ErrorKind::Malformed, "invalid maxval 0"},
      {"P5 1 1 100\n\xC8", ErrorKind::Malformed, "sample exceeds maxval"},
      {"P5 2 2 255\n\x01\x02\x03", ErrorKind::Malformed, "truncated raster"},
      {"P5 1 1 1000\n\x01", ErrorKind::Malformed, "truncated raster"},
      {"P4 16 2\n\x01\x02\x03", ErrorKind::Malformed, "truncated raster"},
      {"P1 2 2 0 1 0", ErrorKind::Malformed, "truncated raster"},
      {"P1 1 1 2", ErrorKind::Malformed, "invalid PBM digit"},
      {"Pf 1 1 0\n\0\0\0\0", ErrorKind::Malformed, "invalid PFM scale"},
      {"Pf 1 1 inf\n\0\0\0\0", ErrorKind::Malformed, "invalid PFM scale"},
      {"Pf 1 1 1.0x\n\0\0\0\0", ErrorKind::Malformed, "invalid PFM scale"},
      {"PF 1 1 -1\n\0\0\0\0", ErrorKind::Malformed, "truncated raster"},
      {"P7\nWIDTH 1\nTUPLTYPE \xFF\n", ErrorKind::Malformed, "bad TUPLTYPE"},
      {"P7\nwidth 1\n", ErrorKind::Malformed, "unknown PAM header field"},
      {"P7\nWIDTH 1\nHEIGHT 1\nMAXVAL 255\nENDHDR\n", ErrorKind::Malformed, "incomplete PAM header"},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR", ErrorKind::Malformed,
       "unterminated PAM ENDHDR line"},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR more\n\x01", ErrorKind::Malformed,
       "unexpected data after PAM ENDHDR"},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n12345", ErrorKind::Unsupported,
       "PAM tuple type \"\" with depth 5"},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB\nTUPLTYPE ALPHA\nENDHDR\n1234",
       ErrorKind::Unsupported, "PAM tuple type \"RGB ALPHA\" with depth 4"},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE a\"\\\x01\nENDHDR\n1",
       ErrorKind::Unsupported, "PAM tuple type \"a\\\"\\\\\\u{1}\" with depth 1"},
      {"P5 0 1 255\n", ErrorKind::InvalidImage, "zero-sized image 0x1"},
      {"P5 70000 1 255\n", ErrorKind::LimitExceeded, "dimensions 70000x1 exceed max 65535x65535"},
  };
  for (const auto& c : cases) {
    // The file text itself names the row.
    SCOPED_TRACE(c.file);
    auto img = decode(bytes(c.file));
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().kind, c.kind);
    EXPECT_EQ(img.error().message, c.message);
    // The format is compared just for these two kinds; the zero-size and limit rows check kind and
    // message.
    if (c.kind == ErrorKind::Malformed || c.kind == ErrorKind::Unsupported) {
      EXPECT_EQ(img.error().format, CodecFormat::Pnm);
    }
  }
}

TEST(Pnm, HugeClaimedImageIsRefusedBeforeAllocating) {
  DecodeLimits l = fixtures::limits();
  l.max_alloc = 99;
  // 10 x 10 x 3 = 300 bytes are claimed and no raster follows, so this message shows that the
  // limit is tested before the data is looked for.
  auto img = decode(bytes("P6 10 10 255\n"), l);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message, "300 bytes exceed max_alloc 99");
  // A plain header claiming the largest allowed image reserves only what the data could hold.
  const DecodeLimits wide{~0ull, ~0ull, 65535, 65535, true};
  // The header claims 65535 * 65535, over four thousand million samples, and two follow. The
  // limits allow that size, so the decoder has to get as far as the missing third sample without
  // reserving memory for all of them.
  auto plain = decode(bytes("P2 65535 65535 255 1 2"), wide);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "unexpected end of header");
}

}  // namespace
}  // namespace tovira_image_codecs
