#include "tovira/develop/lut.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tovira_develop::lut {
namespace {

// A table of n points per axis holding f at every grid point of [lo, hi]^3.
template <class F>
Lut3d grid(std::size_t n, float lo, float hi, F f) {
  Lut3d t;
  t.n = n;
  t.min = {lo, lo, lo};
  t.max = {hi, hi, hi};
  for (std::size_t b = 0; b < n; ++b) {
    for (std::size_t g = 0; g < n; ++g) {
      for (std::size_t r = 0; r < n; ++r) {
        const float s = (hi - lo) / static_cast<float>(n - 1);
        const auto v = f(lo + s * r, lo + s * g, lo + s * b);
        t.data.insert(t.data.end(), v.begin(), v.end());
      }
    }
  }
  return t;
}

TEST(Lut3d, TrilinearEdgesAndClamping) {
  // Red varies fastest in the data: a swap of red and blue shows the indexing.
  const Lut3d swap = grid(5, 0.0f, 1.0f, [](float r, float g, float b) {
    return std::array<float, 3>{b, g, r};
  });
  const auto mid = swap.apply({0.3f, 0.55f, 0.9f});
  EXPECT_NEAR(mid[0], 0.9f, 1e-6f);
  EXPECT_NEAR(mid[1], 0.55f, 1e-6f);
  EXPECT_NEAR(mid[2], 0.3f, 1e-6f);
  // At max the last cell is used with fraction 1; outside, the edge value.
  EXPECT_EQ(swap.apply({1.0f, 1.0f, 1.0f}), (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
  EXPECT_EQ(swap.apply({-3.0f, 7.0f, 0.0f}), (std::array<float, 3>{0.0f, 1.0f, 0.0f}));

  // n = 2: plain trilinear interpolation of the corners (here of r * g + b).
  const Lut3d corners = grid(2, 0.0f, 1.0f, [](float r, float g, float b) {
    return std::array<float, 3>{r * g, b, r + g};
  });
  const auto v = corners.apply({0.25f, 0.5f, 0.75f});
  EXPECT_FLOAT_EQ(v[0], 0.125f);
  EXPECT_FLOAT_EQ(v[1], 0.75f);
  EXPECT_FLOAT_EQ(v[2], 0.75f);

  // A collapsed axis divides by 1e-6: anything above min reads the top of the axis.
  Lut3d flat = corners;
  flat.max[1] = flat.min[1];
  EXPECT_FLOAT_EQ(flat.apply({0.5f, 0.0f, 0.0f})[0], 0.0f);
  EXPECT_FLOAT_EQ(flat.apply({0.5f, 1e-7f, 0.0f})[0], 0.05f);

  // A NaN input reads cell 0 and gives NaN; a table short of n^3 entries passes pixels through.
  EXPECT_TRUE(std::isnan(corners.apply({std::nanf(""), 0.0f, 0.0f})[1]));
  Lut3d broken = corners;
  broken.data.resize(20);
  EXPECT_EQ(broken.apply({0.2f, 0.4f, 0.6f}), (std::array<float, 3>{0.2f, 0.4f, 0.6f}));
}

TEST(LutRegistry, AlwaysEmpty) {
  for (const char* key : {"", "lut", "LUT:film", "Lut:film", "lut:", "lut:film", "sd.color"}) {
    EXPECT_EQ(find_registered(key), nullptr) << key;
  }
}

}  // namespace
}  // namespace tovira_develop::lut
