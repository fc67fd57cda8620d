/*
 * Tests the decoder for lossless JPEG with subsampled chroma against streams from the fixture
 * encoder. Random planes go through encode_planes and back under both prediction schemes, while
 * encode_diffs writes chosen differences so that single predictions can be worked out by hand. The
 * last test pairs malformed frames with their exact errors and pins the sample budget.
 */
#include "tovira/raw/ljpeg_subsampled.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tovira/raw/huffman.h"
#include "tovira/raw/tests/subsampled_test_encoder.h"

namespace {

using subsampled_fixture::Bytes;
using subsampled_fixture::Frame;
using subsampled_fixture::U16s;
using tovira_raw::RawError;
namespace ljpeg = tovira_raw::ljpeg;

// Makes 15-bit samples that mostly drift by up to 30 and jump about once in seven, so small and
// large differences both occur. The low bits are cleared because the point transform drops them:
// with a shift of 2, 9,003 would come back as 9,000. The fixed seed makes runs repeatable.
U16s random_plane(std::size_t n, unsigned seed, unsigned point_transform) {
  std::mt19937 rng(seed);
  U16s out(n);
  std::uint32_t value = 9000;
  for (auto& s : out) {
    // Adding 32,768 before subtracting 30 keeps the unsigned sum from wrapping below zero; the
    // remainder then takes it out again.
    value = (rng() % 7 == 0) ? rng() % 32768 : (value + rng() % 61 + 32768 - 30) % 32768;
    s = std::uint16_t((value >> point_transform) << point_transform);
  }
  return out;
}

TEST(LjpegSubsampled, RoundTripsBothLayoutsAndPredictions) {
  struct Case {
    std::uint32_t width, height, v;
    std::uint8_t point_transform;
  };
  // The 6 x 3 case shows that an odd height is fine while V is 1.
  for (const Case c : {Case{6, 3, 1, 0}, Case{8, 6, 2, 0}, Case{4, 4, 2, 2}, Case{2, 1, 1, 0}}) {
    for (const bool canon : {true, false}) {
      Frame f{.width = c.width, .height = c.height, .v = c.v, .point_transform = c.point_transform};
      const std::size_t chroma = std::size_t(c.width / 2) * (c.height / c.v);
      const U16s luma = random_plane(std::size_t(c.width) * c.height, 1, c.point_transform);
      const U16s cb = random_plane(chroma, 2, c.point_transform);
      const U16s cr = random_plane(chroma, 3, c.point_transform);
      // The stream does not name its prediction scheme, so the decoder must be given the same
      // canon flag as the encoder.
      const Bytes stream = subsampled_fixture::encode_planes(f, luma, cb, cr, canon);

      auto info = ljpeg::subsampled_frame_info(stream);
      ASSERT_TRUE(info.has_value()) << info.error().fmt();
      EXPECT_EQ(info->width, c.width);
      EXPECT_EQ(info->height, c.height);
      EXPECT_EQ(info->v, c.v);
      auto image = ljpeg::decode_subsampled(stream, 1 << 20, canon);
      ASSERT_TRUE(image.has_value()) << image.error().fmt();
      EXPECT_EQ(image->v, c.v);
      EXPECT_EQ(image->luma, luma) << c.width << "x" << c.height << " canon " << canon;
      EXPECT_EQ(image->first_chroma, cb);
      EXPECT_EQ(image->second_chroma, cr);
    }
  }
}

TEST(LjpegSubsampled, CanonPredictionChainsThroughMcusAndStartsRowsFromTheRowAbove) {
  // 4 x 2, V = 1: two MCUs per row of Y Y Cb Cr; 15 bits, so the first prediction is 16384.
  const Frame f{.width = 4, .height = 2, .v = 1};
  const Bytes stream = subsampled_fixture::encode_diffs(
      f, {1, 2, 3, -1, /**/ 1, 1, 1, 1, /**/ 10, 0, -3, 0, /**/ 5, 0, 0, 0});
  auto image = ljpeg::decode_subsampled(stream, 1 << 20, true);
  ASSERT_TRUE(image.has_value()) << image.error().fmt();
  // Within a row the chain crosses MCUs: 16384 + 1, + 2, + 1, + 1 gives 16389. The second row
  // starts at 16385 + 10 = 16395, from the first luma above and not from the 16389 decoded last.
  EXPECT_EQ(image->luma, (U16s{16385, 16387, 16388, 16389, 16395, 16395, 16400, 16400}));
  // Chroma follows the same rule: the second row starts at 16387 - 3 = 16384.
  EXPECT_EQ(image->first_chroma, (U16s{16387, 16388, 16384, 16384}));
  EXPECT_EQ(image->second_chroma, (U16s{16383, 16384, 16383, 16383}));
}

TEST(LjpegSubsampled, PlanePredictionTakesColumnZeroFromTheMcuAbove) {
  // 2 x 4, V = 2: one MCU per row of Y Y / Y Y Cb Cr. Plane row 2 starts from row 0, row 3
  // from row 2.
  const Frame f{.width = 2, .height = 4, .v = 2};
  const Bytes stream = subsampled_fixture::encode_diffs(
      f, {1, 1, 2, 1, 0, 0, /**/ 4, 0, 1, 0, 7, -7});
  auto image = ljpeg::decode_subsampled(stream, 1 << 20, false);
  ASSERT_TRUE(image.has_value()) << image.error().fmt();
  // Row 2 starts at 16385 + 4 = 16389. Predicting from row 1, directly above, would give 16387 + 4
  // = 16391.
  EXPECT_EQ(image->luma, (U16s{16385, 16386, 16387, 16388, 16389, 16389, 16390, 16390}));
  EXPECT_EQ(image->first_chroma, (U16s{16384, 16391}));
  EXPECT_EQ(image->second_chroma, (U16s{16384, 16377}));
}

TEST(LjpegSubsampled, RefusesBadLayoutsSizesAndData) {
  const auto plain = [](Frame f) {
    // Counts luma plus both chroma planes: two planes of width / 2 come to one full width per
    // chroma row.
    const std::size_t n = std::size_t(f.width) * f.height + f.width * (f.height / f.v);
    return subsampled_fixture::encode_diffs(f, std::vector<std::int32_t>(n, 1));
  };
  Bytes bad_category = plain(Frame{.width = 2, .height = 1, .v = 1});
  {
    // Symbol 16 of the table becomes 17, and the first difference is -32768.
    bad_category = subsampled_fixture::encode_diffs(Frame{.width = 2, .height = 1, .v = 1},
                                                    {-32768, 0, 0, 0});
    const Bytes symbols = ljpeg_fixture::kSymbols;
    auto at = std::search(bad_category.begin(), bad_category.end(), symbols.begin(), symbols.end());
    // Stops the test if the table is not found, since the write below would then go past the end
    // of the stream.
    ASSERT_NE(at, bad_category.end());
    // The coded bits stay as they are and just the meaning of their code changes, to a category
    // above the largest valid one, 16.
    at[16] = 17;
  }
  struct Case {
    const char* name;
    Bytes stream;
    std::uint64_t budget;
    RawError error;
  };
  const RawError layout = RawError::unsupported("lossless JPEG subsampling layout");
  const RawError predictor = RawError::unsupported("lossless JPEG subsampled predictor / restarts");
  const RawError dims = ljpeg::corrupt("subsampled frame dimensions do not match MCU size");
  // Keep the order: entries 4 and 6 are used again by index after the loop. The two entropy cases
  // both supply a single difference; the larger frame is refused as too short for its size, the
  // smaller one runs out of data.
  const Case cases[] = {
      {"luma 1x2", plain(Frame{.width = 2, .height = 2, .v = 2, .luma_sampling = 0x12}), 1 << 20, layout},
      {"chroma 2x1", plain(Frame{.width = 2, .height = 1, .v = 1, .chroma_sampling = 0x21}), 1 << 20, layout},
      {"predictor 6", plain(Frame{.width = 2, .height = 1, .v = 1, .predictor = 6}), 1 << 20, predictor},
      {"restarts", plain(Frame{.width = 2, .height = 1, .v = 1, .restart = 1}), 1 << 20, predictor},
      {"odd height V 2", plain(Frame{.width = 6, .height = 3, .v = 2}), 1 << 20, dims},
      {"odd width", plain(Frame{.width = 5, .height = 1, .v = 1}), 1 << 20, dims},
      {"over budget", plain(Frame{.width = 6, .height = 3, .v = 1}), 35,
       RawError::limit("lossless JPEG frame larger than expected")},
      {"short entropy", subsampled_fixture::encode_diffs(Frame{.width = 100, .height = 100, .v = 1}, {1}),
       1 << 20, ljpeg::corrupt("entropy data too short for frame")},
      {"exhausted", subsampled_fixture::encode_diffs(Frame{.width = 2, .height = 100, .v = 1}, {1}),
       1 << 20, ljpeg::corrupt("entropy data exhausted")},
      {"category 17", bad_category, 1 << 20, ljpeg::corrupt("invalid difference category")},
  };
  for (const Case& c : cases) {
    auto r = ljpeg::decode_subsampled(c.stream, c.budget, true);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().fmt();
  }
  // The frame functions share the layout checks.
  auto info = ljpeg::subsampled_frame_info(cases[4].stream);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), dims);
  // The budget counts samples of all three planes: 18 luma + 9 + 9 chroma = 36. So 36 is enough
  // where 35 was refused.
  EXPECT_TRUE(ljpeg::decode_subsampled(cases[6].stream, 36, false).has_value());
}

}  // namespace
