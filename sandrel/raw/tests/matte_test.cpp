#include "sandrel/raw/matte.h"

#include <gtest/gtest.h>

namespace sandrel_raw {
namespace {

using tovira_raw::tiffraw::SemanticMask;

// Cell (i, r) holds the byte (i + 3 r) mod 256 scaled to 16 bits, so a mask byte read at a cell
// centre gives that byte back exactly and one read anywhere else does not.
SemanticMask ramp(std::uint64_t w, std::uint64_t h) {
  SemanticMask m;
  m.name = "urn:com:apple:photo:2020:aux:semanticskymatte";
  m.width = w;
  m.height = h;
  m.samples.resize(w * h);
  for (std::uint64_t r = 0; r < h; ++r)
    for (std::uint64_t i = 0; i < w; ++i) m.samples[r * w + i] = static_cast<std::uint16_t>(((i + 3 * r) % 256) * 257);
  return m;
}

std::uint8_t expected_byte(std::uint64_t i, std::uint64_t r) { return static_cast<std::uint8_t>((i + 3 * r) % 256); }

TEST(MatteMask, WholeCropSamplesCellCentres) {
  const SemanticMask m = ramp(512, 384);
  const auto mask = matte_mask(m, RawRect{0, 0, 4096, 3072}, RawRect{0, 0, 4096, 3072});
  ASSERT_TRUE(mask);
  ASSERT_EQ(mask->width, 512u);
  ASSERT_EQ(mask->height, 384u);
  ASSERT_EQ(mask->data.size(), 512u * 384u);
  for (std::uint64_t r = 0; r < 384; r += 37)
    for (std::uint64_t i = 0; i < 512; i += 5) ASSERT_EQ(mask->data[r * 512 + i], expected_byte(i, r)) << i << "," << r;
}

TEST(MatteMask, CropsAndEmptyInputs) {
  const SemanticMask m = ramp(512, 384);
  const RawRect active{8, 8, 4096, 3072};  // only the size counts
  // The right half of the active area: the matte's right half.
  const auto half = matte_mask(m, active, RawRect{2048, 0, 2048, 3072});
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width, 256u);
  EXPECT_EQ(half->height, 384u);
  EXPECT_EQ(half->data[0], expected_byte(256, 0));
  EXPECT_EQ(half->data[383 * 256 + 255], expected_byte(511, 383));
  // A crop that runs past the active area is clamped to it.
  const auto clamped = matte_mask(m, active, RawRect{2048, 1536, 9000, 9000});
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->width, 256u);
  EXPECT_EQ(clamped->height, 192u);

  EXPECT_FALSE(matte_mask(m, active, RawRect{0, 0, 0, 3072}));
  EXPECT_FALSE(matte_mask(m, active, RawRect{0, 3072, 4096, 10}));
  EXPECT_FALSE(matte_mask(SemanticMask{}, active, RawRect{0, 0, 4096, 3072}));
  // Every side at least one cell.
  const auto tiny = matte_mask(m, active, RawRect{0, 0, 1, 1});
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->width, 1u);
  EXPECT_EQ(tiny->height, 1u);
}

TEST(MatteMask, FullMatteAndPlacement) {
  SemanticMask full = ramp(64, 48);
  std::fill(full.samples.begin(), full.samples.end(), std::uint16_t{65535});
  const auto white = matte_mask(full, RawRect{0, 0, 640, 480}, RawRect{0, 0, 640, 480});
  ASSERT_TRUE(white);
  for (const std::uint8_t b : white->data) ASSERT_EQ(b, 255);

  // A 100 x 50 matte placed at (20, 10) in a 1024 x 768 frame over a 4096 x 3072 active area:
  // the mask has the frame's resolution, zero outside the placed grid.
  SemanticMask placed = ramp(100, 50);
  placed.sub_area = std::array<std::uint32_t, 4>{10, 20, 1024, 768};
  const auto mask = matte_mask(placed, RawRect{0, 0, 4096, 3072}, RawRect{0, 0, 4096, 3072});
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->width, 1024u);
  EXPECT_EQ(mask->height, 768u);
  EXPECT_EQ(mask->data[10 * 1024 + 20], expected_byte(0, 0));
  EXPECT_EQ(mask->data[59 * 1024 + 119], expected_byte(99, 49));
  EXPECT_EQ(mask->data[5 * 1024 + 5], 0);
  EXPECT_EQ(mask->data[600 * 1024 + 900], 0);

  // Too many cells: none.
  SemanticMask one = ramp(1, 1);
  one.sub_area = std::array<std::uint32_t, 4>{0, 0, 8192, 8192};
  EXPECT_FALSE(matte_mask(one, RawRect{0, 0, 8192, 8192}, RawRect{0, 0, 8192, 8192}));
  one.sub_area = std::array<std::uint32_t, 4>{0, 0, 8192, 4096};
  const auto largest = matte_mask(one, RawRect{0, 0, 8192, 4096}, RawRect{0, 0, 8192, 4096});
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->data.size(), kMatteMaxCells);
}

}  // namespace
}  // namespace sandrel_raw
