/*
 * Checks the sRGB transfer functions at known values, at out-of-range input and over all 256
 * codes, using the decode table and the encoder against each other.
 */
#include "sandrel/color/transfer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sandrel_color::transfer {
namespace {

TEST(LinearToSrgb8, KnownValues) {
  struct Case {
    float linear;
    int code;
  };
  // 0.0031308 ends the linear part of the sRGB curve: 12.92 * 0.0031308 * 255 is about 10.3, so
  // code 10. NaN gives 0.
  const Case cases[] = {{0.0f, 0},   {0.0031308f, 10}, {0.18f, 118}, {0.5f, 188},
                        {1.0f, 255}, {2.0f, 255},      {-1.0f, 0},   {NAN, 0},
                        {-0.0f, 0},  {INFINITY, 255},  {-INFINITY, 0}};
  for (const auto& c : cases) EXPECT_EQ(linear_to_srgb8(c.linear), c.code) << c.linear;
}

TEST(Srgb8DecodeTable, KnownEntries) {
  const DecodeTable& t = srgb8_decode_table();
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_NEAR(t[1], 0.000303527f, 1e-9f);
  EXPECT_NEAR(t[128], 0.2158605f, 1e-7f);
  EXPECT_EQ(t[255], 1.0f);
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1], t[i]) << i;
}

TEST(Srgb8EncodeTable, EndsAndMonotone) {
  const EncodeTable& t = srgb8_encode_table();
  EXPECT_EQ(t.front(), 0);
  EXPECT_EQ(t.back(), 255);
  // Neighbouring entries may share a code, unlike the strictly rising decode table.
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_LE(t[i - 1], t[i]) << i;
}

TEST(Srgb8Tables, EveryCodeRoundTrips) {
  const DecodeTable& d = srgb8_decode_table();
  for (int code = 0; code < 256; ++code) {
    EXPECT_EQ(linear_to_srgb8(d[static_cast<std::size_t>(code)]), code);
  }
}

}  // namespace
}  // namespace sandrel_color::transfer
