#include "tovira/raw/llvc.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace {

namespace llvc = tovira_raw::llvc;
using I32s = std::vector<std::int32_t>;

I32s horizontal(const I32s& low, const I32s& high, unsigned phase) {
  I32s out(low.size() + high.size(), 0);
  llvc::horizontal_inverse(out, low, high, phase);
  return out;
}

TEST(Llvc, HorizontalWorkedValues) {
  EXPECT_EQ(horizontal({10, 20}, {4, 6}, 0), (I32s{8, 16, 17, 23}));
  EXPECT_EQ(horizontal({10, 20}, {4, 6}, 1), (I32s{11, 7, 18, 17}));
  // Floors toward minus infinity: floor(-5 / 4) = -2 in the update, floor(-7 / 2) = -4 in the mean.
  EXPECT_EQ(horizontal({0}, {-3, -4}, 1), (I32s{-3 + 2, 0 + 2, -4 + 2}));
  EXPECT_EQ(horizontal({-3, -4}, {0}, 0), (I32s{-3, -4, -4}));
  // Missing bands pass the other through.
  EXPECT_EQ(horizontal({}, {5, 6}, 0), (I32s{0, 5}));
  EXPECT_EQ(horizontal({}, {5, 6}, 1), (I32s{5, 0}));
  // Saturation at both ends.
  constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(horizontal({lo}, {100}, 0), (I32s{lo, 100 + lo}));
  EXPECT_EQ(horizontal({hi, hi}, {0, hi}, 0)[3], hi);
}

TEST(Llvc, PassThroughWithoutHighSamples) {
  // Low samples land on the even positions and nothing else is written.
  I32s wide(5, 0);
  llvc::horizontal_inverse(wide, I32s{5, 6, 7}, I32s{}, 0);
  EXPECT_EQ(wide, (I32s{5, 0, 6, 0, 7}));
}

// The vertical kernels are the horizontal step applied down each column.
TEST(Llvc, VerticalMatchesHorizontalPerColumn) {
  std::mt19937 rng(3);
  for (unsigned phase : {0u, 1u}) {
    for (auto [nl, nh] : {std::pair<std::size_t, std::size_t>{4, 4}, {5, 4}, {4, 5}, {3, 0}, {0, 3}, {1, 1}}) {
      const std::size_t w = 6;
      auto low = llvc::Plane::zeros(w, nl), high = llvc::Plane::zeros(w, nh);
      for (auto& v : low.samples) v = static_cast<std::int32_t>(rng() % 2001) - 1000;
      for (auto& v : high.samples) v = static_cast<std::int32_t>(rng() % 2001) - 1000;
      const I32s zero(w, 0);
      auto e = llvc::Plane::zeros(w, nl);
      llvc::vertical_update(e, low, high, phase, zero);
      auto out = llvc::Plane::zeros(w, nl + nh);
      llvc::vertical_predict(out, e, high, phase, zero);
      for (std::size_t c = 0; c < w; ++c) {
        I32s lc, hc;
        for (std::size_t r = 0; r < nl; ++r) lc.push_back(low.row(r)[c]);
        for (std::size_t r = 0; r < nh; ++r) hc.push_back(high.row(r)[c]);
        const I32s expect = horizontal(lc, hc, phase);
        for (std::size_t r = 0; r < nl + nh; ++r)
          ASSERT_EQ(out.row(r)[c], expect[r]) << "phase " << phase << " nl " << nl << " nh " << nh << " r " << r;
      }
    }
  }
  // horizontal_rows runs the row kernel on every row.
  auto low = llvc::Plane{{10, 20, 10, 20}, 2, 2}, high = llvc::Plane{{4, 6, 4, 6}, 2, 2};
  auto out = llvc::Plane::zeros(4, 2);
  llvc::horizontal_rows(out, low, high, 0);
  EXPECT_EQ(I32s(out.samples.begin(), out.samples.end()), (I32s{8, 16, 17, 23, 8, 16, 17, 23}));
}

}  // namespace
