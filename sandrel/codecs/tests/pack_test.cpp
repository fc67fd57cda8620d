/*
 * Pins the bytes pack_srgb8 produces from linear float RGB triples, an optional alpha plane and a
 * colour matrix with its identity flag. Expected values are literals, so a change in rounding,
 * clamping or NaN handling shows up as a changed byte.
 */
#include "sandrel/codecs/pack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "sandrel/color/transfer.h"

namespace sandrel_codecs {
namespace {

constexpr std::array<float, 9> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(PackSrgb8, EncodesThroughTheSharedTableAndOpaqueWithoutAlpha) {
  // NaN and -2.0 pack to 0, and 7.0 to 255. The last value ends the linear part of the sRGB curve:
  // 0.0031308 × 12.92 × 255 is about 10.3, hence 10.
  const std::vector<float> rgb{0.18f, 0.18f, 0.18f, kNaN, 1.0f, -2.0f, 0.5f, 7.0f, 0.0031308f};
  const auto img = pack_srgb8(rgb, 3, 1, nullptr, kIdentity, true);
  ASSERT_EQ(img.width, 3u);
  ASSERT_EQ(img.height, 1u);
  EXPECT_EQ(img.data,
            (std::vector<std::uint8_t>{118, 118, 118, 255, 0, 255, 0, 255, 188, 255, 10, 255}));
}

TEST(PackSrgb8, AlphaIsClampedRoundedAndNaNIsTransparent) {
  const float alphas[] = {0.5f, -1.0f, 7.0f, kNaN, 1.0f, 0.0f, 0.998f};
  // 0.5 × 255 = 127.5 rounds up to 128, while 0.998 × 255 = 254.49 rounds down to 254.
  const std::uint8_t want[] = {128, 0, 255, 0, 255, 0, 254};
  const std::size_t n = std::size(alphas);
  const std::vector<float> rgb(3 * n, 0.18f);
  const sandrel_raster::Plane32f alpha{std::vector<float>(alphas, alphas + n), n, 1};
  const auto img = pack_srgb8(rgb, n, 1, &alpha, kIdentity, true);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(img.data[4 * i + 3], want[i]) << alphas[i];
    // Colour is not multiplied by alpha: it stays 118 even where alpha is 0.
    EXPECT_EQ(img.data[4 * i], 118);
  }
}

TEST(PackSrgb8, AppliesTheMatrixUnlessFlaggedIdentity) {
  // A channel swap: r <- b, g <- r, b <- g.
  const std::array<float, 9> swap{0, 0, 1, 1, 0, 0, 0, 1, 0};
  const std::vector<float> rgb{0.0f, 0.18f, 1.0f, 0.5f, 0.0f, 0.18f};
  const auto swapped = pack_srgb8(rgb, 1, 2, nullptr, swap, false);
  EXPECT_EQ(swapped.data, (std::vector<std::uint8_t>{255, 0, 118, 255, 118, 188, 0, 255}));
  // The flag is trusted: the matrix is skipped, not inspected.
  const auto skipped = pack_srgb8(rgb, 1, 2, nullptr, swap, true);
  EXPECT_EQ(skipped.data, (std::vector<std::uint8_t>{0, 118, 255, 255, 188, 0, 118, 255}));
}

TEST(PackSrgb8, EmptyImage) {
  const auto img = pack_srgb8({}, 0, 5, nullptr, kIdentity, true);
  EXPECT_EQ(img.width, 0u);
  EXPECT_EQ(img.height, 5u);
  EXPECT_TRUE(img.data.empty());
}

}  // namespace
}  // namespace sandrel_codecs
