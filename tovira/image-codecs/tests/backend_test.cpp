// The formats behind the decoder interface: BMP, TGA, ICO, QOI, Radiance HDR and GIF, written
// byte by byte (GIF through giflib's encoder), through decode_by_format and the header probe.
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

#include "bmp_fixtures.h"
#include "fixtures.h"
#include "tovira/gif/tests/gif_fixtures.h"
#include "tovira/image-codecs/backend.h"
#include "tovira/image-codecs/decode.h"
#include "tovira/image-codecs/probe.h"

namespace tovira_image_codecs {
namespace {

using fixtures::Buffer;

CodecResult<CodecImage> decode(CodecFormat f, const Buffer& b, DecodeLimits l = fixtures::limits()) {
  return decode_by_format(f, b, l);
}

TEST(Bmp, RunLengthPictureWithResolution) {
  const Buffer file = bmp_fixtures::make_bmp(bmp_fixtures::rle8_picture());
  ASSERT_EQ(sniff_image_format(file), CodecFormat::Bmp);
  auto r = decode(CodecFormat::Bmp, file);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->width, 4u);
  EXPECT_EQ(r->height, 3u);
  EXPECT_EQ(r->layout, ColorLayout::Rgb);
  const Buffer want{0, 0, 0,   0, 0, 0,     0, 0, 0,   0, 255, 0,      // top: delta, then green
                    0, 0, 255, 255, 0, 0,   0, 0, 255, 0, 0, 0,        // absolute run, end of line
                    255, 0, 0, 255, 0, 0,   0, 255, 0, 0, 255, 0};     // bottom row
  EXPECT_EQ(r->pixels, want);
  ASSERT_TRUE(r->metadata.resolution);
  EXPECT_EQ(*r->metadata.resolution, (std::pair{72.0f, 72.0f}));
  EXPECT_EQ(bmp::pixel_data_extent(file, 4, 3).rle.pixels, 8u);
}

TEST(Bmp, ResolutionRules) {
  struct Case {
    std::int32_t x, y;
    std::optional<std::pair<float, float>> dpi;
  } cases[] = {
      {2835, 2835, std::pair{72.0f, 72.0f}},
      {11811, 3937, std::pair{300.0f, 100.0f}},
      {1000, 1000, std::pair{25.4f, 25.4f}},  // not a whole number of dots per inch
      {0, 2835, std::nullopt},
      {-5, 2835, std::nullopt},
  };
  for (const Case& c : cases) {
    bmp_fixtures::BmpSpec s;
    s.ppm_x = c.x;
    s.ppm_y = c.y;
    s.data.assign(16, 9);
    auto r = decode(CodecFormat::Bmp, bmp_fixtures::make_bmp(s));
    ASSERT_TRUE(r);
    if (c.dpi) {
      ASSERT_TRUE(r->metadata.resolution) << c.x;
      EXPECT_FLOAT_EQ(r->metadata.resolution->first, c.dpi->first);
      EXPECT_FLOAT_EQ(r->metadata.resolution->second, c.dpi->second);
    } else {
      EXPECT_FALSE(r->metadata.resolution) << c.x;
    }
  }
}

TEST(Bmp, RowOrderBitFieldsAndPalettes) {
  // 2 x 2 top-down 24-bit: first stored row is the top.
  bmp_fixtures::BmpSpec s;
  s.height = -2;
  s.data = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
  auto r = decode(CodecFormat::Bmp, bmp_fixtures::make_bmp(s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pixels, (Buffer{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));
  // 32-bit bit fields with alpha: RGBA.
  bmp_fixtures::BmpSpec f;
  f.width = 1;
  f.height = 1;
  f.bpp = 32;
  f.compression = 6;
  f.masks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
  f.data = {10, 20, 30, 40};
  r = decode(CodecFormat::Bmp, bmp_fixtures::make_bmp(f));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Rgba);
  EXPECT_EQ(r->pixels, (Buffer{10, 20, 30, 40}));
  // 1-bit palette rows.
  bmp_fixtures::BmpSpec m;
  m.width = 3;
  m.height = 1;
  m.bpp = 1;
  m.palette = {0, 0, 0, 0, 255, 255, 255, 0};
  m.data = {0xA0, 0, 0, 0};
  r = decode(CodecFormat::Bmp, bmp_fixtures::make_bmp(m));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pixels, (Buffer{255, 255, 255, 0, 0, 0, 255, 255, 255}));
}

TEST(Bmp, RefusalsAndTheRunLengthAllowance) {
  bmp_fixtures::BmpSpec s;
  s.data.assign(10, 0);  // 16 needed
  auto r = decode(CodecFormat::Bmp, bmp_fixtures::make_bmp(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Malformed);
  EXPECT_EQ(r.error().text(), "Bmp: malformed data: the BMP pixel data is truncated");
  s.bpp = 2;
  r = decode(CodecFormat::Bmp, bmp_fixtures::make_bmp(s));
  EXPECT_EQ(r.error().kind, ErrorKind::Unsupported);

  // 9000 x 9000 RGB in a 10 KiB file: a run-length file may claim it, a stored one may not.
  const DecodeLimits wide{1ull << 40, 1ull << 40, 65535, 65535, true};
  bmp_fixtures::BmpSpec big = bmp_fixtures::rle8_picture();
  big.width = big.height = 9000;
  big.data.resize(10240 - 54 - 16, 0);
  EXPECT_TRUE(backend::probe(CodecFormat::Bmp, bmp_fixtures::make_bmp(big), wide));
  big.compression = 0;
  auto p = backend::probe(CodecFormat::Bmp, bmp_fixtures::make_bmp(big), wide);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), CodecError::limit("a 10240 byte file cannot hold 243000000 bytes of image data"));
  // The library's own size limit.
  p = backend::probe(CodecFormat::Bmp, bmp_fixtures::make_bmp(big), DecodeLimits{1ull << 40, 1ull << 40, 8999, 65535, true});
  EXPECT_EQ(p.error(), CodecError::limit("Image size exceeds limit"));
}

// An uncompressed TGA: `pixels` in stored order.
Buffer tga(std::uint8_t type, std::uint8_t depth, std::uint8_t descriptor, std::uint16_t w,
           std::uint16_t h, const Buffer& pixels, const Buffer& map = {}, std::uint8_t entry = 0) {
  Buffer b(18, 0);
  b[1] = map.empty() ? 0 : 1;
  b[2] = type;
  const std::uint16_t entries = std::uint16_t(entry == 0 ? 0 : map.size() / (entry / 8));
  b[5] = std::uint8_t(entries);
  b[6] = std::uint8_t(entries >> 8);
  b[7] = entry;
  b[12] = std::uint8_t(w);
  b[14] = std::uint8_t(h);
  b[16] = depth;
  b[17] = descriptor;
  b.insert(b.end(), map.begin(), map.end());
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

TEST(Tga, OriginFlagsRunsAndColourMaps) {
  // Stored BGR: A B / C D in storage order.
  const Buffer stored{0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4};
  struct Case {
    std::uint8_t descriptor;
    Buffer reds;  // red of the four output pixels, top-left first
  } cases[] = {
      {0x20, {1, 2, 3, 4}},  // top-down
      {0x00, {3, 4, 1, 2}},  // bottom-up (the default)
      {0x30, {2, 1, 4, 3}},  // top-down, right-to-left
      {0x10, {4, 3, 2, 1}},  // bottom-up, right-to-left
  };
  for (const Case& c : cases) {
    const Buffer file = tga(2, 24, c.descriptor, 2, 2, stored);
    ASSERT_EQ(sniff_image_format(file), CodecFormat::Tga);
    auto r = decode(CodecFormat::Tga, file);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->layout, ColorLayout::Rgb);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r->pixels[std::size_t(i) * 3], c.reds[std::size_t(i)]) << int(c.descriptor);
  }
  // Run-length 32-bit with alpha: a run of 3 then one raw pixel.
  const Buffer rle{0x82, 10, 20, 30, 40, 0x00, 1, 2, 3, 4};
  auto r = decode(CodecFormat::Tga, tga(10, 32, 0x28, 2, 2, rle));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Rgba);
  EXPECT_EQ(r->pixels, (Buffer{30, 20, 10, 40, 30, 20, 10, 40, 30, 20, 10, 40, 3, 2, 1, 4}));
  // Colour map of two BGR entries.
  r = decode(CodecFormat::Tga, tga(1, 8, 0x20, 2, 1, {1, 0}, {0, 0, 255, 255, 0, 0}, 24));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->pixels, (Buffer{0, 0, 255, 255, 0, 0}));
  // Cut short, and an index outside the map.
  r = decode(CodecFormat::Tga, tga(2, 24, 0, 2, 2, Buffer(stored.begin(), stored.begin() + 9)));
  EXPECT_EQ(r.error().text(), "Tga: malformed data: the TGA pixel data is truncated");
  r = decode(CodecFormat::Tga, tga(1, 8, 0x20, 2, 1, {1, 2}, {0, 0, 255, 255, 0, 0}, 24));
  EXPECT_EQ(r.error().kind, ErrorKind::Malformed);
  // 60000 x 60000 in a tiny file fails the compressed-size bound.
  r = decode(CodecFormat::Tga, tga(10, 24, 0, 0, 0, rle), DecodeLimits{1ull << 40, 1ull << 40, 65535, 65535, true});
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidImage);  // zero-sized
  Buffer huge = tga(10, 24, 0, 0, 0, rle);
  huge[12] = huge[13] = huge[14] = huge[15] = 0xEA;  // 60138 x 60138
  r = decode(CodecFormat::Tga, huge, DecodeLimits{1ull << 40, 1ull << 40, 65535, 65535, true});
  EXPECT_EQ(r.error(), CodecError::limit(fmt::format("a {} byte file cannot hold {} bytes of image data",
                                                     huge.size(), 60138ull * 60138 * 3)));
}

Buffer le16(std::uint16_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }
Buffer le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
Buffer cat(std::initializer_list<Buffer> parts) {
  Buffer out;
  for (const Buffer& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An icon directory holding the given images (entry sizes taken from `dims`).
Buffer icon(const std::vector<std::pair<std::pair<int, int>, Buffer>>& images) {
  Buffer dir = cat({le16(0), le16(1), le16(std::uint16_t(images.size()))});
  std::uint32_t offset = std::uint32_t(6 + 16 * images.size());
  Buffer data;
  for (const auto& [dims, bytes] : images) {
    dir.insert(dir.end(), {std::uint8_t(dims.first), std::uint8_t(dims.second), 0, 0});
    Buffer rest = cat({le16(1), le16(32), le32(std::uint32_t(bytes.size())), le32(offset + std::uint32_t(data.size()))});
    dir.insert(dir.end(), rest.begin(), rest.end());
    data.insert(data.end(), bytes.begin(), bytes.end());
  }
  return cat({dir, data});
}

TEST(Ico, PngAndMaskedBitmapEntries) {
  fixtures::PngSpec spec;
  spec.width = 3;
  spec.height = 2;
  spec.colour = PNG_COLOR_TYPE_RGB;
  const Buffer png = fixtures::make_png(spec);
  // A 1 x 2 24-bit bitmap (height doubled) whose AND mask hides the bottom pixel.
  const Buffer dib = cat({le32(40), le32(1), le32(4), le16(1), le16(24), le32(0), le32(0),
                          le32(0), le32(0), le32(0), le32(0),
                          {9, 8, 7, 0, 6, 5, 4, 0},   // rows bottom-up, padded to 4 bytes
                          {0x80, 0, 0, 0, 0, 0, 0, 0}});
  // The larger PNG entry wins over the bitmap.
  const Buffer file = icon({{{1, 2}, dib}, {{3, 2}, png}});
  ASSERT_EQ(sniff_image_format(file), CodecFormat::Ico);
  auto r = decode(CodecFormat::Ico, file);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->width, 3u);
  EXPECT_EQ(r->layout, ColorLayout::Rgba);
  auto direct = decode_by_format(CodecFormat::Png, png, fixtures::limits());
  ASSERT_TRUE(direct);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(0, std::memcmp(r->pixels.data() + i * 4, direct->pixels.data() + i * 3, 3));
    EXPECT_EQ(r->pixels[i * 4 + 3], 255);
  }
  r = decode(CodecFormat::Ico, icon({{{1, 2}, dib}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->pixels, (Buffer{4, 5, 6, 255, 7, 8, 9, 0}));
  // An entry pointing past the end.
  Buffer cut = file;
  cut.resize(cut.size() - 10);
  EXPECT_EQ(decode(CodecFormat::Ico, cut).error().kind, ErrorKind::Malformed);
}

TEST(Ico, EmbeddedProfileBudget) {
  // A PNG whose iCCP profile inflates to 20 MB (CRCs are not looked at by the check).
  Buffer zeros(20000000, 0);
  uLongf size = compressBound(uLong(zeros.size()));
  Buffer packed(size);
  ASSERT_EQ(compress2(packed.data(), &size, zeros.data(), uLong(zeros.size()), 9), Z_OK);
  packed.resize(size);
  const auto chunk = [](const char* type, const Buffer& data) {
    Buffer c = {std::uint8_t(data.size() >> 24), std::uint8_t(data.size() >> 16),
                std::uint8_t(data.size() >> 8), std::uint8_t(data.size())};
    c.insert(c.end(), type, type + 4);
    c.insert(c.end(), data.begin(), data.end());
    c.insert(c.end(), 4, 0);
    return c;
  };
  Buffer iccp{'p', 0, 0};
  iccp.insert(iccp.end(), packed.begin(), packed.end());
  const Buffer png = cat({{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
                          chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0}), chunk("iCCP", iccp),
                          chunk("IEND", {})});
  const Buffer file = icon({{{1, 1}, png}});
  auto e = backend::check_icon_profiles(file, DecodeLimits{1ull << 30, 1ull << 30, 65535, 65535, true});
  EXPECT_EQ(e.error(), CodecError::limit("an icon's embedded colour profile inflates past 16707345 bytes"));
  e = backend::check_icon_profiles(file, DecodeLimits{1ull << 30, 5000000, 65535, 65535, true});
  EXPECT_EQ(e.error(), CodecError::limit("an icon's embedded colour profile inflates past 5000000 bytes"));
  // A damaged stream that stops early counts only what it produced.
  Buffer broken{'p', 0, 0};
  broken.insert(broken.end(), packed.begin(), packed.begin() + 40);
  const Buffer small = icon({{{1, 1}, cat({{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
                                          chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0}),
                                          chunk("iCCP", broken), chunk("IEND", {})})}});
  EXPECT_TRUE(backend::check_icon_profiles(small, fixtures::limits()));
}

TEST(Qoi, OperationsAndTruncation) {
  // 4 x 1 RGBA: literal RGBA, run of 1, luma step, index back to the first colour.
  Buffer file = cat({{'q', 'o', 'i', 'f'}, {0, 0, 0, 4, 0, 0, 0, 1, 4, 0},
                     {0xFF, 100, 50, 25, 200}, {0xC0}, {0x80 | 34, 0x88}, {0x00},
                     {0, 0, 0, 0, 0, 0, 0, 1}});
  // The index op points at slot hash(100, 50, 25, 200) = (300 + 250 + 175 + 2200) % 64.
  file[14 + 5 + 1 + 2] = std::uint8_t((100 * 3 + 50 * 5 + 25 * 7 + 200 * 11) % 64);
  ASSERT_EQ(sniff_image_format(file), CodecFormat::Qoi);
  auto r = decode(CodecFormat::Qoi, file);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Rgba);
  EXPECT_EQ(r->pixels, (Buffer{100, 50, 25, 200, 100, 50, 25, 200, 102, 52, 27, 200, 100, 50, 25, 200}));
  file.resize(14 + 5);
  EXPECT_EQ(decode(CodecFormat::Qoi, file).error().text(), "Qoi: malformed data: the QOI data ends before the image");
  file[12] = 5;
  EXPECT_EQ(decode(CodecFormat::Qoi, file).error().kind, ErrorKind::Malformed);
}

TEST(Hdr, FlatAndRunLengthScanLinesWithoutSizeBound) {
  const std::string head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";
  Buffer flat(head.begin(), head.end());
  const std::string res = "-Y 1 +X 2\n";
  flat.insert(flat.end(), res.begin(), res.end());
  flat.insert(flat.end(), {128, 64, 0, 129, 0, 0, 0, 0});
  ASSERT_EQ(sniff_image_format(flat), CodecFormat::Hdr);
  auto r = decode(CodecFormat::Hdr, flat);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->sample_type, SampleType::F32);
  EXPECT_EQ(r->f32_samples(), (std::vector<float>{1.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f}));
  // An adaptive run-length line of 8 pixels: red 8 x 128 by a run, green and blue literal 0s.
  Buffer rle(head.begin(), head.end());
  const std::string res8 = "-Y 1 +X 8\n";
  rle.insert(rle.end(), res8.begin(), res8.end());
  rle.insert(rle.end(), {2, 2, 0, 8, 128 + 8, 128, 128 + 8, 0, 128 + 8, 0, 128 + 8, 130});
  r = decode(CodecFormat::Hdr, rle);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->f32_samples()->at(21), 2.0f);  // the 8th pixel's red: 128 x 2^(130 - 136)
  // A huge claim in a tiny file passes the probe (no size bound) and fails only when decoded.
  Buffer huge(head.begin(), head.end());
  const std::string big = "-Y 30000 +X 30000\n";
  huge.insert(huge.end(), big.begin(), big.end());
  EXPECT_TRUE(backend::probe(CodecFormat::Hdr, huge, DecodeLimits{1ull << 40, 1ull << 40, 65535, 65535, true}));
  EXPECT_EQ(decode(CodecFormat::Hdr, huge).error(), CodecError::limit("900000000 pixels exceed max 268435456"));
  Buffer xyz(huge);
  std::memcpy(xyz.data() + 11, "FORMAT=32-bit_rle_xyze", 22);
  EXPECT_EQ(decode(CodecFormat::Hdr, xyz).error().kind, ErrorKind::Unsupported);
}

TEST(GifBackend, FirstFrameFrameCountAndBounds) {
  const Buffer file = gif_fixtures::make_gif(gif_fixtures::three_frames());
  auto r = decode(CodecFormat::Gif, file);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Rgba);
  EXPECT_EQ(r->width, 4u);
  EXPECT_EQ(0, std::memcmp(r->pixels.data(), "\xFF\x00\x00\xFF", 4));
  ASSERT_EQ(r->warnings.size(), 1u);
  const auto& w = std::get<warning::FramesSkipped>(r->warnings[0]);
  EXPECT_EQ(w.exact, 1u);
  EXPECT_EQ(w.count, 3u);
  Buffer cut = file;
  cut.pop_back();
  EXPECT_EQ(backend::count_gif_frames(cut), (std::pair<std::uint32_t, bool>{3, false}));

  // A 2 KiB file with a 10 x 10 first frame on a 20000 x 20000 screen; 5000 x 5000 passes.
  for (std::uint16_t side : {std::uint16_t(20000), std::uint16_t(5000)}) {
    Buffer g{'G', 'I', 'F', '8', '9', 'a', std::uint8_t(side), std::uint8_t(side >> 8),
             std::uint8_t(side), std::uint8_t(side >> 8), 0, 0, 0, 0x2C, 0, 0, 0, 0, 10, 0, 10, 0, 0, 2};
    g.resize(2048, 0);
    auto ok = backend::check_gif_expansion(g, side, side, 4);
    EXPECT_EQ(ok.has_value(), side == 5000) << side;
  }
}

TEST(Probe, SizesOfTheBackendFormats) {
  EXPECT_EQ(probe_image_size(bmp_fixtures::make_bmp(bmp_fixtures::rle8_picture())),
            (std::pair<std::uint32_t, std::uint32_t>{4, 3}));
  EXPECT_EQ(probe_image_size(gif_fixtures::make_gif(gif_fixtures::three_frames())),
            (std::pair<std::uint32_t, std::uint32_t>{4, 4}));
  EXPECT_EQ(probe_image_size(tga(2, 24, 0x20, 2, 1, Buffer(6, 0))), (std::pair<std::uint32_t, std::uint32_t>{2, 1}));
  auto info = probe_info(bmp_fixtures::make_bmp(bmp_fixtures::rle8_picture()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->format, CodecFormat::Bmp);
  // The probe keeps the full decode's refusals: a header that claims more than the file holds.
  bmp_fixtures::BmpSpec big;
  big.width = big.height = 60000;
  big.data.assign(100, 0);
  EXPECT_EQ(probe_image_size(bmp_fixtures::make_bmp(big)).error().kind, ErrorKind::LimitExceeded);
}

}  // namespace
}  // namespace tovira_image_codecs
