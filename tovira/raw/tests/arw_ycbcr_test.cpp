#include "tovira/raw/arw_ycbcr.h"

#include <gtest/gtest.h>

#include <functional>

#include "tovira/raw/decode.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/subsampled_test_encoder.h"

namespace {

using namespace raw_test;
using tovira_raw::AsShotWb;
using tovira_raw::CellLevels;
using tovira_raw::RawDecodeLimits;
using U16s = std::vector<std::uint16_t>;

struct YccPlanes {
  std::function<std::uint16_t(std::uint32_t, std::uint32_t)> y, cb, cr;  // image coordinates
};

// One tile of tw x th pixels at (x0, y0): luma at every pixel, chroma per 2 x v block.
Bytes ycbcr_tile(const YccPlanes& p, std::uint32_t x0, std::uint32_t y0, std::uint32_t tw, std::uint32_t th,
                 std::uint32_t v) {
  U16s luma, cb, cr;
  for (std::uint32_t r = 0; r < th; ++r)
    for (std::uint32_t c = 0; c < tw; ++c) luma.push_back(p.y(x0 + c, y0 + r));
  for (std::uint32_t r = 0; r < th / v; ++r)
    for (std::uint32_t c = 0; c < tw / 2; ++c) {
      cb.push_back(p.cb(x0 + 2 * c, y0 + v * r));
      cr.push_back(p.cr(x0 + 2 * c, y0 + v * r));
    }
  subsampled_fixture::Frame f;
  f.width = tw, f.height = th, f.v = v;
  return subsampled_fixture::encode_planes(f, luma, cb, cr, false);
}

// A Sony YCbCr raw of w x h pixels in tiles of tw x th, the tiles given in row order.
IfdBuilder ycbcr_raw(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th, std::vector<Bytes> tiles) {
  IfdBuilder ifd;
  ifd.set(256, longs({w})).set(257, longs({h})).set(258, shorts({14, 14, 14})).set(259, shorts({7}));
  ifd.set(262, shorts({6})).set(277, shorts({3})).set(284, shorts({1}));
  ifd.set(271, ascii("SONY")).set(272, ascii("ILCE-7RM4")).set(28688, shorts({8000, 10400, 12900, 14100}));
  ifd.image_data = tovira_tiff::writer::ImageData{tovira_tiff::writer::ImageData::Tiles{tw, th, std::move(tiles)}};
  return ifd;
}

tovira_raw::RawResult<tovira_raw::RawImage> decode_ycbcr_file(const Bytes& f, bool metadata_only = false) {
  return tovira_raw::decode_raw(f, metadata_only, RawDecodeLimits{});
}

TEST(ArwYCbCr, DecodesTilesIntoRgb) {
  // Grey everywhere but a chroma ramp: Cb and Cr change per chroma sample.
  const YccPlanes p{[](std::uint32_t x, std::uint32_t y) { return std::uint16_t(8000 + 10 * x + 100 * y); },
                 [](std::uint32_t x, std::uint32_t y) { return std::uint16_t(16384 + 40 * (x / 2) - 30 * y); },
                 [](std::uint32_t x, std::uint32_t y) { return std::uint16_t(16384 - 20 * (x / 2) + 50 * y); }};
  for (std::uint32_t v : {1u, 2u}) {
    SCOPED_TRACE(v);
    // 24 x 8 pixels in two 16 x 8 tiles: the right tile's last 8 columns lie outside.
    const Bytes file = write({ycbcr_raw(24, 8, 16, 8, {ycbcr_tile(p, 0, 0, 16, 8, v), ycbcr_tile(p, 16, 0, 16, 8, v)})});
    const auto img = decode_ycbcr_file(file);
    ASSERT_TRUE(img) << img.error().fmt();
    EXPECT_EQ(img->samples_per_pixel, 3u);
    EXPECT_FALSE(img->cfa);
    EXPECT_EQ(img->bits_per_sample, 14u);
    EXPECT_EQ(img->white, std::vector<float>{16895.0f});
    EXPECT_EQ(img->black, CellLevels::uniform(1024.0f));
    EXPECT_EQ(img->as_shot_wb, (AsShotWb{1.0f, 1.0f, 1.0f}));
    EXPECT_FALSE(img->color.wb_presets);
    const auto& s = *img->samples.u16();
    ASSERT_EQ(s.size(), 24u * 8 * 3);
    for (std::uint32_t y = 0; y < 8; ++y)
      for (std::uint32_t x = 0; x < 24; ++x) {
        // The chroma of the block the pixel belongs to, rows 2i and 2i + 1 sharing it when v = 2.
        const std::uint32_t cy = y / v * v, cx = x / 2 * 2;
        const double yy = p.y(x, y), cb = p.cb(cx, cy) - 16384.0, cr = p.cr(cx, cy) - 16384.0;
        const double red = yy + (2 - 2 * 0.299) * cr, blue = yy + (2 - 2 * 0.114) * cb;
        const double green = (yy - 0.299 * red - 0.114 * blue) / 0.587;
        const std::size_t at = (std::size_t{y} * 24 + x) * 3;
        ASSERT_EQ(s[at], std::lround(red)) << x << "," << y;
        ASSERT_EQ(s[at + 1], std::lround(green)) << x << "," << y;
        ASSERT_EQ(s[at + 2], std::lround(blue)) << x << "," << y;
      }
    const auto meta = decode_ycbcr_file(file, true);
    ASSERT_TRUE(meta) << meta.error().fmt();
    EXPECT_TRUE(meta->samples.u16()->empty());
    EXPECT_EQ(meta->black, img->black);
    EXPECT_EQ(meta->white, img->white);
    EXPECT_EQ(meta->crop, img->crop);
  }
}

TEST(ArwYCbCr, NeutralDefaultsClampingAndBlackTag) {
  // y = 16383 at zero chroma is grey 16383; a large Cr drives red above 65535 and blue ... and a
  // large negative Cr drives red below 0.
  const YccPlanes p{[](std::uint32_t, std::uint32_t) { return std::uint16_t(16383); },
                 [](std::uint32_t, std::uint32_t) { return std::uint16_t(16384); },
                 [](std::uint32_t x, std::uint32_t) { return std::uint16_t(x < 4 ? 16384 : x < 8 ? 65535 : 0); }};
  auto ifd = ycbcr_raw(16, 2, 16, 2, {ycbcr_tile(p, 0, 0, 16, 2, 1)});
  ifd.set(0x7310, shorts({100, 200, 300, 400}));
  const auto img = decode_ycbcr_file(write({ifd}));
  ASSERT_TRUE(img) << img.error().fmt();
  const auto& s = *img->samples.u16();
  EXPECT_EQ((U16s{s[0], s[1], s[2]}), (U16s{16383, 16383, 16383}));
  EXPECT_EQ(s[4 * 3], 65535);
  EXPECT_EQ(s[8 * 3], 0);
  EXPECT_EQ(img->black, CellLevels::uniform(250.0f + 512.0f));
}

TEST(ArwYCbCr, HeaderAndTileRefusals) {
  const YccPlanes p{[](std::uint32_t, std::uint32_t) { return std::uint16_t(1000); },
                 [](std::uint32_t, std::uint32_t) { return std::uint16_t(16384); },
                 [](std::uint32_t, std::uint32_t) { return std::uint16_t(16384); }};
  const auto base = [&] { return ycbcr_raw(32, 4, 16, 4, {ycbcr_tile(p, 0, 0, 16, 4, 1), ycbcr_tile(p, 16, 0, 16, 4, 1)}); };
  struct Case {
    IfdBuilder ifd;
    std::string error;
  };
  std::vector<Case> cases;
  auto levels = base();
  levels.set(532, rationals({{0, 1}, {16383, 1}, {16384, 1}, {16385, 1}, {16384, 1}, {16384, 1}}));
  cases.push_back({levels, "unsupported raw variant: Sony YCbCr reference levels"});
  auto five = base();
  five.set(532, rationals({{0, 1}, {16383, 1}, {16384, 1}, {16384, 1}, {16384, 1}}));
  cases.push_back({five, "corrupt raw data: YCbCr reference levels"});
  auto two = base();
  two.set(529, rationals({{299, 1000}, {587, 1000}}));
  cases.push_back({two, "corrupt raw data: YCbCr coefficients"});
  auto wrong = base();
  wrong.set(529, rationals({{3, 10}, {6, 10}, {2, 10}}));
  cases.push_back({wrong, "corrupt raw data: invalid YCbCr coefficients"});
  // A frame of 8 x 4 pixels in a 16 x 4 tile.
  cases.push_back({ycbcr_raw(32, 4, 16, 4, {ycbcr_tile(p, 0, 0, 16, 4, 1), ycbcr_tile(p, 16, 0, 8, 4, 1)}),
                   "corrupt raw data: Sony YCbCr tile dimensions"});
  // The same frame as one strip.
  auto strips = base();
  strips.image_data = tovira_tiff::writer::ImageData{tovira_tiff::writer::ImageData::Strips{4, {ycbcr_tile(p, 0, 0, 32, 4, 1)}}};
  cases.push_back({strips, "unsupported raw variant: Sony linear YCbCr tile layout"});
  for (const Case& c : cases) {
    const auto img = decode_ycbcr_file(write({c.ifd}));
    ASSERT_FALSE(img) << c.error;
    EXPECT_EQ(img.error().fmt(), c.error);
  }
  // Other coefficients that sum to 1 are accepted; the tile error is found only by a full decode.
  auto rec709 = ycbcr_raw(32, 4, 16, 4, {ycbcr_tile(p, 0, 0, 16, 4, 1), ycbcr_tile(p, 16, 0, 8, 4, 1)});
  rec709.set(529, rationals({{2126, 10000}, {7152, 10000}, {722, 10000}}));
  EXPECT_TRUE(decode_ycbcr_file(write({rec709}), true));
  EXPECT_FALSE(decode_ycbcr_file(write({rec709})));
}

}  // namespace
