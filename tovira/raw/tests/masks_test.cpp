/*
 * Builds small TIFF files in memory, reads their semantic masks back with `list_images`, and
 * samples hand-made masks with `FloatGrid::sample_bilinear`. The first test fixes which
 * directories count as masks and how their samples become 16-bit values; the second fixes the
 * coordinate convention.
 */
#include "tovira/raw/masks.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

#include "tovira/raw/tests/dng_writer.h"

namespace {

namespace rt = raw_test;
using tovira_raw::FloatGrid;
using tovira_raw::tiffraw::list_images;
using tovira_raw::tiffraw::SemanticMask;

// The tags set here replace whatever `strip_ifd` chose, so a caller can override them again, as
// the float mask does.
rt::IfdBuilder mask_ifd(std::uint32_t w, std::uint32_t h, rt::Bytes data, std::uint16_t bits) {
  rt::IfdBuilder m = rt::strip_ifd(w, h, std::move(data));
  m.set(262, rt::shorts({52527})).set(258, rt::shorts({bits})).set(52526, rt::ascii("Sky"));
  return m;
}

TEST(SemanticMasks, ListAndRescale) {
  rt::IfdBuilder ifd0 = rt::strip_ifd(2, 2, rt::Bytes(4, 1));
  ifd0.set(50706, rt::bytes({1, 6, 0, 0}));
  // 8-bit samples widen by 257, so 255 becomes 65535, 128 becomes 32896 and 1 becomes 257.
  rt::IfdBuilder eight = mask_ifd(4, 1, {255, 128, 0, 1}, 8);
  eight.set(52528, rt::ascii("7")).set(52536, rt::longs({10, 20, 4000, 3000}));
  const float f[] = {1.5f, -0.2f, NAN, 0.5f};
  rt::Bytes fb(16);
  std::memcpy(fb.data(), f, 16);
  rt::IfdBuilder floats = mask_ifd(2, 2, fb, 32);
  // Tag 254 alone still marks this as a mask, although 262 no longer does. Float samples clamp to
  // 0..1 and NaN becomes 0; 0.5 rounds up to 32768.
  floats.set(339, rt::shorts({3})).set(262, rt::shorts({32803})).set(254, rt::longs({65540}));
  floats.set(52536, rt::longs({10, 20, 1, 3000}));  // 20 + 2 exceeds 1: no sub-area
  rt::IfdBuilder nameless = mask_ifd(1, 1, {9}, 8);
  nameless.entries.erase(52526);
  rt::IfdBuilder two = mask_ifd(1, 1, {9, 9}, 8);
  two.set(277, rt::shorts({2}));
  ifd0.sub_ifds = {eight, floats, nameless, two};
  const auto masks = list_images(rt::write({ifd0}));
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks[0].name, "Sky");
  EXPECT_EQ(masks[0].samples, (std::vector<std::uint16_t>{65535, 32896, 0, 257}));
  EXPECT_EQ(masks[0].instance_id, "7");
  EXPECT_EQ(masks[0].sub_area, (std::array<std::uint32_t, 4>{10, 20, 4000, 3000}));
  EXPECT_EQ(masks[1].samples, (std::vector<std::uint16_t>{65535, 0, 0, 32768}));
  EXPECT_FALSE(masks[1].sub_area);
  EXPECT_FALSE(masks[1].instance_id);
  EXPECT_TRUE(list_images(rt::Bytes{1, 2, 3}).empty());
}

TEST(SemanticMasks, BilinearSampling) {
  SemanticMask m;
  m.width = 2;
  m.height = 2;
  m.samples = {0, 65535, 0, 65535};
  // Pixel centres lie at half integers: x = 1.0 is midway between 0.5 and 1.5. The edge 2.0 still
  // counts as inside.
  EXPECT_FLOAT_EQ(FloatGrid::sample_bilinear(m, 1.0, 0.7), 0.5f);
  EXPECT_FLOAT_EQ(FloatGrid::sample_bilinear(m, 1.5, 1.2), 1.0f);
  EXPECT_FLOAT_EQ(FloatGrid::sample_bilinear(m, 2.0, 1.0), 1.0f);
  EXPECT_EQ(FloatGrid::sample_bilinear(m, 2.001, 1.0), 0.0f);
  EXPECT_EQ(FloatGrid::sample_bilinear(m, -0.1, 1.0), 0.0f);
  SemanticMask placed = m;
  // The area starts with top, then left, hence x - 20 and y - 10 below.
  placed.sub_area = std::array<std::uint32_t, 4>{10, 20, 100, 100};
  for (double x : {20.3, 21.0, 21.7})
    for (double y : {10.2, 11.5})
      EXPECT_FLOAT_EQ(FloatGrid::sample_bilinear(placed, x, y), FloatGrid::sample_bilinear(m, x - 20, y - 10));
  EXPECT_EQ(FloatGrid::sample_bilinear(SemanticMask{}, 0, 0), 0.0f);
}

}  // namespace
