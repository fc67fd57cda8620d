#include "sandrel/pipeline/upright/homography.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace sandrel_pipeline::upright {
namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

// A line of the given length through `mid` at `degrees` from the x axis (y downwards).
LineSegment at_angle(double degrees, double length, double mx = 0.0, double my = 0.0) {
  const double dx = std::cos(degrees * kDeg) * length / 2;
  const double dy = std::sin(degrees * kDeg) * length / 2;
  return {mx - dx, my - dy, mx + dx, my + dy};
}

std::pair<double, double> map(const Homography& h, double x, double y) {
  const auto& m = h.m;
  const double d = m[6] * x + m[7] * y + m[8];
  return {(m[0] * x + m[1] * y + m[2]) / d, (m[3] * x + m[4] * y + m[5]) / d};
}

void expect_near(const Homography& got, const Homography& want) {
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(got.m[i], want.m[i], 1e-12) << i;
}

TEST(LevelAngleTest, WeightedMedianAndItsCluster) {
  auto lines = [](std::vector<std::pair<double, double>> spec) {
    std::vector<LineSegment> out;
    for (auto [deg, len] : spec) out.push_back(at_angle(deg, len));
    return out;
  };
  EXPECT_NEAR(*level_angle({}, lines({{1, 0.3}, {1, 0.3}, {10, 0.5}})), -1.0, 1e-9);
  EXPECT_NEAR(*level_angle({}, lines({{1, 0.3}, {1, 0.3}, {10, 0.7}})), -10.0, 1e-9);
  EXPECT_FALSE(level_angle({}, lines({{1, 0.3}, {3.5, 0.3}, {10, 0.5}})).has_value());
  EXPECT_FALSE(level_angle({}, {}).has_value());

  // Vertical lines 4 degrees off (top leaning right), total length 1.0, beside horizontal
  // lines at 2 degrees: the horizontal ones count once they are half as long.
  const std::vector<LineSegment> vertical{at_angle(94, 0.5), at_angle(94, 0.5)};
  EXPECT_NEAR(*level_angle(vertical, lines({{2, 0.49}})), -4.0, 1e-9);
  EXPECT_NEAR(*level_angle(vertical, lines({{2, 0.5}})), -2.0, 1e-9);
  // Drawn upwards, a vertical line reads the same.
  const LineSegment l = at_angle(94, 0.5);
  const std::vector<LineSegment> upwards{{l.x2, l.y2, l.x1, l.y1}};
  EXPECT_NEAR(*level_angle(upwards, {}), -4.0, 1e-9);
}

TEST(RotationHomographyTest, KeepsTheCentreWithUnitAreaThere) {
  const Mat3 r = rotation_to_vertical({0.3, 1.2, 0.4});
  const Homography h = rotation_homography(r, 1.5);
  const auto [x0, y0] = map(h, 0, 0);
  EXPECT_NEAR(x0, 0, 1e-12);
  EXPECT_NEAR(y0, 0, 1e-12);
  const auto [ax, ay] = map(h, 1e-4, 0);
  const auto [bx, by] = map(h, 0, 1e-4);
  EXPECT_NEAR(std::fabs(ax * by - ay * bx) / 1e-8, 1.0, 1e-6);
  // The rotation takes the point's direction onto the vertical axis.
  const double n = std::hypot(0.3 / 1.5, 1.2 / 1.5, 0.4);
  const double d[3] = {0.3 / 1.5 / n, 1.2 / 1.5 / n, 0.4 / n};
  EXPECT_NEAR(r[0] * d[0] + r[1] * d[1] + r[2] * d[2], 0, 1e-12);
  EXPECT_NEAR(r[3] * d[0] + r[4] * d[1] + r[5] * d[2], 1, 1e-12);
  EXPECT_NEAR(r[6] * d[0] + r[7] * d[1] + r[8] * d[2], 0, 1e-12);
  EXPECT_EQ(rotation_to_vertical({0, 2, 0}), Homography{}.m);
}

TEST(RotationHomographyTest, TwoPointFocalFallsBackOutsideItsRange) {
  // Orthogonal directions at focal 2: (x_v x_h + y_v y_h) = -4.
  EXPECT_NEAR(two_point_rotation({0.5, 4, 1}, {-1, -0.5, 1}).focal, std::sqrt(2.5), 1e-12);
  EXPECT_NEAR(two_point_rotation({0, 4, 1}, {-1, -1, 1}).focal, 2.0, 1e-12);
  EXPECT_EQ(two_point_rotation({0, 1, 0}, {-1, -1, 1}).focal, 1.5);
  EXPECT_EQ(two_point_rotation({0, 100, 1}, {1, 1, 1}).focal, 1.5);   // s positive
  EXPECT_EQ(two_point_rotation({0, 0.1, 1}, {0, -1, 1}).focal, 1.5);  // sqrt(0.1) < 0.5
}

UprightAnalysis tilted_photo(double level_degrees) {
  UprightAnalysis a;
  // A vertical vanishing point at infinity whose direction lies 30 degrees off the vertical.
  a.vertical = Vec3{1.5 * std::sin(30 * kDeg), 1.5 * std::cos(30 * kDeg), 0};
  a.horizontal_lines = {at_angle(-level_degrees, 0.6), at_angle(-level_degrees, 0.6, 0, 0.3)};
  return a;
}

TEST(ModeHomographyTest, AutoKeepsToItsLimits) {
  expect_near(mode_homography(sandrel_develop::UprightMode::Auto, tilted_photo(3)), rotation_z(3));
  EXPECT_TRUE(mode_homography(sandrel_develop::UprightMode::Auto, tilted_photo(7)).is_identity());
  EXPECT_FALSE(auto_homography(tilted_photo(7)).has_value());

  // "vertical" applies the 30 degree rotation whatever its size.
  const Homography v = mode_homography(sandrel_develop::UprightMode::Vertical, tilted_photo(3));
  const Homography r30 = rotation_homography(rotation_to_vertical(*tilted_photo(3).vertical), 1.5);
  EXPECT_EQ(v, r30);
  EXPECT_NEAR(std::atan2(r30.m[3], r30.m[0]) / kDeg, 30.0, 1e-9);
  EXPECT_TRUE(mode_homography(sandrel_develop::UprightMode::Off, tilted_photo(3)).is_identity());
  EXPECT_TRUE(mode_homography(sandrel_develop::UprightMode::Guided, tilted_photo(3)).is_identity());
  // Without a vertical point, "full" levels.
  UprightAnalysis level_only = tilted_photo(3);
  level_only.vertical.reset();
  expect_near(mode_homography(sandrel_develop::UprightMode::Full, level_only), rotation_z(3));
}

TEST(FitVanishingPointTest, FindsTheCommonPoint) {
  // Three lines through (0.2, 3).
  const std::vector<LineSegment> lines{{-0.5, 0, 0.2, 3}, {0.5, -0.5, 0.2, 3}, {0, 0.5, 0.2, 3}};
  const Vec3 v = fit_vanishing_point(lines);
  EXPECT_NEAR(v[0] / v[2], 0.2, 1e-9);
  EXPECT_NEAR(v[1] / v[2], 3.0, 1e-9);
  EXPECT_NEAR(std::hypot(v[0], v[1], v[2]), 1.0, 1e-12);
}

TEST(GuidedHomographyTest, GuideRules) {
  // One guide 2.5 degrees off the vertical: the rotation that makes it vertical.
  const LineSegment tilted = at_angle(90 - 2.5, 0.8);
  const Homography one = guided_homography(std::vector{tilted});
  expect_near(one, rotation_z(2.5));
  const auto [x1, y1] = map(one, tilted.x1, tilted.y1);
  const auto [x2, y2] = map(one, tilted.x2, tilted.y2);
  EXPECT_NEAR(x1, x2, 1e-12);
  // A guide at exactly 45 degrees counts as vertical: with another vertical guide the two
  // converge to a vanishing point rather than levelling.
  const std::vector<LineSegment> pair{{-0.3, -0.3, 0.0, 0.0}, {0.5, -0.5, 0.4, 0.5}};
  EXPECT_EQ(guided_homography(pair),
            rotation_homography(rotation_to_vertical(fit_vanishing_point(pair)), 1.5));
  // Only the first four guides of non-zero length count.
  std::vector<LineSegment> five{{0.1, 0.1, 0.1, 0.1}, tilted, tilted, tilted, tilted,
                                {-0.5, 0, 0.5, 0.3}};
  EXPECT_EQ(guided_homography(five),
            rotation_homography(rotation_to_vertical(fit_vanishing_point(
                                    std::vector{tilted, tilted, tilted, tilted})),
                                1.5));
  EXPECT_TRUE(guided_homography({}).is_identity());
}

TEST(GuidedHomographyTest, ConvergingGuidesKeepTheCentre) {
  // Verticals converging downwards, horizontals converging to the right.
  const std::vector<LineSegment> guides{{-0.6, -0.8, -0.5, 0.8},
                                        {0.6, -0.8, 0.5, 0.8},
                                        {-0.8, -0.5, 0.8, -0.45},
                                        {-0.8, 0.5, 0.8, 0.45}};
  const Homography h = guided_homography(guides);
  const auto [x0, y0] = map(h, 0, 0);
  EXPECT_NEAR(x0, 0, 1e-12);
  EXPECT_NEAR(y0, 0, 1e-12);
  const auto [ax, ay] = map(h, 1e-4, 0);
  const auto [bx, by] = map(h, 0, 1e-4);
  EXPECT_NEAR(std::fabs(ax * by - ay * bx) / 1e-8, 1.0, 1e-6);
  // Both vertical guides come out parallel.
  auto dir = [&](const LineSegment& l) {
    const auto [ax1, ay1] = map(h, l.x1, l.y1);
    const auto [ax2, ay2] = map(h, l.x2, l.y2);
    return std::atan2(ax2 - ax1, ay2 - ay1);
  };
  EXPECT_NEAR(dir(guides[0]), dir(guides[1]), 1e-9);
}

TEST(FrameHomographyTest, ModesAndStoredTransform) {
  sandrel_develop::DevelopSettings s;
  s.geometry.upright_transform = std::array<double, 9>{1, 0.1, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_TRUE(frame_homography(s, 600, 400).is_identity());
  s.geometry.upright = sandrel_develop::UprightMode::Auto;
  EXPECT_EQ(frame_homography(s, 600, 400).m, *s.geometry.upright_transform);
  s.geometry.upright = sandrel_develop::UprightMode::Guided;
  EXPECT_TRUE(frame_homography(s, 600, 400).is_identity());
  // A guide along the left third of a 600 x 400 photo, tilted: in centred units the photo spans
  // x from -1 to 1 and y from -2/3 to 2/3.
  s.geometry.guides = {{{0.3, 0.1}, {0.32, 0.9}}};
  const LineSegment centred{(0.3 * 600 - 300) / 300, (0.1 * 400 - 200) / 300,
                            (0.32 * 600 - 300) / 300, (0.9 * 400 - 200) / 300};
  EXPECT_EQ(frame_homography(s, 600, 400), guided_homography(std::vector{centred}));
  s.geometry.upright = sandrel_develop::UprightMode::Level;
  s.geometry.upright_transform.reset();
  EXPECT_TRUE(frame_homography(s, 600, 400).is_identity());
}

}  // namespace
}  // namespace sandrel_pipeline::upright
