/*
 * Checks the reading of semantic mattes from DNG files: which names map to which class, which
 * planes are kept, and how a plane is cut to the crop and turned upright. The helpers write a file
 * in memory with the mattes as sub-directories of a tiny first image. The raw header is filled in
 * by hand and passed beside the file, so crop, orientation and format can change without writing
 * another one.
 */
#include "rawload/camera_preview/mattes.h"

#include <gtest/gtest.h>

#include "tovira/raw/tests/dng_writer.h"

namespace rawload::camera_preview {
namespace {

namespace rt = raw_test;
namespace masks = sandrel_pipeline::masks;

const std::string kPrefix(kMatteNamePrefix);

// One byte per pixel, so data must hold w * h bytes in row order.
rt::IfdBuilder matte_ifd(const std::string& name, std::uint32_t w, std::uint32_t h, rt::Bytes data) {
  rt::IfdBuilder m = rt::strip_ifd(w, h, std::move(data));
  m.set(262, rt::shorts({52527})).set(258, rt::shorts({8})).set(52526, rt::ascii(name));
  return m;
}

rt::Bytes file_with(std::vector<rt::IfdBuilder> mattes) {
  rt::IfdBuilder ifd0 = rt::strip_ifd(2, 2, rt::Bytes(4, 1));
  ifd0.set(50706, rt::bytes({1, 6, 0, 0}));
  // The order of the vector becomes the order in the file, which the tests rely on when they index
  // the planes.
  ifd0.sub_ifds = std::move(mattes);
  return rt::write({ifd0});
}

// The crop equals the active area by default, so a matte passes through uncut unless a test
// narrows it. Orientation 0 leaves it unturned.
sandrel_raw::RawHeader header(std::uint8_t orientation = 0, sandrel_raw::RawFormat format = sandrel_raw::RawFormat::Dng) {
  sandrel_raw::RawHeader h;
  h.format = format;
  h.orientation = orientation;
  h.active_area = {0, 0, 40, 20};
  h.crop = {0, 0, 40, 20};
  return h;
}

TEST(SemanticMattes, NamesAndKinds) {
  struct Case {
    std::string name;
    std::optional<std::uint8_t> class_id;
  };
  // The prefix is required and the text after the last colon decides, so the year part may be
  // missing. The match is case-sensitive, and a trailing colon leaves an empty kind that matches
  // nothing.
  const std::vector<Case> cases = {
      {kPrefix + "2020:aux:semanticskymatte", masks::kSky},
      {kPrefix + "2018:aux:portraiteffectsmatte", masks::kPerson},
      {kPrefix + "2019:aux:semanticskinmatte", masks::kSkin},
      {kPrefix + "2019:aux:semantichairmatte", masks::kHair},
      {kPrefix + "2019:aux:semanticteethmatte", masks::kTeeth},
      {kPrefix + "2020:aux:semanticglassesmatte", masks::kGlasses},
      {kPrefix + "semanticskymatte", masks::kSky},
      {kPrefix + "2020:aux:semanticskymatte:", std::nullopt},
      {kPrefix + "2020:aux:SemanticSkyMatte", std::nullopt},
      {"urn:com:other:photo:2020:aux:semanticskymatte", std::nullopt},
      {"semanticskymatte", std::nullopt},
      {kPrefix + "2020:aux:depthmatte", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(matte_class(c.name), c.class_id) << c.name;
}

TEST(SemanticMattes, PlanesKeptAndDropped) {
  const rt::Bytes faint(200, 127);  // below half everywhere
  rt::Bytes strong(200, 0);
  // A single pixel at 128 is enough to keep a matte whose other pixels are zero, while 127
  // throughout is not.
  strong[7] = 128;
  const rt::Bytes zeros(200, 0);
  const std::string sky = kPrefix + "2020:aux:semanticskymatte";
  const std::string skin = kPrefix + "2019:aux:semanticskinmatte";

  // A file whose mattes are all dropped gives no result at all, not an empty list; neither does a
  // file without mattes or one that cannot be parsed.
  EXPECT_FALSE(read_semantic_mattes(file_with({matte_ifd(skin, 20, 10, faint)}), header()));
  EXPECT_FALSE(read_semantic_mattes(file_with({}), header()));
  EXPECT_FALSE(read_semantic_mattes(rt::Bytes{1, 2, 3}, header()));
  // Not a DNG: the images are never looked at.
  EXPECT_FALSE(read_semantic_mattes(file_with({matte_ifd(sky, 20, 10, zeros)}),
                                    header(0, sandrel_raw::RawFormat::Cr2)));

  // A blank sky matte survives where a faint skin matte does not, so the strength rule does not
  // apply to the sky.
  const auto only_sky = read_semantic_mattes(file_with({matte_ifd(sky, 20, 10, zeros)}), header());
  ASSERT_TRUE(only_sky);
  ASSERT_EQ(only_sky->planes.size(), 1u);
  EXPECT_EQ(only_sky->planes[0].class_id, masks::kSky);
  EXPECT_EQ(only_sky->planes[0].plane.width, 20u);
  EXPECT_EQ(only_sky->planes[0].plane.height, 10u);

  // File order, a kind may repeat, the faint one dropped, unknown names skipped.
  const auto several = read_semantic_mattes(
      file_with({matte_ifd(skin, 20, 10, strong), matte_ifd(kPrefix + "2020:aux:other", 20, 10, strong),
                 matte_ifd(skin, 20, 10, faint), matte_ifd(sky, 20, 10, zeros), matte_ifd(skin, 20, 10, strong)}),
      header());
  ASSERT_TRUE(several);
  // Five go in: the unknown name and the faint skin matte fall out, and the two strong skin mattes
  // stay separate planes on either side of the sky.
  ASSERT_EQ(several->planes.size(), 3u);
  EXPECT_EQ(several->planes[0].class_id, masks::kSkin);
  EXPECT_EQ(several->planes[1].class_id, masks::kSky);
  EXPECT_EQ(several->planes[2].class_id, masks::kSkin);
  EXPECT_EQ(several->planes[0].plane.data[7], 128);
}

TEST(SemanticMattes, TurnedUprightOverTheCrop) {
  // A 4 x 2 matte over a 40 x 20 active area, cropped to its right half.
  const std::string sky = kPrefix + "2020:aux:semanticskymatte";
  const rt::IfdBuilder matte = matte_ifd(sky, 4, 2, {0, 51, 102, 153, 204, 255, 10, 20});
  sandrel_raw::RawHeader h = header();
  // One matte pixel stands for 10 x 10 sensor pixels, so a crop from x = 20 keeps columns 2 and 3
  // of both rows.
  h.crop = {20, 0, 20, 20};
  const auto plain = read_semantic_mattes(file_with({matte}), h);
  ASSERT_TRUE(plain);
  const auto& p = plain->planes[0].plane;
  EXPECT_EQ(p.width, 2u);
  EXPECT_EQ(p.height, 2u);
  EXPECT_EQ(p.data, (std::vector<std::uint8_t>{102, 153, 10, 20}));

  struct Case {
    std::uint8_t code;
    std::uint64_t width, height;
    std::vector<std::uint8_t> data;
  };
  // The codes are the EXIF orientation values less one. The turns apply to the cropped block 102,
  // 153 over 10, 20: clockwise, its left column read from the bottom up becomes the top row 10,
  // 102.
  const std::vector<Case> cases = {
      {1, 2, 2, {153, 102, 20, 10}},  // mirrored
      {2, 2, 2, {20, 10, 153, 102}},  // half turn
      {5, 2, 2, {10, 102, 20, 153}},  // quarter turn clockwise
      {7, 2, 2, {153, 20, 102, 10}},  // quarter turn anticlockwise
  };
  for (const Case& c : cases) {
    h.orientation = c.code;
    const auto turned = read_semantic_mattes(file_with({matte}), h);
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->planes[0].plane.data, c.data) << int(c.code);
  }
  // A wide crop comes out tall under a quarter turn.
  h = header(5);
  // The fresh header also restores the full crop, so the whole 4 x 2 matte is turned and comes out
  // 2 wide and 4 high.
  const auto tall = read_semantic_mattes(file_with({matte}), h);
  ASSERT_TRUE(tall);
  EXPECT_EQ(tall->planes[0].plane.width, 2u);
  EXPECT_EQ(tall->planes[0].plane.height, 4u);
}

}  // namespace
}  // namespace rawload::camera_preview
