/*
 * Builds TIFF files in memory from a TiffSpec, decodes them, and compares pixels, layout,
 * metadata, warnings or exact error text with what went in. Tests set just the fields they care
 * about and lean on the spec's defaults for the rest: 20 x 12 pixels with three 8-bit samples.
 * Literals such as 240 and 20 * 12 * 3 therefore break if those defaults change. Damaged and
 * unusual files come from patching a built file or from bytes written by hand. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "tovira/image-codecs/codecs/tiff/directory.h"
#include "tovira/image-codecs/decode.h"
#include "tovira/image-codecs/probe.h"

namespace tovira_image_codecs {
namespace {

using fixtures::Buffer;
using fixtures::TiffSpec;

CodecResult<CodecImage> decode(const Buffer& b, DecodeLimits l = fixtures::limits()) {
  return decode_by_format(CodecFormat::Tiff, b, l);
}

// Returns the largest per-byte difference over the common length of the two buffers. Bytes are
// promoted to int before the subtraction, so 3 against 10 gives -7 and counts as 7. Lossy codecs
// are checked with this instead of equality.
int max_diff(const Buffer& a, const Buffer& b) {
  int d = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

Buffer smooth(std::uint32_t w, std::uint32_t h, std::uint32_t ch) { return fixtures::gradient(w, h, ch); }

TEST(Tiff, CompressionsStripsAndTiles) {
  struct Case {
    std::uint16_t compression;
    int tolerance;
  } cases[] = {{COMPRESSION_NONE, 0}, {COMPRESSION_LZW, 0}, {COMPRESSION_ADOBE_DEFLATE, 0},
               {COMPRESSION_PACKBITS, 0}, {COMPRESSION_JPEG, 10}};
  for (const Case& c : cases) {
    // Tile 0 leaves the image in strips: 24 rows at 8 per strip make three. With 16 x 16 tiles, 40
    // x 24 needs 3 x 2 tiles, and the last column and last row are only half covered by the image,
    // so the padding has to be cropped.
    for (std::uint32_t tile : {0u, 16u}) {
      for (bool big : {false, true}) {
        TiffSpec s;
        s.width = 40;
        s.height = 24;
        s.rows_per_strip = 8;
        s.compression = c.compression;
        s.tile = tile;
        s.big = big;
        s.pixels = smooth(s.width, s.height, 3);
        auto r = decode(fixtures::make_tiff(s));
        ASSERT_TRUE(r) << r.error().text() << " compression " << c.compression << " tile " << tile;
        EXPECT_EQ(r->layout, ColorLayout::Rgb);
        EXPECT_LE(max_diff(r->pixels, s.pixels), c.tolerance) << c.compression << " tile " << tile;
        EXPECT_TRUE(r->warnings.empty());
      }
    }
  }
}

// A plain image stored as one large uncompressed strip (cameras and scanners write these) is read
// as the single strip the file holds, whether it is grey or colour, 8 or 16 bits.
TEST(Tiff, OneLargeUncompressedStrip) {
  for (std::uint16_t spp : {1, 3}) {
    for (std::uint16_t bits : {8, 16}) {
      TiffSpec s;
      s.width = 300;
      s.height = 200;
      s.spp = spp;
      s.bits = bits;
      s.photometric = spp == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
      s.rows_per_strip = 200;
      s.pixels = smooth(s.width, s.height, spp);
      if (bits == 16) {
        Buffer wide;
        // Writing each byte twice widens a sample to 16 bits, 0x12 becoming 0x1212, which reads
        // the same in either byte order.
        for (std::uint8_t v : s.pixels) wide.insert(wide.end(), {v, v});
        s.pixels = wide;
      }
      auto r = decode(fixtures::make_tiff(s));
      ASSERT_TRUE(r) << r.error().text() << " spp " << spp << " bits " << bits;
      EXPECT_EQ(r->width, 300u);
      EXPECT_EQ(r->height, 200u);
    }
  }
}

TEST(Tiff, BilevelG4WhiteIsZero) {
  TiffSpec s;
  s.width = 16;
  s.height = 4;
  s.spp = 1;
  s.bits = 1;
  s.photometric = PHOTOMETRIC_MINISWHITE;
  s.compression = COMPRESSION_CCITTFAX4;
  // A row of 16 one-bit pixels takes 2 bytes, so four rows take 8.
  s.pixels = Buffer(2 * 4, 0);
  s.pixels[0] = 0xF0;  // first four pixels black (1 = black under WhiteIsZero)
  auto r = decode(fixtures::make_tiff(s));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Gray);
  // The output has one byte per pixel. Pixels 0 to 3 come from the set bits and are black, pixel 4
  // is the first white one, and index 16 starts the second row.
  EXPECT_EQ(r->pixels[0], 0);
  EXPECT_EQ(r->pixels[4], 255);
  EXPECT_EQ(r->pixels[16], 255);
}

TEST(Tiff, PlanarPredictorsAndDeepSamples) {
  TiffSpec planar;
  planar.planar = PLANARCONFIG_SEPARATE;
  Buffer planes(20 * 12 * 3);
  const Buffer contig = smooth(20, 12, 3);
  // Splits the interleaved pixels into three planes of 240 bytes. The green byte of pixel 1 moves
  // from contig[4] to planes[241]. Decoding has to interleave them again to match contig.
  for (std::size_t i = 0; i < 20 * 12; ++i)
    for (int c = 0; c < 3; ++c) planes[c * 240 + i] = contig[i * 3 + c];
  planar.pixels = planes;
  auto p = decode(fixtures::make_tiff(planar));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->pixels, contig);

  TiffSpec pred2;
  pred2.compression = COMPRESSION_LZW;
  pred2.predictor = PREDICTOR_HORIZONTAL;
  pred2.pixels = contig;
  EXPECT_EQ(decode(fixtures::make_tiff(pred2))->pixels, contig);

  TiffSpec pred3;
  pred3.spp = 1;
  pred3.bits = 32;
  pred3.photometric = PHOTOMETRIC_MINISBLACK;
  pred3.sample_format = SAMPLEFORMAT_IEEEFP;
  pred3.compression = COMPRESSION_ADOBE_DEFLATE;
  pred3.predictor = PREDICTOR_FLOATINGPOINT;
  std::vector<float> values(20 * 12);
  // The values run from -3.0 to 56.75 in steps of a quarter, which a float holds exactly, so
  // equality is a fair check. Clamping or scaling to 0..1 would make it fail.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.25f - 3.0f;
  pred3.pixels.resize(values.size() * 4);
  std::memcpy(pred3.pixels.data(), values.data(), pred3.pixels.size());
  auto f = decode(fixtures::make_tiff(pred3));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->sample_type, SampleType::F32);
  EXPECT_EQ(*f->f32_samples(), values);

  TiffSpec u32;
  u32.spp = 1;
  u32.bits = 32;
  u32.photometric = PHOTOMETRIC_MINISBLACK;
  u32.pixels.resize(20 * 12 * 4);
  const std::uint32_t v = 0x00010000u;
  for (std::size_t i = 0; i < 240; ++i) std::memcpy(&u32.pixels[i * 4], &v, 4);
  auto d = decode(fixtures::make_tiff(u32));
  ASSERT_TRUE(d) << d.error().text();
  // 32-bit integers come back as 16-bit samples: 0x00010000 becomes 1, its upper half.
  EXPECT_EQ(d->u16_samples()->at(5), 1);
}

TEST(Tiff, JpegCompressedYcbcrMatchesTheSource) {
  TiffSpec s;
  s.width = 64;
  s.height = 32;
  s.rows_per_strip = 16;
  s.photometric = PHOTOMETRIC_YCBCR;
  s.compression = COMPRESSION_JPEG;
  s.jpeg_rgb_input = true;
  s.pixels.resize(64 * 32 * 3);
  // A slope of 2 per column and 2 per row, with channels 30 apart; a row is 192 bytes. The peak is
  // 126 + 62 + 60 = 248, so nothing wraps and there are no sharp edges for JPEG to blur. Swapped
  // channels would differ by at least 30, well over the tolerance of 12.
  for (std::size_t i = 0; i < s.pixels.size(); ++i)
    s.pixels[i] = std::uint8_t(2 * ((i / 3) % 64) + 2 * (i / 192) + 30 * (i % 3));
  auto r = decode(fixtures::make_tiff(s));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Rgb);
  EXPECT_LE(max_diff(r->pixels, s.pixels), 12);
}

TEST(Tiff, PaletteAlphaAndExtraSamples) {
  TiffSpec pal;
  pal.spp = 1;
  pal.photometric = PHOTOMETRIC_PALETTE;
  // The map holds 256 reds, then 256 greens, then 256 blues, 16 bits each. Each pixel has index 1,
  // so only that entry matters, and 0xABCD must come out as 0xAB.
  pal.colour_map.assign(3 * 256, 0);
  pal.colour_map[1] = 0xABCD;            // red of entry 1
  pal.colour_map[256 + 1] = 0x1200;      // green
  pal.colour_map[512 + 1] = 0xFFFF;      // blue
  pal.pixels = Buffer(20 * 12, 1);
  auto p = decode(fixtures::make_tiff(pal));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->layout, ColorLayout::Rgb);
  EXPECT_EQ((Buffer{p->pixels[0], p->pixels[1], p->pixels[2]}), (Buffer{0xAB, 0x12, 0xFF}));

  TiffSpec pre;
  pre.spp = 4;
  pre.extra = {EXTRASAMPLE_ASSOCALPHA};
  pre.pixels.clear();
  // Colour here is already multiplied by alpha, and decoding divides it out with rounding: 100 *
  // 255 / 128 = 199.2 gives 199, and 50 * 255 / 128 = 99.6 gives 100.
  for (int i = 0; i < 240; ++i) pre.pixels.insert(pre.pixels.end(), {100, 50, 0, 128});
  auto a = decode(fixtures::make_tiff(pre));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->layout, ColorLayout::Rgba);
  EXPECT_EQ((Buffer(a->pixels.begin(), a->pixels.begin() + 4)), (Buffer{199, 100, 0, 128}));

  TiffSpec extra;
  extra.spp = 5;
  // Unspecified extra samples are not taken as alpha. The layout stays Rgb, and samples four and
  // five of each pixel go to planes of their own, one byte per pixel.
  extra.extra = {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED};
  extra.pixels.clear();
  for (int i = 0; i < 240; ++i) extra.pixels.insert(extra.pixels.end(), {1, 2, 3, 4, 5});
  auto e = decode(fixtures::make_tiff(extra));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->layout, ColorLayout::Rgb);
  ASSERT_EQ(e->metadata.extra_planes.size(), 2u);
  EXPECT_EQ(e->metadata.extra_planes[1].data, Buffer(240, 5));
  EXPECT_EQ((Buffer(e->pixels.begin(), e->pixels.begin() + 3)), (Buffer{1, 2, 3}));
}

// Moves strip offsets past the end of the file (all, or only the last).
Buffer strips_past_end(Buffer file, bool all) {
  auto page = tiff::open_page(file);
  const tiff::TiffField* f = tiff::find(page->fields, 273);
  // Starting at count - 1 touches the last strip alone.
  for (std::uint64_t i = all ? 0 : f->count - 1; i < f->count; ++i) {
    const std::uint32_t far = 0x7FFFFF00u;
    std::memcpy(&file[f->value_pos + 4 * i], &far, 4);
  }
  return file;
}

TEST(Tiff, CutOffStripsAndMissingData) {
  TiffSpec s;
  s.pixels = smooth(20, 12, 3);
  const Buffer file = fixtures::make_tiff(s);
  auto last = decode(strips_past_end(file, false));
  ASSERT_TRUE(last) << last.error().text();
  // One lost strip is only a warning: its pixels stay zero while earlier strips decode normally.
  // Losing all of them is an error, since no image is left.
  ASSERT_EQ(last->warnings.size(), 1u);
  EXPECT_EQ(kind(last->warnings[0]), 4);
  EXPECT_EQ(last->pixels[last->pixels.size() - 1], 0);
  EXPECT_EQ(last->pixels[10], s.pixels[10]);
  auto none = decode(strips_past_end(file, true));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "the image data is missing (cut off or past the end of the file)");
}

TEST(Tiff, MetadataPagesAndOrientation) {
  TiffSpec s;
  s.description = "abc";
  s.xres = 100.0f;
  s.res_unit = RESUNIT_CENTIMETER;
  s.orientation = 6;
  s.pages = 2;
  const Buffer file = fixtures::make_tiff(s);
  auto r = decode(file);
  ASSERT_TRUE(r) << r.error().text();
  // 100 dots per centimetre is 100 * 2.54 = 254 per inch.
  EXPECT_EQ(r->metadata.resolution, (std::pair{254.0f, 254.0f}));
  ASSERT_EQ(r->metadata.text.size(), 1u);
  EXPECT_EQ(r->metadata.text[0], (std::pair<std::string, std::string>{"Description", "abc"}));
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(std::get<warning::PagesSkipped>(r->warnings[0]).count, 2u);
  // With the default limits the stored 20 x 12 size is kept and orientation 6 is left to the
  // caller. Passing false has it applied, which swaps the sides. The size probe reports the turned
  // size, 12 x 20.
  EXPECT_EQ(r->width, 20u);
  auto upright = decode(file, fixtures::limits(false));
  ASSERT_TRUE(upright);
  EXPECT_EQ(upright->width, 12u);
  EXPECT_EQ(probe_image_size(file), (std::pair{12u, 20u}));
  auto info = tiff::probe(file, 1000);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->orientation, 6);
  EXPECT_EQ(info->bits_per_sample, 8u);
  EXPECT_TRUE(std::holds_alternative<tiff::ProbeTooLarge>(tiff::probe(file, 100).error()));
}

TEST(Tiff, HeadersAndRefusals) {
  // One byte short of the 8-byte classic header. The next buffer has a full header whose directory
  // offset is 0, and the third is a BigTIFF header giving an offset size of 4 where the format
  // requires 8.
  const Buffer seven{'I', 'I', 42, 0, 8, 0, 0};
  EXPECT_EQ(decode(seven).error().message, "not a TIFF or BigTIFF header");
  const Buffer eight{'I', 'I', 42, 0, 0, 0, 0, 0};
  EXPECT_EQ(decode(eight).error().message, "the first image directory is missing or cut off");
  const Buffer big_bad{'I', 'I', 43, 0, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(decode(big_bad).error().message, "not a TIFF or BigTIFF header");
  Buffer cr(16, 0);
  // The length is passed explicitly because the literal contains zero bytes that would end a C
  // string early.
  std::memcpy(cr.data(), "II*\0\x10\0\0\0CR\x02", 11);
  EXPECT_EQ(decode(cr).error().kind, ErrorKind::Unsupported);
  EXPECT_TRUE(tiff::looks_like_raw(Buffer{0, 0, 0, 0, 0, 0, 0, 0, 'C', 'R'}, true));
  EXPECT_FALSE(tiff::looks_like_raw(Buffer{0, 0, 0, 0, 0, 0, 0, 0, 'C', 'R'}, false));
  TiffSpec signed_samples;
  signed_samples.sample_format = SAMPLEFORMAT_INT;
  EXPECT_EQ(decode(fixtures::make_tiff(signed_samples)).error().message, "signed integer samples");
  TiffSpec packed;
  packed.bits = 1;
  packed.photometric = PHOTOMETRIC_MINISBLACK;
  EXPECT_EQ(decode(fixtures::make_tiff(packed)).error().message, "1-bit samples with 3 samples per pixel");
  TiffSpec huge;
  huge.width = 5000;
  huge.height = 5000;
  huge.rows_per_strip = 5000;
  // Zeros deflate to very little, so the refusal has to come from the declared size: 5000 * 5000 *
  // 3 = 75000000 bytes.
  huge.pixels = Buffer(5000 * 3 * 5000, 0);
  huge.compression = COMPRESSION_ADOBE_DEFLATE;
  auto limited = decode(fixtures::make_tiff(huge), DecodeLimits{1u << 28, 1000000, 65535, 65535, true});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, "75000000 bytes exceed max_alloc 1000000");
}

// A hand-made little-endian 1x1 grey TIFF whose first directory lists its entries out of order
// and points to an Exif directory with one DateTimeOriginal.
Buffer tiff_with_exif() {
  Buffer b{'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](std::uint32_t v) { b.push_back(std::uint8_t(v)); b.push_back(std::uint8_t(v >> 8)); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
  struct E { std::uint16_t tag, type; std::uint32_t count, value; };
  // Offsets are worked out before anything is written, so the pushes below must follow the same
  // order: header 0, first directory 8, Exif directory 146, date 164, pixel 184. A new entry in
  // ifd0 needs ifd0_entries raised too, or each later offset is wrong.
  const std::uint32_t ifd0_entries = 11, exif_at = 8 + 2 + 12 * ifd0_entries + 4;
  const std::uint32_t exif_data = exif_at + 2 + 12 + 4, pixel = exif_data + 20;
  const E ifd0[] = {{34665, 4, 1, exif_at}, {256, 3, 1, 1}, {257, 3, 1, 1}, {258, 3, 1, 8},
                    {259, 3, 1, 1}, {262, 3, 1, 1}, {273, 4, 1, pixel}, {277, 3, 1, 1},
                    {278, 3, 1, 1}, {279, 4, 1, 1}, {270, 2, 3, 0x00006968}};
  u16(ifd0_entries);
  // Short values can be written as 32 bits because little-endian order puts them in the first two
  // bytes of the field. The description fits inline the same way: 0x6968 is stored as "hi" and a
  // zero.
  for (const E& e : ifd0) { u16(e.tag); u16(e.type); u32(e.count); u32(e.value); }
  u32(0);
  u16(1);
  u16(0x9003); u16(2); u32(20); u32(exif_data);
  u32(0);
  const std::string date = "2024:01:02 03:04:05";
  b.insert(b.end(), date.begin(), date.end());
  // The terminating zero brings the 19 characters to the declared count of 20; the byte after it
  // is the pixel.
  b.push_back(0);
  b.push_back(77);
  return b;
}

TEST(Tiff, ExifIsRebuiltFromTheFirstDirectory) {
  auto r = decode(tiff_with_exif());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->pixels, Buffer{77});
  ASSERT_TRUE(r->metadata.exif);
  const Buffer& e = *r->metadata.exif;
  EXPECT_EQ(Buffer(e.begin(), e.begin() + 8), (Buffer{0x49, 0x49, 0x2A, 0, 8, 0, 0, 0}));
  ASSERT_EQ(e[8], 2);  // ImageDescription and the Exif pointer, in tag order
  // Entries are 12 bytes each from offset 10, so the second starts at 22 and its value at 30. The
  // source lists 34665 first and 270 last, so this order shows the sorting.
  EXPECT_EQ(e[10] | (e[11] << 8), 270);
  EXPECT_EQ(e[22] | (e[23] << 8), 34665);
  const std::uint32_t exif_at = e[30] | (e[31] << 8);
  EXPECT_EQ(e[exif_at + 2] | (e[exif_at + 3] << 8), 0x9003);
  EXPECT_EQ(r->metadata.text[0].second, "hi");
}

}  // namespace
}  // namespace tovira_image_codecs
