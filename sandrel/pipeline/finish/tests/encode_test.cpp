/*
 * Pins down how encoded pixels become stored values: dithered 8-bit words, 16-bit triples, and
 * linear floats with or without headroom above 1. The input is sRGB-encoded, and an output curve
 * says how it is re-encoded before storing. The 8-bit checks sweep an 8 x 8 block of positions,
 * the period of the dither pattern, while the other stores take no position and are checked by
 * value alone.
 */
#include "sandrel/pipeline/finish/encode.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace sandrel_pipeline::finish {
namespace {

constexpr OutputTrc kSrgb{};

// Unpacks a word through put_rgba8, so channel checks read red, green, blue, alpha by index
// without depending on the word's bit layout.
std::array<std::uint8_t, 4> bytes(std::uint32_t w) {
  std::array<std::uint8_t, 4> b{};
  put_rgba8(w, b.data());
  return b;
}

TEST(FinishEncode, PackedDitherIsAnOrderedRounding) {
  std::set<int> half;
  for (std::uint64_t y = 0; y < 8; ++y) {
    for (std::uint64_t x = 0; x < 8; ++x) {
      // Black and white must hold at each position: 255 plus a threshold below 1 still truncates
      // to 255, and 0 to 0.
      EXPECT_EQ(store_rgba8({1, 1, 1}, x, y, 0, 0, kSrgb), 0xFFFFFFFFu);
      EXPECT_EQ(store_rgba8({0, 0, 0}, x, y, 0, 0, kSrgb), 0xFF000000u);
      const auto b = bytes(store_rgba8({0.5f, 0.5f, 0.5f}, x, y, 0, 0, kSrgb));
      EXPECT_EQ(b[0], b[1]);
      EXPECT_EQ(b[3], 255);
      half.insert(b[0]);
      // The pattern repeats every 8 pixels and is anchored at the frame's origin.
      const Rgb e{0.3f, 0.6f, 0.9f};
      EXPECT_EQ(store_rgba8(e, x, y, 0, 0, kSrgb), store_rgba8(e, x + 8, y, 0, 0, kSrgb));
      // The two origins differ by 8 on both axes, so they must agree; the negative one also checks
      // that the pattern wraps below zero.
      EXPECT_EQ(store_rgba8(e, x, y, 3, 5, kSrgb), store_rgba8(e, x, y, 11, -3, kSrgb));
      EXPECT_EQ(store_rgba8(e, x, y, 1, 0, kSrgb), store_rgba8(e, x + 1, y, 0, 0, kSrgb));
    }
  }
  // 0.5 * 255 = 127.5, so the threshold decides between the two neighbours, and both must turn up
  // within the block.
  EXPECT_EQ(half, (std::set<int>{127, 128}));
  // Near white there is no dither at all.
  EXPECT_EQ(bytes(store_rgba8({254.95f / 255, 0, 0}, 0, 0, 0, 0, kSrgb))[0], 255);
  // A NaN channel stores as 0 plus the threshold, which stays below 1.
  EXPECT_EQ(bytes(store_rgba8({std::nanf(""), 0, 0}, 7, 7, 0, 0, kSrgb))[0], 0);
}

TEST(FinishEncode, WarningColoursStoreAsTheirBytes) {
  for (std::uint64_t i = 0; i < 64; ++i) {
    EXPECT_EQ(bytes(store_rgba8({1, 0, 0}, i % 8, i / 8, 0, 0, kSrgb)),
              (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    const auto d = bytes(store_rgba8({0, 0.25f, 1}, i % 8, i / 8, 0, 0, kSrgb));
    EXPECT_EQ(d[0], 0);
    // 0.25 * 255 = 63.75, which dithers to either neighbour; the channels at 0 and 1 stay exact.
    EXPECT_TRUE(d[1] == 63 || d[1] == 64) << int(d[1]);
    EXPECT_EQ(d[2], 255);
  }
}

TEST(FinishEncode, SixteenBitValues) {
  using U = std::array<std::uint16_t, 3>;
  // No dither here, just rounding: 0.5 * 65535 + 0.5 = 32768.
  EXPECT_EQ(store_u16({1, 0, 0.5f}, kSrgb), (U{65535, 0, 32768}));
  EXPECT_EQ(store_u16({1.7f, -2, std::nanf("")}, kSrgb), (U{65535, 0, 0}));
  // Rec.709's linear foot: the value decoded from sRGB, times 4.5.
  const OutputTrc rec709 = output_trc(OutputSpace::Rec2020);
  const float e = 0.05f;
  const float w = std::pow((e + 0.055f) / 1.055f, 2.4f);
  // The expected value below holds only on the linear foot; 0.05 decodes to about 0.0039, well
  // under 0.018.
  ASSERT_LT(w, 0.018f);
  EXPECT_EQ(store_u16({e, e, e}, rec709)[0],
            static_cast<std::uint16_t>(4.5f * w * 65535.0f + 0.5f));
}

TEST(FinishEncode, LinearAndDeepFloats) {
  EXPECT_EQ(store_linear({1.5f, 1, 0}), (Rgb{1, 1, 0}));
  for (float e : {0.0f, 0.02f, 0.04045f, 0.3f, 0.75f, 1.0f}) {
    // With a peak of 1 the deep store must match the linear one exactly, on both sides of the sRGB
    // breakpoint at 0.04045.
    EXPECT_EQ(store_deep({e, e, e}, 1.0f), store_linear({e, e, e})) << e;
  }
  // A peak of 4 lets values pass 1 but caps them at 4, and negatives still go to 0.
  const Rgb hdr = store_deep({1.5f, -1, 9}, 4.0f);
  EXPECT_GT(hdr[0], 1.0f);
  EXPECT_EQ(hdr[1], 0.0f);
  EXPECT_EQ(hdr[2], 4.0f);
}

TEST(FinishEncode, OutputCurves) {
  EXPECT_EQ(output_trc(OutputSpace::Srgb), (OutputTrc{OutputTrc::Srgb, 1.0f}));
  EXPECT_EQ(output_trc(OutputSpace::DisplayP3).kind, OutputTrc::Srgb);
  EXPECT_EQ(output_trc(OutputSpace::AdobeRgb), (OutputTrc{OutputTrc::Gamma, 563.0f / 256}));
  EXPECT_EQ(output_trc(OutputSpace::ProPhoto), (OutputTrc{OutputTrc::Gamma, 1.8f}));
  // Re-encoding with a pure gamma: sRGB 0.5 is linear 0.214, which gamma 1.8 puts at 0.4247.
  EXPECT_NEAR(out_encode(0.5f, output_trc(OutputSpace::ProPhoto)), 0.42467, 1e-5);
  // Exact equality: sRGB output hands the value back untouched, with no decode and re-encode to
  // add rounding error.
  EXPECT_EQ(out_encode(0.5f, kSrgb), 0.5f);
}

}  // namespace
}  // namespace sandrel_pipeline::finish
