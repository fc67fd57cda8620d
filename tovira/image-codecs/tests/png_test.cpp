/*
 * Checks PNG decoding through decode_by_format, and reading of the colour chunks alone through
 * png::read_colour_chunks. Most input comes from fixtures::make_png, driven by a PngSpec; chunk()
 * and before_iend() add raw chunks to a finished file, including one with a bad CRC. The tests
 * cover layouts, metadata, limits, a cut file and animation chunks. Messages are compared whole,
 * so they are part of what is tested.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <zlib.h>

#include "fixtures.h"
#include "tovira/image-codecs/codecs/png.h"
#include "tovira/image-codecs/decode.h"

namespace tovira_image_codecs {
namespace {

using fixtures::Buffer;

CodecResult<CodecImage> decode(const Buffer& b, DecodeLimits l = fixtures::limits()) {
  return decode_by_format(CodecFormat::Png, b, l);
}

// A raw chunk with its CRC, for splicing into a written file.
Buffer chunk(const std::string& type, const Buffer& data, bool good_crc = true) {
  Buffer c;
  // The length is written big-endian, highest byte first, and counts the data without type or CRC.
  for (int i = 3; i >= 0; --i) c.push_back(std::uint8_t(data.size() >> (8 * i)));
  c.insert(c.end(), type.begin(), type.end());
  c.insert(c.end(), data.begin(), data.end());
  // The type must have exactly four characters: the CRC reads four, while the insert above copies
  // however many there are.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, data.data(), uInt(data.size()));
  // Flipping one bit leaves length, type and data as they were, so a reader can object to nothing
  // but the CRC.
  if (!good_crc) crc ^= 1;
  for (int i = 3; i >= 0; --i) c.push_back(std::uint8_t(crc >> (8 * i)));
  return c;
}

// Inserts raw chunks right before IEND.
Buffer before_iend(Buffer file, const std::vector<Buffer>& chunks) {
  // IEND carries no data, so it is 12 bytes: length, type and CRC. The file has to end exactly
  // there, and the tail must be copied before it is erased.
  Buffer tail(file.end() - 12, file.end());
  file.erase(file.end() - 12, file.end());
  for (const Buffer& c : chunks) file.insert(file.end(), c.begin(), c.end());
  file.insert(file.end(), tail.begin(), tail.end());
  return file;
}

TEST(Png, LayoutsAndSampleTypes) {
  struct Case {
    int colour, depth;
    bool trns;
    ColorLayout layout;
    SampleType type;
  } cases[] = {
      {PNG_COLOR_TYPE_RGB, 16, false, ColorLayout::Rgb, SampleType::U16},
      {PNG_COLOR_TYPE_PALETTE, 1, true, ColorLayout::Rgba, SampleType::U8},
      {PNG_COLOR_TYPE_GRAY, 2, false, ColorLayout::Gray, SampleType::U8},
      {PNG_COLOR_TYPE_GRAY, 8, true, ColorLayout::GrayA, SampleType::U8},
      {PNG_COLOR_TYPE_RGB_ALPHA, 8, false, ColorLayout::Rgba, SampleType::U8},
  };
  // Each row runs with and without interlacing and must give the same layout and sample type.
  for (const Case& c : cases) {
    for (bool interlace : {false, true}) {
      fixtures::PngSpec s;
      s.colour = c.colour;
      s.depth = c.depth;
      s.interlace = interlace;
      if (c.colour == PNG_COLOR_TYPE_PALETTE) s.palette = {{255, 0, 0}, {0, 0, 255}};
      // In a palette image tRNS lists alpha values for the entries, so 128 is half transparent; in
      // a grey image it names the sample value that counts as transparent.
      if (c.trns) s.trns = {c.colour == PNG_COLOR_TYPE_PALETTE ? std::uint8_t(128) : std::uint8_t(3)};
      auto r = decode(fixtures::make_png(s));
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->layout, c.layout) << c.colour << "/" << c.depth;
      EXPECT_EQ(r->sample_type, c.type);
    }
  }
  fixtures::PngSpec wide;
  wide.depth = 16;
  wide.rows = Buffer(fixtures::png_rowbytes(wide) * wide.height, 0);
  // PNG stores 16-bit samples high byte first, so 0x12, 0x34 must come back as 0x1234 whatever the
  // byte order of the host.
  wide.rows[0] = 0x12, wide.rows[1] = 0x34;
  auto r = decode(fixtures::make_png(wide));
  EXPECT_EQ(r->u16_samples()->at(0), 0x1234);
  fixtures::PngSpec grey;
  grey.colour = PNG_COLOR_TYPE_GRAY;
  grey.depth = 4;
  // 0x7F packs two 4-bit samples, 7 and 15. The second one scales to 15 * 17 = 255.
  grey.rows = Buffer(fixtures::png_rowbytes(grey) * grey.height, 0x7F);
  EXPECT_EQ(decode(fixtures::make_png(grey))->pixels[1], 0xFF);
}

// A profile libpng's writer and reader accept: a header, no tags, and enough incompressible
// bytes that the iCCP chunk is not tiny (libpng's reader refuses very short compressed profiles).
Buffer plausible_icc() {
  Buffer p(400, 0);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = std::uint8_t(v >> (24 - 8 * i));
  };
  // The first field of an ICC profile is its own size, so this value must change together with the
  // buffer length above.
  put(0, 400);
  put(8, 0x02100000);
  std::memcpy(&p[12], "mntrRGB XYZ ", 12);
  std::memcpy(&p[36], "acsp", 4);
  put(68, 0xF6D6);
  put(72, 0x10000);
  put(76, 0xD32D);
  // Starting at 132 leaves the four bytes at 128 zero, which reads as a tag count of zero.
  for (std::size_t k = 132; k < p.size(); ++k) p[k] = std::uint8_t(k * 131 + 7);
  return p;
}

TEST(Png, ColourMetadataResolutionAndText) {
  fixtures::PngSpec s;
  s.icc = plausible_icc();
  // 2835 pixels per metre times 0.0254 is 72.009 per inch. The comparison below is with exactly
  // 72, so the decoder has to round.
  s.phys = std::pair{2835u, PNG_RESOLUTION_METER};
  // In cLLI, 0, 0, 3, 0xE8 is 3 * 256 + 232 = 1000 and 0, 0, 1, 0x90 is 400.
  s.before_idat = {{"cICP", {9, 16, 0, 1}}, {"cLLI", {0, 0, 3, 0xE8, 0, 0, 1, 0x90}}};
  Buffer file = fixtures::make_png(s);
  const std::string xmp = "<x:xmpmeta/>";
  // The five zeros end the keyword, give the compression flag and method, and end an empty
  // language tag and an empty translated keyword; the text follows directly.
  Buffer itxt = {'X', 'M', 'L', ':', 'c', 'o', 'm', '.', 'a', 'd', 'o', 'b', 'e', '.', 'x', 'm', 'p', 0, 0, 0, 0, 0};
  itxt.insert(itxt.end(), xmp.begin(), xmp.end());
  // tEXt is Latin-1, where 0xE9 is an e with acute accent. The result is expected in UTF-8, as C3
  // A9.
  Buffer comment = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'c', 'a', 'f', 0xE9};
  Buffer bad = {'B', 'a', 'd', 0, 'x'};
  file = before_iend(file, {chunk("iTXt", itxt), chunk("tEXt", comment), chunk("tEXt", bad, false)});
  auto r = decode(file);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->icc_profile, s.icc);
  EXPECT_EQ(r->cicp, (Cicp{9, 16, 0, true}));
  EXPECT_EQ(r->metadata.content_light_level, (ContentLightLevel{1000, 400}));
  EXPECT_EQ(r->metadata.resolution, (std::pair{72.0f, 72.0f}));
  // One entry is left of three chunks: the XMP packet goes to its own field, and the chunk with
  // the bad CRC is dropped without failing the file.
  ASSERT_EQ(r->metadata.text.size(), 1u);
  EXPECT_EQ(r->metadata.text[0].first, "Comment");
  EXPECT_EQ(r->metadata.text[0].second, "caf\xC3\xA9");
  EXPECT_EQ(std::string(r->metadata.xmp->begin(), r->metadata.xmp->end()), xmp);
  DecodeLimits tight = fixtures::limits();
  tight.max_alloc = 200000;  // the decoder's own memory and the pixels fit, the text does not
  Buffer big_text = {'K', 0};
  big_text.insert(big_text.end(), 300000, 'a');
  auto over = decode(before_iend(fixtures::make_png({}), {chunk("tEXt", big_text)}), tight);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "PNG decoded text metadata exceeds max_alloc");
}

TEST(Png, LimitsBeforeAllocationAndTruncation) {
  // The header claims 0x2710 = 10000 pixels each way at 8-bit RGB, 300000000 bytes, while deflate
  // expands at most about 1032 times, so 1000 bytes cannot fill it.
  Buffer file{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const Buffer& c : {chunk("IHDR", {0, 0, 0x27, 0x10, 0, 0, 0x27, 0x10, 8, 2, 0, 0, 0}),
                          chunk("IDAT", Buffer(1000, 0x55)), chunk("IEND", {})})
    file.insert(file.end(), c.begin(), c.end());
  // These limits would let the image through, so the refusal has to come from comparing the data
  // size with the claimed size.
  auto r = decode(file, DecodeLimits{1ull << 40, 1ull << 40, 100000, 100000, true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::LimitExceeded);
  EXPECT_EQ(r.error().message, "1000 bytes of PNG image data cannot make 300000000 bytes of image");

  fixtures::PngSpec small;
  small.width = 64;
  small.height = 64;
  Buffer whole = fixtures::make_png(small);
  const Buffer cut(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() / 2));
  auto t = decode(cut);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "the image data ended early");
}

TEST(Png, AnimationCountsSkippedFrames) {
  fixtures::PngSpec s;
  Buffer actl = {0, 0, 0, 10, 0, 0, 0, 0};
  Buffer fctl(26, 0);
  // An fcTL holds a sequence number in bytes 0 to 3, then width and height, big-endian; 7 and 11
  // are their low bytes.
  fctl[7] = 8, fctl[11] = 4;  // width 8, height 4
  s.before_idat = {{"acTL", actl}, {"fcTL", fctl}};
  auto with = decode(fixtures::make_png(s));
  ASSERT_TRUE(with) << with.error().text();
  ASSERT_EQ(with->warnings.size(), 1u);
  EXPECT_EQ(std::get<warning::FramesSkipped>(with->warnings[0]).count, 10u);
  // Without an fcTL before the image data, the still image is not one of the ten animation frames,
  // so the expected count rises from 10 to 11.
  s.before_idat = {{"acTL", actl}};
  EXPECT_EQ(std::get<warning::FramesSkipped>(decode(fixtures::make_png(s))->warnings[0]).count, 11u);
}

TEST(Png, ColourChunksAlone) {
  fixtures::PngSpec s;
  // gAMA holds the gamma times 100000: 0xB18F is 45455, or 0.45455.
  s.before_idat = {{"gAMA", {0, 0, 0xB1, 0x8F}}, {"sRGB", {0}}};
  auto c = png::read_colour_chunks(fixtures::make_png(s));
  ASSERT_TRUE(c);
  EXPECT_FLOAT_EQ(*c->gamma, 0.45455f);
  EXPECT_TRUE(c->srgb);
  EXPECT_FALSE(png::read_colour_chunks(fixtures::make_jpeg({})));
}

}  // namespace
}  // namespace tovira_image_codecs
