/*
 * Tests the parts shared by the codecs: the image record and its size checks, decode limits, error
 * texts, format sniffing, BMP header helpers, orientation and the dispatcher's refusals. Inputs
 * are byte vectors built by hand, with no fixture files. Many cases come in pairs on either side
 * of a boundary, so a changed comparison shows up as one failing case. bytes_of() and text_of()
 * build sniffing input, while numbered() and ids() make pixel moves readable.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tovira/image-codecs/decode.h"
#include "tovira/image-codecs/format.h"
#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs {
namespace {

using B = std::vector<std::uint8_t>;

TEST(CodecImage, CreateChecksTheBufferLength) {
  EXPECT_TRUE(CodecImage::create(2, 2, ColorLayout::Rgb, SampleType::U8, B(12)));
  // One byte short and one byte over must both fail, so a longer buffer is not accepted and cut.
  for (std::size_t n : {11u, 13u}) {
    auto r = CodecImage::create(2, 2, ColorLayout::Rgb, SampleType::U8, B(n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidImage);
    EXPECT_EQ(r.error().message, "buffer has " + std::to_string(n) + " bytes, expected 12 for 2x2 Rgb U8");
  }
  // Five channels of 4 bytes make 20 bytes a pixel, 60 for three.
  EXPECT_TRUE(CodecImage::create(3, 1, ColorLayout::CmykA, SampleType::F32, B(60)));
  // A zero-sized image with an empty buffer is accepted here, although check_dimensions refuses
  // zero sizes.
  EXPECT_TRUE(CodecImage::create(0, 5, ColorLayout::Gray, SampleType::U8, B()));
  // The pixel count still fits in 64 bits, but 16 bytes per pixel do not, so the size must be
  // computed with an overflow check.
  auto big = CodecImage::create(4294967295u, 4294967295u, ColorLayout::LabA, SampleType::F32, B());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "invalid image: image size overflows usize");
}

TEST(CodecImage, TypedViewsMatchTheSampleType) {
  auto u16 = CodecImage::from_u16_samples(3, 1, ColorLayout::Gray, std::vector<std::uint16_t>{1, 2, 65535});
  ASSERT_TRUE(u16);
  EXPECT_EQ(u16->u16_samples(), (std::vector<std::uint16_t>{1, 2, 65535}));
  // Half floats are also two bytes wide, so this shows that the sample type decides, not the
  // width.
  EXPECT_FALSE(u16->f16_samples());
  auto u8 = CodecImage::create(1, 1, ColorLayout::Gray, SampleType::U8, B{7});
  EXPECT_FALSE(u8->u16_samples());
  EXPECT_TRUE(u8->metadata.text.empty());
  EXPECT_FALSE(u8->icc_profile || u8->cicp || u8->metadata.exif || u8->metadata.resolution);
}

TEST(DecodeLimits, ChecksAndMessages) {
  // In order: 1000 pixels, 127 bytes, 100 wide, 80 high.
  const DecodeLimits l{1000, 127, 100, 80, true};
  struct Case {
    std::uint32_t w, h;
    const char* text;
  } cases[] = {
      {100, 1, nullptr},
      {101, 1, "limit exceeded: dimensions 101x1 exceed max 100x80"},
      {0, 5, "invalid image: zero-sized image 0x5"},
      {0, 500, "invalid image: zero-sized image 0x500"},
      {40, 25, nullptr},
      {41, 25, "limit exceeded: 1025 pixels exceed max 1000"},
  };
  // Limits are inclusive: 40 x 25 = 1000 passes and 41 x 25 = 1025 fails. 0x500 is also too high,
  // yet it reports the zero size, so that check comes first.
  for (const Case& c : cases) {
    auto r = l.check_dimensions(c.w, c.h);
    if (c.text == nullptr) EXPECT_TRUE(r) << c.w;
    else EXPECT_EQ(r.error().text(), c.text);
  }
  // 4 x 4 pixels of four 2-byte channels are 128 bytes: refused at 127, accepted at 128 just
  // below.
  EXPECT_EQ(l.check_image_size(4, 4, ColorLayout::Rgba, SampleType::U16).error().message,
            "128 bytes exceed max_alloc 127");
  EXPECT_TRUE((DecodeLimits{1000, 128, 100, 80, true}).check_image_size(4, 4, ColorLayout::Rgba, SampleType::U16));
  // The product overflows 64 bits and is reported as the largest 64-bit value. The limit is one
  // less, so that capped value still exceeds it.
  const DecodeLimits wide{~0ull, ~0ull - 1, ~0u, ~0u, true};
  EXPECT_EQ(wide.check_allocation(~0u, ~0u, 16).error().message,
            "18446744073709551615 bytes exceed max_alloc 18446744073709551614");
  // A claim of 2000 times the file size is refused, and one of 1000 times passes.
  EXPECT_FALSE(check_data_fits_file(2000000, 1000, 1));
  EXPECT_TRUE(check_data_fits_file(1000000, 1000, 1));
}

// The malformed form adds "malformed data: " after the format name, while the unsupported form
// adds nothing.
TEST(CodecError, TextForms) {
  EXPECT_EQ(CodecError::unrecognized().text(), "unrecognized image format");
  EXPECT_EQ(CodecError::unsupported(CodecFormat::Jxl, "x").text(), "Jxl: x");
  EXPECT_EQ(CodecError::malformed(CodecFormat::Jpeg, "no dimensions").text(),
            "Jpeg: malformed data: no dimensions");
}

// Taking ints lets a list mix character literals with values above 127 without narrowing errors;
// each is cut to its low byte.
B bytes_of(std::initializer_list<int> v) {
  B b;
  for (int x : v) b.push_back(std::uint8_t(x));
  return b;
}
B text_of(const char* s, std::size_t pad = 0) {
  B b(s, s + std::strlen(s));
  // The max means pad can lengthen the text with zeros but not cut it.
  b.resize(std::max(b.size(), pad), 0);
  return b;
}

TEST(Sniff, FormatsByMagic) {
  B tga(18, 0);
  // TGA has no magic at its start, so the header must be plausible as a whole: type 2, 1 x 1
  // pixels, 24 bits.
  tga[2] = 2, tga[12] = 1, tga[14] = 1, tga[16] = 24;
  B app1_then_ls = bytes_of({0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x64});
  // The segment length 0x64 = 100 counts its own two bytes, so with the start marker and the
  // segment marker the next marker lies at 104. The sniffer has to jump by that length to find FF
  // F7.
  app1_then_ls.resize(2 + 2 + 100);
  for (int v : {0xFF, 0xF7, 0x00, 0x0B}) app1_then_ls.push_back(std::uint8_t(v));
  // 50 bytes end inside the segment, so the marker that tells JPEG-LS apart is not reached and
  // plain JPEG is the answer.
  B app1_only(app1_then_ls.begin(), app1_then_ls.begin() + 50);
  B ftyp = bytes_of({0, 0, 0, 8});
  // Copies four bytes by pointer, since the third string is all zeros and would count as empty by
  // strlen. The box is then 20 bytes: size, type, major brand, version, one compatible brand.
  for (const char* s : {"ftyp", "mif1", "\0\0\0\0", "avif"}) ftyp.insert(ftyp.end(), s, s + 4);
  B heic = ftyp;
  std::memcpy(heic.data() + 8, "heic", 4);
  B ftyp20 = ftyp;
  // The size now covers the compatible brand at offset 16, so avif counts.
  ftyp20[3] = 20;
  struct Case {
    B data;
    std::optional<CodecFormat> want;
  } cases[] = {
      {{}, std::nullopt},
      {bytes_of({0x12}), std::nullopt},
      {bytes_of({0xFF, 0x0A}), CodecFormat::Jxl},
      {bytes_of({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), CodecFormat::Png},
      {bytes_of({0xFF, 0xD8, 0xFF, 0xF7, 0, 11}), CodecFormat::JpegLs},
      {bytes_of({0xFF, 0xD8, 0xFF, 0xDB, 0, 4, 0, 0, 0xFF, 0xF7}), CodecFormat::Jpeg},
      {app1_then_ls, CodecFormat::JpegLs},
      {app1_only, CodecFormat::Jpeg},
      {text_of("P6\n"), CodecFormat::Pnm},
      {text_of("P6\x0b"), std::nullopt},
      {text_of("BM", 13), std::nullopt},
      {text_of("BM", 14), CodecFormat::Bmp},
      {bytes_of({0, 0, 1, 0, 0, 0}), std::nullopt},
      {bytes_of({0, 0, 1, 0, 1, 0}), CodecFormat::Ico},
      {bytes_of({'I', 'I', 42, 0, 8, 0, 0, 0}), CodecFormat::Tiff},
      {bytes_of({'M', 'M', 0, 43, 0, 8, 0, 0}), CodecFormat::Tiff},
      {ftyp, CodecFormat::Heif},  // size 8: only the major brand (mif1) counts
      {ftyp20, CodecFormat::Avif},
      {heic, CodecFormat::Heif},
      {tga, CodecFormat::Tga},
      {bytes_of({0xD7, 0x5F, 0x2A, 0x80, 0, 0, 0, 0}), std::nullopt},
      {bytes_of({0x80, 0x2A, 0x5F, 0xD7, 0, 0, 0, 0}), CodecFormat::Cineon},
      {text_of("/* XPM */\n"), CodecFormat::Xpm},
      {text_of("SIMPLE  =                    T"), CodecFormat::Fits},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(sniff_image_format(cases[i].data), cases[i].want) << "case " << i;
  // With no avif brand left, the same box falls back to Heif.
  B mif1_only = ftyp20;
  std::memcpy(mif1_only.data() + 16, "miaf", 4);
  EXPECT_EQ(sniff_image_format(mif1_only), CodecFormat::Heif);
}

TEST(Bmp, HeaderTestAndRunLengthExtent) {
  B bmp(40, 0);
  // The pixel data offset is 34, the info header size 40, 8 bits per pixel, compression 1 for
  // run-length data.
  bmp[0] = 'B', bmp[1] = 'M', bmp[10] = 34, bmp[14] = 40, bmp[28] = 8, bmp[30] = 1;
  EXPECT_TRUE(format::is_bmp_header(bmp));
  EXPECT_FALSE(format::is_bmp_header(B(bmp.begin(), bmp.begin() + 25)));
  // 02 05 is a run of two pixels, 00 00 ends the line and 00 01 ends the bitmap.
  for (int v : {0x02, 0x05, 0x00, 0x00, 0x00, 0x01}) bmp.push_back(std::uint8_t(v));
  // Removes six filler bytes so that the run data starts at 34, where the offset field points; the
  // total is 40 bytes again.
  bmp.erase(bmp.begin() + 34, bmp.begin() + 40);
  // The local variable does not get in the way here: lookup of a name before :: ignores variables.
  // The run holds two pixels, but for a width of 1 one is counted.
  EXPECT_EQ(bmp::pixel_data_extent(bmp, 2, 1).rle.pixels, 2u);
  EXPECT_EQ(bmp::pixel_data_extent(bmp, 1, 1).rle.pixels, 1u);
  bmp[30] = 0;
  const auto stored = bmp::pixel_data_extent(bmp, 3, 2);
  EXPECT_FALSE(stored.run_length);
  EXPECT_EQ(stored.stored.needed, 8u);  // stride 4 bytes x 2 rows
  // 40 bytes in all less the offset of 34.
  EXPECT_EQ(stored.stored.available, 6u);
}

CodecImage numbered(std::uint32_t w, std::uint32_t h) {
  B px(std::size_t(w) * h * 3);
  // All three channels of a pixel hold its index, modulo 256, so a transform that splits pixels
  // gives wrong numbers.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i / 3);
  return *CodecImage::create(w, h, ColorLayout::Rgb, SampleType::U8, px);
}
std::vector<int> ids(const CodecImage& im) {
  std::vector<int> v;
  // Reads the first channel of each pixel and assumes three bytes per pixel, as numbered() makes
  // them.
  for (std::size_t i = 0; i < im.pixels.size(); i += 3) v.push_back(im.pixels[i]);
  return v;
}

TEST(Orientation, EachTransformMovesWholePixels) {
  struct Case {
    std::uint16_t o;
    std::uint32_t w, h;
    std::vector<int> want;
  } cases[] = {
      {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {9, 3, 2, {0, 1, 2, 3, 4, 5}},
      {2, 3, 2, {2, 1, 0, 5, 4, 3}}, {3, 3, 2, {5, 4, 3, 2, 1, 0}},
      {4, 3, 2, {3, 4, 5, 0, 1, 2}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}},
      {6, 2, 3, {3, 0, 4, 1, 5, 2}}, {7, 2, 3, {5, 2, 4, 1, 3, 0}},
      {8, 2, 3, {2, 5, 1, 4, 0, 3}},
  };
  // The source grid is 0 1 2 over 3 4 5. Orientation 6 turns it clockwise into 3 0, 4 1, 5 2.
  // Values 5 to 8 swap width and height, and 9, outside the defined range, leaves the image as it
  // is.
  for (const Case& c : cases) {
    auto r = CodecImage::apply_orientation(numbered(3, 2), c.o);
    ASSERT_TRUE(r) << c.o;
    EXPECT_EQ(r->width, c.w);
    EXPECT_EQ(r->height, c.h);
    EXPECT_EQ(ids(*r), c.want) << "orientation " << c.o;
  }
  // 8 undoes 6, here on an image large enough that its numbers wrap past 255.
  auto twice = CodecImage::apply_orientation(*CodecImage::apply_orientation(numbered(70, 130), 6), 8);
  EXPECT_EQ(ids(*twice), ids(numbered(70, 130)));
}

TEST(Orientation, MetadataFollowsThePixels) {
  CodecImage im = numbered(3, 2);
  im.metadata.resolution = std::pair{300.0f, 72.0f};
  im.metadata.extra_planes.push_back({B{0, 1, 2, 3, 4, 5}, 2});
  im.metadata.extra_planes.push_back({B{9, 9}, 0});
  // A little-endian TIFF header with one directory entry: tag 0x0112, orientation, type 3, count
  // 1. The directory starts at 8, so the value 6 lies at 8 + 2 + 8 = 18.
  im.metadata.exif = B{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  auto r = CodecImage::apply_orientation(std::move(im), 6);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->metadata.resolution, (std::pair{72.0f, 300.0f}));
  EXPECT_EQ(r->metadata.extra_planes[0].data, (B{3, 0, 4, 1, 5, 2}));
  // Two bytes don't cover six pixels; this plane must come back unchanged.
  EXPECT_EQ(r->metadata.extra_planes[1].data, (B{9, 9}));
  // Once the pixels are turned, the tag must say 1, or a viewer that obeys it would turn them
  // again.
  EXPECT_EQ((*r->metadata.exif)[18], 1);
  auto cmyka = CodecImage::create(2, 1, ColorLayout::CmykA, SampleType::F32, B(40, 1));
  EXPECT_TRUE(CodecImage::apply_orientation(std::move(*cmyka), 8));
}

TEST(Dispatcher, RefusedFormatsNeedNoBytes) {
  struct Case {
    CodecFormat f;
    const char* text;
  } cases[] = {
      {CodecFormat::SunRaster, "SunRaster: decoding is not available for this format"},
      {CodecFormat::Avif, "Avif: decoding is not available for this format"},
      {CodecFormat::Sgi, "Sgi: decoding is not available for this format"},
      {CodecFormat::Heif, "Heif: HEIC/HEIF support isn't included in this build"},
      {CodecFormat::Jxl, "Jxl: JPEG XL support isn't included in this build"},
  };
  for (const Case& c : cases) {
    // Empty input and limits of 1 still give the unsupported error, so these formats are refused
    // before data or limits matter.
    auto r = decode_by_format(c.f, {}, DecodeLimits{1, 1, 1, 1, true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Unsupported);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

}  // namespace
}  // namespace tovira_image_codecs
