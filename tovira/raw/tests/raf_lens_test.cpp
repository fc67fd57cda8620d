/*
 * Checks how Fujifilm lens tables become correction opcodes, first the curve arithmetic, then the
 * tables as a whole. The table helper lays out a tag's numbers, lens_ifd puts them in a directory,
 * and read_fuji_lens_distortion turns that into a warp, a vignette correction, both or neither. A
 * table is accepted only if its knot spacing matches the image size, so the tests pair each span
 * with a width and height.
 */
#include "tovira/raw/raf_lens.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tovira/raw/tests/raf_writer.h"

namespace {

using tovira_raw::raf_lens::FujiLensCurve;

// Below the first knot the curve runs in a straight line from radius 0, where it has the value of
// the third argument: at 0.1, halfway to -1 at 0.2, starting from 0 gives -0.5. Past the last knot
// the last value holds.
TEST(RafLens, CurveAndRadius) {
  const FujiLensCurve c{{0.2, 0.5}, {-1, -3}};
  EXPECT_DOUBLE_EQ(tovira_raw::raf_lens::curve_at(c, 0.1, 0), -0.5);
  EXPECT_DOUBLE_EQ(tovira_raw::raf_lens::curve_at(c, 0.2, 0), -1);
  EXPECT_DOUBLE_EQ(tovira_raw::raf_lens::curve_at(c, 0.35, 0), -2);
  EXPECT_DOUBLE_EQ(tovira_raw::raf_lens::curve_at(c, 0.9, 0), -3);
  EXPECT_DOUBLE_EQ(tovira_raw::curve_interp(c, 0.1, 100), 100 + 0.5 * (-1 - 100));
  // With a first knot at radius 0 there is no stretch before it to interpolate over, so the start
  // value 7 goes unused.
  const FujiLensCurve from_zero{{0.0, 1.0}, {2, 2}};
  EXPECT_DOUBLE_EQ(tovira_raw::curve_interp(from_zero, -0.5, 7), 2);
  // A constant 2 % distortion: r = a b (1.02).
  EXPECT_NEAR(tovira_raw::distortion_source_radius(from_zero, 0.5, 0.8), 0.4 * 1.02, 1e-12);
  EXPECT_TRUE(tovira_raw::raf_lens::is_not_increasing(std::vector<double>{0.1, 0.2, 0.2}));
  EXPECT_FALSE(tovira_raw::raf_lens::is_not_increasing(std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_FALSE(tovira_raw::raf_lens::is_not_increasing(std::vector<double>{0.1}));
}

// A lens table of K knots at radii 0.2 .. 1.0 (K = 5) with spacing x K = span.
std::vector<double> table(double span, std::vector<double> values) {
  // The result has 1 + 2K numbers: the spacing, K radii, K values. Five values make 11 numbers,
  // and the count is odd for any K.
  const std::size_t k = values.size();
  std::vector<double> v = {span / double(k)};
  for (std::size_t i = 1; i <= k; ++i) v.push_back(double(i) / double(k));
  v.insert(v.end(), values.begin(), values.end());
  return v;
}

tovira_tiff::Ifd lens_ifd(std::optional<std::vector<double>> distortion, std::optional<std::vector<double>> vignetting) {
  tovira_tiff::Ifd ifd;
  if (distortion) ifd.entries.push_back({raf_test::double_values(*distortion), 0, 0xF00B});
  if (vignetting) ifd.entries.push_back({raf_test::double_values(*vignetting), 0, 0xF010});
  return ifd;
}

constexpr std::uint64_t kW = 600, kH = 400;
// Half the diagonal of a 600x400 image, about 360.6 pixels, which spacing times K has to match.
const double kHd = std::hypot(600.0, 400.0) / 2;
// Percent of change in radius at 0.2, 0.4 and so on to 1.0, following -2.5 r^2. The shading values
// are percent of the centre's brightness, following 100 - 25 r^2.
const std::vector<double> kBarrel = {-0.1, -0.4, -0.9, -1.6, -2.5};
const std::vector<double> kShading = {99, 96, 91, 84, 75};

TEST(RafLens, DistortionAndVignettingEntries) {
  const auto both = tovira_raw::read_fuji_lens_distortion("X-T5 ", lens_ifd(table(kHd, kBarrel), table(kHd, kShading)), kW, kH);
  ASSERT_EQ(both.size(), 2u);
  const auto* warp = both[0].get<tovira_raw::opcode::WarpRectilinear>();
  ASSERT_NE(warp, nullptr);
  ASSERT_EQ(warp->planes.size(), 1u);
  EXPECT_EQ(warp->cx, 0.5);
  // The fitted source radius stays close to the table's at mid radius.
  const auto& p = warp->planes[0];
  const auto s = [&](double r) { return p.kr0 * r + p.kr1 * r * r * r + p.kr2 * std::pow(r, 5) + p.kr3 * std::pow(r, 7); };
  // Comparing a ratio cancels any scale common to the whole fit. The target is 0.5 * 0.991 /
  // 0.975, about 0.508.
  EXPECT_LT(s(0.5) / s(1.0), 0.5 * (1 - 0.009) / (1 - 0.025) + 0.002);
  EXPECT_GT(s(0.5) / s(1.0), 0.5 * (1 - 0.009) / (1 - 0.025) - 0.002);
  const auto* vig = both[1].get<tovira_raw::opcode::FixVignetteRadial>();
  ASSERT_NE(vig, nullptr);
  const double r = 0.6, gain = 1 + vig->k0 * r * r + vig->k1 * std::pow(r, 4) + vig->k2 * std::pow(r, 6) +
                               vig->k3 * std::pow(r, 8) + vig->k4 * std::pow(r, 10);
  // Radius 0.6 is the third knot, where brightness is 91 percent, so the gain is about 1.099.
  EXPECT_NEAR(gain, 100.0 / 91, 0.025);

  // Lists the opcode kinds in output order. The cases show that the model match is case sensitive,
  // that a bad table drops only its own correction, and that a table which changes nothing yields
  // no opcode.
  const auto only = [](std::string_view model, std::optional<std::vector<double>> d, std::optional<std::vector<double>> v,
                       std::uint64_t w = kW, std::uint64_t h = kH) {
    std::vector<std::string> kinds;
    for (const auto& op : tovira_raw::read_fuji_lens_distortion(model, lens_ifd(d, v), w, h)) kinds.push_back(op.kind_name());
    return kinds;
  };
  using K = std::vector<std::string>;
  EXPECT_EQ(only("x-t5", table(kHd, kBarrel), table(kHd, kShading)), K{});
  EXPECT_EQ(only("X-T5", std::nullopt, table(kHd, kShading)), K{"FixVignetteRadial"});
  EXPECT_EQ(only("X-T5", table(kHd, {-0.1, -0.4, -0.9, -1.6, -31}), table(kHd, kShading)), K{"FixVignetteRadial"});
  EXPECT_EQ(only("X-T5", table(kHd, kBarrel), table(kHd, {99, 96, 91, 84, 9})), K{"WarpRectilinear"});
  EXPECT_EQ(only("X-T5", table(kHd, {0, 0, 0, 0, 0}), table(kHd, {100, 100, 100, 100, 100})), K{});
  EXPECT_EQ(only("X-T5", table(kHd * 1.01, kBarrel), std::nullopt), K{});       // spacing 1 % off
  EXPECT_EQ(only("X-T5", table(kHd * 1.004, kBarrel), std::nullopt), K{"WarpRectilinear"});
  EXPECT_EQ(only("X-T5", table(kHd, kBarrel), std::nullopt, 1, 400), K{});

  // X-S20 at 6240 x 4160 checks the spacing against 4,643 pixels instead of the half diagonal.
  EXPECT_EQ(only("X-S20", table(4643, kBarrel), std::nullopt, 6240, 4160), K{"WarpRectilinear"});
  // The half diagonal at this size is about 3,750 pixels, so 4,643 fits only the special case.
  // That case needs both the model and the size, and it replaces the usual check: the last line
  // refuses the true half diagonal.
  EXPECT_EQ(only("X-T5", table(4643, kBarrel), std::nullopt, 6240, 4160), K{});
  EXPECT_EQ(only("X-S20", table(4643, kBarrel), std::nullopt, 6000, 4000), K{});
  EXPECT_EQ(only("X-S20", table(std::hypot(6240.0, 4160.0) / 2, kBarrel), std::nullopt, 6240, 4160), K{});
}

TEST(RafLens, TagLayoutChecks) {
  const auto read = [](std::vector<double> v) {
    return tovira_raw::read_fuji_lens_tag("X-T5", lens_ifd(v, std::nullopt), 0xF00B, kHd, kW, kH).has_value();
  };
  EXPECT_TRUE(read(table(kHd, kBarrel)));
  EXPECT_FALSE(read({kHd * 1.01 / 4, 0.25, 0.5, 0.75, 1.0, -1, -2, -3, -4}));  // K = 4, 1 % off
  EXPECT_TRUE(read({kHd / 4, 0.25, 0.5, 0.75, 1.0, -1, -2, -3, -4}));
  EXPECT_FALSE(read({kHd / 4, 0.25, 0.5, 0.5, 1.0, -1, -2, -3, -4}));    // radii not rising
  EXPECT_FALSE(read({kHd / 4, 0.1, 0.2, 0.3, 0.4, -1, -2, -3, -4}));     // last radius below 0.5
  // Eight numbers can't be split into one spacing and two equal lists.
  EXPECT_FALSE(read({kHd / 3, 0.25, 0.5, 1.0, -1, -2, -3, 0}));          // even count
  // The last radius is NaN, for which every ordering comparison is false, so a test that only asks
  // whether it is too small would let it through.
  EXPECT_FALSE(read({kHd / 4, 0.25, 0.5, 0.75, NAN, -1, -2, -3, -4}));
}

}  // namespace
