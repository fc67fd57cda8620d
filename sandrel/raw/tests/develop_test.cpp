#include "sandrel/raw/develop.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "base/large_blocks.h"

#include "sandrel/raw/open.h"
#include "sandrel/raw/proxy.h"
#include "sandrel/raw/tests/dng_fixture.h"
#include "sandrel/raw/tests/mosaic_fixture.h"

namespace {

using sandrel_raw::OpenedRaw;
using sandrel_raw_test::mosaic;
using tovira_develop::sensor::DemosaicMethod;

OpenedRaw develop_bayer() {
  OpenedRaw raw = mosaic(24, 20, "RGGB", [](std::uint64_t x, std::uint64_t y) {
    return static_cast<std::uint16_t>(x == 8 && y == 8 ? 4095 : 500 + 40 * x + 25 * y);
  });
  raw.black = tovira_raw::CellLevels::uniform(64.0f);
  raw.white = {4095.0f};
  raw.active_area = {2, 2, 20, 16};
  raw.crop = {1, 1, 16, 12};
  return raw;
}

TEST(DevelopFull, LendsTheSamplesAndGetsThemBack) {
  OpenedRaw raw = develop_bayer();
  raw.orientation = 5;  // the result stays in stored orientation
  const OpenedRaw before = raw;
  const std::uint16_t* buffer = raw.samples.u16()->data();
  const auto out = sandrel_raw::develop_full(raw, DemosaicMethod::Ahd, {2.0f, 1.0f, 1.5f}, 0.99f);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->image.width, 16u);
  EXPECT_EQ(out->image.height, 12u);
  ASSERT_TRUE(out->clip_mask.has_value());
  EXPECT_EQ((*out->clip_mask)[(8 - 2 - 1) * 16 + (8 - 2 - 1)], 0x01);  // the clipped red
  ASSERT_TRUE(raw.samples.u16());
  EXPECT_EQ(raw.samples.u16()->data(), buffer);
  EXPECT_EQ(raw, before);

  // A layout the pipeline refuses: its error, and the samples are back all the same.
  OpenedRaw bad = develop_bayer();
  bad.active_area = {5, 0, 20, 4};
  const std::uint16_t* bad_buffer = bad.samples.u16()->data();
  const auto e = sandrel_raw::develop_full(bad, DemosaicMethod::Ahd, {1.0f, 1.0f, 1.0f}, 0.99f);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), tovira_raw::RawError::corrupt("active area outside image"));
  EXPECT_EQ(bad.samples.u16()->data(), bad_buffer);
  EXPECT_EQ(bad.samples.size(), 24u * 20u);
}

// Handed over, the samples go with the levels step: the same image and mask as lent (the crop
// road of AHD and the whole-area road of bilinear), the record left without samples and
// otherwise as it was, also when the pipeline refuses the layout.
TEST(DevelopFull, HandedOverSamplesGoAndTheResultStays) {
  for (const auto method : {DemosaicMethod::Ahd, DemosaicMethod::Bilinear}) {
    OpenedRaw lent = develop_bayer();
    const auto kept = sandrel_raw::develop_full(lent, method, {2.0f, 1.0f, 1.5f}, 0.99f);
    OpenedRaw raw = develop_bayer();
    const auto out = sandrel_raw::develop_full(raw, method, {2.0f, 1.0f, 1.5f}, 0.99f,
                                               sandrel_raw::SampleBuffer::HandedOver);
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->image.width, kept->image.width);
    EXPECT_EQ(out->image.height, kept->image.height);
    EXPECT_EQ(out->image.data, kept->image.data);
    EXPECT_EQ(out->clip_mask, kept->clip_mask);
    EXPECT_EQ(raw.samples.size(), 0u);
    raw.samples = lent.samples;
    EXPECT_EQ(raw, lent);
  }
  OpenedRaw bad = develop_bayer();
  bad.active_area = {5, 0, 20, 4};
  const auto e = sandrel_raw::develop_full(bad, DemosaicMethod::Ahd, {1.0f, 1.0f, 1.0f}, 0.99f,
                                           sandrel_raw::SampleBuffer::HandedOver);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), tovira_raw::RawError::corrupt("active area outside image"));
  EXPECT_EQ(bad.samples.size(), 0u);
}

// The image-sized blocks held at once at most over one develop of the record, past those held
// before it; none where the build's allocator leaves them to the system (sanitizer builds).
std::optional<std::size_t> develop_peak(OpenedRaw& raw, sandrel_raw::SampleBuffer samples) {
  const std::size_t before = base::large_block_count().live_bytes;
  {
    const std::vector<char> probe(base::kLargeBlock);
    if (base::large_block_count().live_bytes == before) return std::nullopt;
  }
  base::restart_large_block_peak();
  const auto out = sandrel_raw::develop_full(raw, DemosaicMethod::Ahd, {2.0f, 1.0f, 1.5f}, 0.99f,
                                             samples);
  if (!out) return std::nullopt;
  return base::large_block_count().peak_live_bytes - before;
}

// Handed over, the 16-bit samples are gone before the demosaic's output is made: the most held
// at once falls by their block, exactly.
TEST(DevelopFull, HandedOverSamplesAreNotHeldBesideTheDemosaic) {
  const std::uint64_t side = 2048;  // 16-bit samples of one large block
  const auto record = [&] {
    return mosaic(side, side, "RGGB", [](std::uint64_t x, std::uint64_t y) {
      return static_cast<std::uint16_t>(1000 + 7 * x + 3 * y);
    });
  };
  OpenedRaw lent = record();
  const auto lent_peak = develop_peak(lent, sandrel_raw::SampleBuffer::Lent);
  if (!lent_peak) GTEST_SKIP() << "large blocks come from the system in this build";
  OpenedRaw handed = record();
  const auto handed_peak = develop_peak(handed, sandrel_raw::SampleBuffer::HandedOver);
  ASSERT_TRUE(handed_peak);
  EXPECT_EQ(*lent_peak - *handed_peak, base::kLargeBlock);
}

TEST(DevelopFull, StretchAndLinearData) {
  OpenedRaw raw = develop_bayer();
  raw.pixel_aspect = 1.5f;
  const auto tall = sandrel_raw::develop_full(raw, DemosaicMethod::Bilinear, {1, 1, 1}, 0.99f);
  EXPECT_EQ(tall->image.height, 18u);
  EXPECT_FALSE(tall->clip_mask.has_value());

  // Three samples a pixel without a pattern: copied through, cut to the crop.
  OpenedRaw linear;
  linear.samples.data = std::vector<float>(4 * 3 * 3, 0.25f);
  linear.samples_per_pixel = 3;
  linear.width = 4;
  linear.height = 3;
  linear.white = {1.0f};
  linear.active_area = {0, 0, 4, 3};
  linear.crop = {1, 0, 2, 3};
  const auto out = sandrel_raw::develop_full(linear, DemosaicMethod::Ahd, {1, 1, 1}, 0.99f);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->image.width, 2u);
  EXPECT_EQ(out->image.data, std::vector<float>(2 * 3 * 3, 0.25f));
}

// A DNG that stores half values with the table v = 2s: grey 0.18 (green) with red and blue at
// 0.12 and 0.09. With an OpcodeList1 the decoder leaves the table to the develop, which must
// apply it after the list; the result is that of the same file without the list.
TEST(DevelopFull, LinearisationTableAfterOpcodeList1) {
  namespace rt = raw_test;
  const std::uint32_t w = 16, h = 12;
  const float white = 65534.0f;
  const std::array<float, 3> linear{0.12f, 0.18f, 0.09f};
  sandrel_raw_test::DngFixture dng;
  dng.width = w;
  dng.height = h;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const int c = (y % 2) + (x % 2);  // RGGB: 0 red, 1 green, 2 blue
      dng.samples.push_back(static_cast<std::uint16_t>(std::lround(linear[c] * white / 2.0f)));
    }
  dng.white = static_cast<std::uint32_t>(white);
  std::vector<std::uint16_t> table(32768);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint16_t>(2 * i);
  dng.extra[50712] = rt::shorts(table);
  const rt::Bytes plain_file = dng.write();
  // FixBadPixelsConstant with constant 0: no photosite of the mosaic is 0, so it changes nothing.
  dng.extra[51008] = rt::undefined({0, 0, 0, 1, 0, 0, 0, 4, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8,
                                    0, 0, 0, 0, 0, 0, 0, 0});
  const rt::Bytes listed_file = dng.write();

  for (const rt::Bytes* file : {&plain_file, &listed_file}) {
    const bool listed = file == &listed_file;
    auto raw = sandrel_raw::open_raw(*file, false);
    ASSERT_TRUE(raw) << raw.error().fmt();
    ASSERT_EQ(raw->opcode_list_1.size(), listed ? 1u : 0u);
    for (const auto method : {DemosaicMethod::Bilinear, DemosaicMethod::Ahd}) {
      const auto out = sandrel_raw::develop_full(*raw, method, {1.0f, 1.0f, 1.0f}, 0.99f);
      ASSERT_TRUE(out) << out.error().fmt();
      const auto& px = out->image.data;
      const std::size_t mid = 3 * ((h / 2) * w + w / 2);
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(px[mid + c], linear[c], 2e-4f) << "list " << listed << " channel " << c;
    }
    const auto levelled = sandrel_raw::sensor_data(*raw);
    ASSERT_TRUE(levelled);
    EXPECT_NEAR(levelled->samples[1], linear[1], 2e-4f) << "list " << listed;
  }
}

}  // namespace
