/*
 * Checks the DDS codec by building small textures in memory and decoding them through
 * decode_by_format. texture() writes the header and appends the pixel bytes, and decode() applies
 * the fixture limits unless a case passes its own. One test compares exact output bytes; the other
 * pairs broken or oversized files with the exact error text, then calls the converter from
 * tovira_dds errors directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fixtures.h"
#include "tovira/dds/dds.h"
#include "tovira/image-codecs/codecs/dds.h"
#include "tovira/image-codecs/decode.h"

namespace tovira_image_codecs {
namespace {

using fixtures::Buffer;

// Little-endian store into bytes that must already exist; it does not grow the buffer.
void put32(Buffer& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// A legacy 128-byte header followed by `data`: FourCC textures when `fourcc` is set, otherwise
// RGB bit masks.
Buffer texture(std::uint32_t w, std::uint32_t h, const char* fourcc, const Buffer& data,
               std::uint32_t bits = 0, std::array<std::uint32_t, 4> masks = {},
               std::uint32_t caps2 = 0) {
  // Offsets count from the start of the file: four signature bytes plus the 124-byte header make
  // 128.
  Buffer b(128, 0);
  std::memcpy(b.data(), "DDS ", 4);
  put32(b, 4, 124);
  put32(b, 8, 0x1007);
  // Height comes before width in the header, the reverse of the parameter order.
  put32(b, 12, h);
  put32(b, 16, w);
  put32(b, 76, 32);
  if (fourcc) {
    put32(b, 80, 0x4);
    std::memcpy(b.data() + 84, fourcc, 4);
  } else {
    // A zero fourth mask leaves the alpha flag clear, as in the 5:6:5 case below, which decodes to
    // Rgb.
    put32(b, 80, 0x40 | (masks[3] ? 0x1 : 0));
    put32(b, 88, bits);
    for (int i = 0; i < 4; ++i) put32(b, 92 + 4 * i, masks[i]);
  }
  put32(b, 112, caps2);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

CodecResult<CodecImage> decode(const Buffer& b, DecodeLimits l = fixtures::limits()) {
  return decode_by_format(CodecFormat::Dds, b, l);
}

TEST(DdsReader, BlockAndMaskedTexturesThroughTheDispatcher) {
  // BC1, 2 x 1: colour 0 red, colour 1 blue, four-colour mode; pixel 0 index 0, pixel 1 index 2.
  const Buffer bc1{0x00, 0xf8, 0x1f, 0x00, 0x08, 0, 0, 0};
  // Colour 0 (0xf800) is greater than colour 1 (0x001f), which selects four-colour mode, where
  // index 2 is (2 * red + blue) / 3 = (170, 0, 85). The index byte 0x08 holds pixel 0 in its
  // lowest two bits and pixel 1 in the next two. The block covers 4 x 4 texels, but only the 2 x 1
  // inside the image are output.
  auto img = decode(texture(2, 1, "DXT1", bc1));
  ASSERT_TRUE(img) << img.error().text();
  EXPECT_EQ(img->layout, ColorLayout::Rgba);
  EXPECT_EQ(img->sample_type, SampleType::U8);
  EXPECT_EQ(img->pixels, (Buffer{255, 0, 0, 255, 170, 0, 85, 255}));
  EXPECT_TRUE(img->warnings.empty());
  EXPECT_FALSE(img->metadata.resolution);

  // 10:10:10:2 takes the 16-bit path: red 512 -> 32800, green 1023 -> 65535, blue 0, alpha 3.
  const std::uint32_t px = 512 | 1023u << 10 | 3u << 30;
  const Buffer data{std::uint8_t(px), std::uint8_t(px >> 8), std::uint8_t(px >> 16),
                    std::uint8_t(px >> 24)};
  auto wide = decode(texture(1, 1, nullptr, data, 32, {0x3ff, 0xffc00, 0x3ff00000, 0xc0000000}));
  ASSERT_TRUE(wide) << wide.error().text();
  EXPECT_EQ(wide->sample_type, SampleType::U16);
  EXPECT_EQ(wide->layout, ColorLayout::Rgba);
  EXPECT_EQ(wide->pixels, (Buffer{0x20, 0x80, 0xff, 0xff, 0, 0, 0xff, 0xff}));

  // 5:6:5 stays 8-bit and Rgb.
  auto rgb = decode(texture(1, 1, nullptr, {0x1f, 0x00}, 16, {0xf800, 0x07e0, 0x001f, 0}));
  ASSERT_TRUE(rgb) << rgb.error().text();
  EXPECT_EQ(rgb->layout, ColorLayout::Rgb);
  EXPECT_EQ(rgb->pixels, (Buffer{0, 0, 255}));
}

TEST(DdsReader, ErrorsAndLimits) {
  struct Case {
    Buffer file;
    DecodeLimits limits;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {Buffer{'D', 'D', 'S'}, fixtures::limits(), ErrorKind::Malformed,
       "Dds: malformed data: missing the `DDS ` signature"},
      {texture(4, 4, "DXT1", Buffer(8, 0), 0, {}, 0x200), fixtures::limits(),
       ErrorKind::Unsupported, "Dds: cubemaps are not supported"},
      {texture(4, 4, "DXT1", Buffer(7, 0)), fixtures::limits(), ErrorKind::Malformed,
       "Dds: malformed data: truncated pixel data: 8 bytes needed"},
      // The declared size is refused before the missing pixel data is noticed.
      {texture(4096, 4096, "DXT5", {}), {1u << 28, 1u << 20, 65535, 65535, true},
       ErrorKind::LimitExceeded, "limit exceeded: 67108864 bytes exceed max_alloc 1048576"},
      {texture(70000, 4, "DXT5", {}), fixtures::limits(), ErrorKind::LimitExceeded,
       "limit exceeded: dimensions 70000x4 exceed max 65535x65535"},
      // 16-bit samples count twice against the allocation limit.
      {texture(8, 8, nullptr, Buffer(128, 0), 16, {0xffff, 0, 0, 0}),
       {1u << 28, 383, 65535, 65535, true}, ErrorKind::LimitExceeded,
       "limit exceeded: 384 bytes exceed max_alloc 383"},
  };
  // The 384 bytes in the last case are 64 pixels x 3 channels x 2 bytes, one more than its limit
  // allows.
  for (const Case& c : cases) {
    auto r = decode(c.file, c.limits);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }

  using E = tovira_dds::Error;
  // A failed allocation is reported as a limit error too, although no configured limit was
  // crossed.
  EXPECT_EQ(dds::convert(E{E::AllocationFailed{96}}).text(),
            "limit exceeded: cannot allocate 96 elements for the image");
  EXPECT_EQ(dds::convert(E{E::LimitExceeded{96, 95}}).text(),
            "limit exceeded: decoded texture requires 96 bytes, exceeding limit 95");
  EXPECT_EQ(dds::convert(E{E::Unsupported{"x"}}), CodecError::unsupported(CodecFormat::Dds, "x"));
}

}  // namespace
}  // namespace tovira_image_codecs
