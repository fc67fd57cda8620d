/*
 * Builds small TIFF, DNG and camera-style files in memory and checks what load_camera_preview and
 * read_raw_geometry return for them. The helpers stack up: flat_jpeg makes a one-colour JPEG,
 * jpeg_ifd wraps it in a directory, mosaic_ifd makes a sensor directory, and dng_with_preview
 * joins the two before rt::write turns them into bytes. Flat colours let a test judge the picture
 * from one pixel, and unequal sides expose a missed quarter turn. The tests share no state.
 */
#include "rawload/preview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "sandrel/color/color.h"
#include "sandrel/raw/tests/dng_fixture.h"
#include "tovira/raw/cfa.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/preview_test_jpeg.h"
#include "tovira/tiff/writer.h"

namespace rawload {
namespace {

namespace rt = raw_test;
using Bytes = std::vector<std::uint8_t>;
using tovira_tiff::TiffValue;
using tovira_tiff::writer::IfdBuilder;

// A flat baseline JPEG of one RGB colour.
Bytes flat_jpeg(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  std::vector<std::uint8_t> samples(std::size_t(w) * h * 3);
  // The step equals the three bytes copied, and the buffer size is a multiple of three, so the
  // last copy ends exactly at its end.
  for (std::size_t i = 0; i < samples.size(); i += 3) std::copy(rgb.begin(), rgb.end(), samples.begin() + i);
  return preview_fixture::encode_test_jpeg_samples(samples, w, h, 3);
}

// The caller must pass the size the JPEG was encoded with, as nothing here compares the two.
IfdBuilder jpeg_ifd(const Bytes& jpeg, std::uint32_t w, std::uint32_t h) {
  IfdBuilder ifd = rt::strip_ifd(w, h, jpeg);
  ifd.set(259, rt::shorts({7})).set(262, rt::shorts({6})).set(277, rt::shorts({3}));
  ifd.set(258, rt::shorts({8, 8, 8}));
  return ifd;
}

IfdBuilder mosaic_ifd(std::uint32_t w, std::uint32_t h) {
  // Two bytes a pixel for 16-bit samples. With both bytes 0x10, a sample reads 0x1010 in either
  // byte order.
  IfdBuilder raw = rt::strip_ifd(w, h, Bytes(std::size_t(w) * h * 2, 0x10));
  raw.set(254, rt::longs({0})).set(262, rt::shorts({32803})).set(258, rt::shorts({16}));
  raw.set(259, rt::shorts({1})).set(277, rt::shorts({1}));
  raw.set(33421, rt::shorts({2, 2})).set(33422, rt::bytes({0, 1, 1, 2}));
  return raw;
}

// A DNG whose first directory is a JPEG preview, the mosaic in a sub-directory.
Bytes dng_with_preview(const Bytes& jpeg, std::uint32_t w, std::uint32_t h,
                       std::uint16_t orientation) {
  IfdBuilder ifd0 = jpeg_ifd(jpeg, w, h);
  // The 1 in tag 254 marks a reduced image, while the mosaic carries 0 for the full one. Tag 50706
  // holds the DNG version and makes the file a DNG.
  ifd0.set(254, rt::longs({1})).set(50706, rt::bytes({1, 4, 0, 0}));
  ifd0.set(271, rt::ascii("Maker")).set(272, rt::ascii("Model 1")).set(274, rt::shorts({orientation}));
  ifd0.sub_ifds.push_back(mosaic_ifd(64, 48));
  return rt::write({ifd0});
}

TEST(LoadCameraPreview, ZeroSideAndFilesWithoutPreview) {
  const Bytes dng = dng_with_preview(flat_jpeg(64, 48, {90, 90, 90}), 64, 48, 1);
  // A side of zero gives no result even though this file does have a preview.
  EXPECT_FALSE(load_camera_preview(dng, 0).has_value());
  EXPECT_FALSE(load_camera_preview(Bytes{0xFF}, 0).has_value());

  // A DNG whose only directory is the mosaic has nothing to show.
  IfdBuilder only_raw = mosaic_ifd(64, 48);
  only_raw.set(50706, rt::bytes({1, 4, 0, 0})).set(271, rt::ascii("Maker"));
  EXPECT_FALSE(load_camera_preview(rt::write({only_raw}), 1000).has_value());
  EXPECT_FALSE(load_camera_preview(Bytes(100, 0), 1000).has_value());
}

TEST(LoadCameraPreview, FitsTheJpegIntoTheBoxAndTurnsItUpright) {
  const Bytes dng = dng_with_preview(flat_jpeg(640, 480, {200, 120, 40}), 640, 480, 6);
  const auto got = load_camera_preview(dng, 320);
  ASSERT_TRUE(got.has_value());
  // Stored 320 x 240, EXIF orientation 6 from the file: a quarter turn.
  EXPECT_EQ(got->width, 240u);
  EXPECT_EQ(got->height, 320u);
  ASSERT_EQ(got->pixels.size(), 4u * 240 * 320);
  // The tolerance of 3 leaves room for JPEG loss. Alpha does not come from the JPEG and must be
  // exact.
  EXPECT_NEAR(got->pixels[0], 200, 3);
  EXPECT_NEAR(got->pixels[1], 120, 3);
  EXPECT_NEAR(got->pixels[2], 40, 3);
  EXPECT_EQ(got->pixels[3], 255);

  // A box larger than the preview leaves it at its own size.
  const auto whole = load_camera_preview(dng, 5000);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->width, 480u);
  EXPECT_EQ(whole->height, 640u);
}

// Takes linear light to the sRGB curve. The clamp is needed because a matrix between colour spaces
// can give values below 0 or above 1, which a pixel byte cannot show.
double srgb_encode(double l) {
  l = std::clamp(l, 0.0, 1.0);
  return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}

TEST(LoadCameraPreview, AdobeRgbPreviewComesBackInSrgbWithinTheBox) {
  const std::array<std::uint8_t, 3> adobe{120, 180, 60};
  const Bytes jpeg = flat_jpeg(6000, 4000, adobe);
  IfdBuilder ifd0 = jpeg_ifd(jpeg, 6000, 4000);
  ifd0.set(271, rt::ascii("OLYMPUS IMAGING CORP.")).set(272, rt::ascii("E-M1"));
  IfdBuilder exif;
  // 65535 only says that the colour space is uncalibrated. The index R03 in the nested
  // interoperability directory is what names Adobe RGB.
  exif.set(40961, rt::shorts({65535}));
  IfdBuilder interop;
  interop.set(1, rt::ascii("R03"));
  exif.children[40965] = interop;
  ifd0.children[34665] = exif;
  const Bytes file = rt::write({ifd0});

  const auto got = load_camera_preview(file, 1500);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->width, 1500u);
  EXPECT_EQ(got->height, 1000u);
  // The Adobe RGB colour re-expressed in sRGB (the greens of Adobe RGB reach further).
  const sandrel_color::Mat3 m = sandrel_color::rgb_to_rgb(sandrel_color::RgbSpace::ADOBE_RGB,
                                                          sandrel_color::RgbSpace::SRGB);
  double lin[3];
  for (int c = 0; c < 3; ++c) lin[c] = std::pow(adobe[c] / 255.0, 563.0 / 256.0);
  // The middle of the 1500 x 1000 result: row 500, column 750, four bytes a pixel.
  const std::uint8_t* px = got->pixels.data() + 4 * (500 * 1500 + 750);
  for (int c = 0; c < 3; ++c) {
    const double l = m.at(c, 0) * lin[0] + m.at(c, 1) * lin[1] + m.at(c, 2) * lin[2];
    EXPECT_NEAR(px[c], 255.0 * srgb_encode(l), 3.0) << c;
  }
  // Fails if the stored bytes come back unconverted: red should move from 120 to about 80.
  EXPECT_GT(std::abs(int(px[0]) - int(adobe[0])), 10);
}

TEST(LoadCameraPreview, PlainTiffTakenForARawStandsInWithItsOwnPixels) {
  // A grey 8-bit TIFF carrying a Leaf block tag: detected as a raw of no known maker, yet a
  // plain picture.
  IfdBuilder ifd0;
  ifd0.set(256, rt::longs({300})).set(257, rt::longs({200}));
  // Strips of 20 rows: a single strip would be cut up by the TIFF reader.
  ifd0.image_data = tovira_tiff::writer::ImageData{
      tovira_tiff::writer::ImageData::Strips{20, std::vector<Bytes>(10, Bytes(300 * 20, 128))}};
  ifd0.set(259, rt::shorts({1})).set(262, rt::shorts({1})).set(258, rt::shorts({8}));
  ifd0.set(277, rt::shorts({1})).set(274, rt::shorts({6})).set(34310, rt::undefined({1, 2, 3, 4}));
  const Bytes tiff = rt::write({ifd0});
  const auto got = load_camera_preview(tiff, 100);
  ASSERT_TRUE(got.has_value());
  // The stored 300 x 200 shrinks by 100 / 300 to 100 x 66.67, and the quarter turn puts the
  // rounded 67 across.
  EXPECT_EQ(got->width, 67u);
  EXPECT_EQ(got->height, 100u);
  EXPECT_NEAR(got->pixels[0], 128, 2);
}

TEST(ReadRawGeometry, SizesAndBinning) {
  using sandrel_raw_test::DngFixture;
  const auto fixture = [](std::uint32_t w, std::uint32_t h) {
    DngFixture f;
    f.width = w;
    f.height = h;
    f.samples.assign(std::size_t{w} * h, 500);
    return f;
  };
  DngFixture bayer = fixture(64, 48);
  bayer.crop_origin = {4, 2};
  bayer.crop_size = {50, 40};
  const auto b = read_raw_geometry(bayer.write());
  ASSERT_TRUE(b.has_value());
  // The result carries both the full 64 x 48 and the cropped 50 x 40. The crop origin leaves no
  // trace in it.
  EXPECT_EQ(*b, (RawDims{true, 2, 64, 48, 50, 40}));

  DngFixture xtrans = fixture(72, 48);
  xtrans.pattern = tovira_raw::CfaPattern::standard_xtrans().colors;
  // The pattern repeats every 6 pixels yet bins by 3, so the factor is not simply the pattern
  // width.
  xtrans.pattern_width = xtrans.pattern_height = 6;
  const auto x = read_raw_geometry(xtrans.write());
  ASSERT_TRUE(x.has_value());
  EXPECT_TRUE(x->binnable);
  EXPECT_EQ(x->bin_factor, 3u);

  // Pixels twice as high as wide: the height doubles and nothing bins.
  DngFixture tall = fixture(4000, 3000);
  tall.extra.emplace(50718, rt::rationals({{1, 1}, {2, 1}}));
  const auto t = read_raw_geometry(tall.write());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->width, 4000u);
  EXPECT_EQ(t->height, 6000u);
  EXPECT_FALSE(t->binnable);

  EXPECT_FALSE(read_raw_geometry(Bytes{0xFF, 0xD8, 0xFF}).has_value());
  EXPECT_FALSE(read_raw_geometry(Bytes(64, 0)).has_value());
}

}  // namespace
}  // namespace rawload
