#include "sandrel/pipeline/masks/gradients.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace sandrel_pipeline::masks {
namespace {

geometry::Frame frame_of(double w, double h) {
  geometry::Frame f;
  f.src_w = std::uint64_t(w);
  f.src_h = std::uint64_t(h);
  f.ow = w;
  f.oh = h;
  return f;
}

TEST(LinearGradient, StartHalfwayEndAndBeyond) {
  // A 100 x 50 photo at its own size; long-edge units are x / 100. Ramp from x = 20 to x = 60.
  const geometry::Frame f = frame_of(100, 50);
  const LinearParams p{{0.2, 0.0}, {0.4, 0.0}, 0.16};
  std::vector<float> plane(100 * 50, -1.0f);
  linear_gradient(f, 100, 50, plane, p);
  const auto at = [&](int x) { return plane[10 * 100 + x]; };
  EXPECT_EQ(at(5), 1.0f);
  EXPECT_NEAR(at(19), 1.0f - 0.0f, 1e-6f);  // centre 19.5 lies before the start
  EXPECT_NEAR(at(39), 1.0f - (3.0f - 2.0f * 0.4875f) * 0.4875f * 0.4875f, 1e-5f);
  EXPECT_EQ(at(70), 0.0f);
  // Start and end together: direction 0, floored length: 1 everywhere.
  linear_gradient(f, 100, 50, plane, LinearParams{{0.5, 0.5}, {0.0, 0.0}, 1e-12});
  for (const float v : plane) ASSERT_EQ(v, 1.0f);
  // A horizontal flip mirrors the plane.
  geometry::Frame flipped = f;
  flipped.flip_h = true;
  std::vector<float> a(100 * 50), b(100 * 50);
  linear_gradient(f, 100, 50, a, p);
  linear_gradient(flipped, 100, 50, b, p);
  for (int x = 0; x < 100; ++x) EXPECT_EQ(a[x], b[99 - x]) << x;
  std::vector<float> untouched(4, 7.0f);
  linear_gradient(f, 0, 4, untouched, p);
  EXPECT_EQ(untouched, std::vector<float>(4, 7.0f));
}

TEST(RadialGradient, FeatherRampAndInvert) {
  // Circle of radius 0.4 (long-edge units) at the centre of a 200 x 200 photo rendered 200 x 200.
  const geometry::Frame f = frame_of(200, 200);
  RadialParams p{{0.5, 0.5}, 1.0, 0.0, 0.4, 0.4, 0.5f, false};
  std::vector<float> plane(200 * 200);
  radial_gradient(f, 200, 200, plane, p);
  // Pixel x at row 99 has centre (x + 0.5, 99.5): r = |x + 0.5 - 100| / 80 (y offset 0.5).
  const auto r_of = [](int x) { return std::hypot((x + 0.5) - 100.0, -0.5) / 80.0; };
  const auto at = [&](const std::vector<float>& v, int x) { return v[99 * 200 + x]; };
  EXPECT_EQ(at(plane, 100), 1.0f);          // r well under 0.5
  EXPECT_EQ(at(plane, 199), 0.0f);          // r above 1
  const int mid = 160;                      // r = 0.756
  const float t = (float(r_of(mid)) - 0.5f) / 0.5f;
  EXPECT_NEAR(at(plane, mid), 1.0f - (3.0f - 2.0f * t) * t * t, 1e-5f);
  p.invert = true;
  std::vector<float> inv(200 * 200);
  radial_gradient(f, 200, 200, inv, p);
  for (std::size_t i = 0; i < inv.size(); ++i) ASSERT_EQ(inv[i], 1.0f - plane[i]);
  // Feather 0: full coverage to r = 0.99, a ramp to r = 1.
  p = {{0.5, 0.5}, 1.0, 0.0, 0.4, 0.4, 0.0f, false};
  radial_gradient(f, 200, 200, plane, p);
  EXPECT_EQ(at(plane, 178), 1.0f);  // r = 0.981
  EXPECT_EQ(at(plane, 180), 0.0f);  // r = 1.006
}

TEST(Gradients, FollowTheCropAndAWarpOnPhoto) {
  // A crop of the right half places the ramp at the same photo position.
  const LinearParams p{{0.6, 0.0}, {0.2, 0.0}, 0.04};
  geometry::Frame whole = frame_of(200, 100);
  geometry::Frame half = whole;
  half.crop.rect = {0.5, 0.0, 1.0, 1.0};
  std::vector<float> a(200 * 100), b(100 * 100);
  linear_gradient(whole, 200, 100, a, p);
  linear_gradient(half, 100, 100, b, p);
  for (int x = 0; x < 100; ++x) EXPECT_EQ(b[x], a[100 + x]) << x;

  // On-photo masks go through the warp's green channel.
  geometry::Frame warped = whole;
  warped.warp = optics::Warp::identity(200, 100);
  warped.warp->k1 = 0.3;
  warped.masks_on_photo = true;
  std::vector<float> w(200 * 100);
  linear_gradient(warped, 200, 100, w, p);
  const geometry::MaskSpace m = warped.to_mask_space(200, 100);
  const sandrel_develop::Point u = m.to_source(130.5, 0.5);
  const float t = float((u.x * 200.0 / 200.0 - 0.6) * 0.2 / 0.04);
  const float tc = std::min(std::max(t, 0.0f), 1.0f);
  EXPECT_EQ(w[130], 1.0f - (3.0f - (tc + tc)) * (tc * tc));
  EXPECT_NE(w[130], a[130]);
}

TEST(Gradients, ValuesOfManyPositionsEqualEachOne) {
  // Positions on and off the shapes, on their edges and not finite, in runs of every length up to
  // a few lanes past a multiple of four.
  std::vector<sandrel_develop::Point> pos;
  for (int i = 0; i < 37; ++i) pos.push_back({-0.3 + 0.045 * i, 0.8 - 0.031 * i});
  pos[5] = {0.5, 0.5};
  pos[9] = {0.5 + 0.2, 0.5};
  pos[17] = {std::nan(""), 0.5};
  pos[22] = {INFINITY, 0.1};
  pos[30] = {0.2, 0.0};
  const RadialParams radials[] = {{{0.5, 0.5}, 1.0, 0.0, 0.2, 0.1, 0.5f, false},
                                  {{0.4, 0.6}, std::cos(0.7), std::sin(0.7), 0.3, 0.05, 0.0f, true},
                                  {{0.5, 0.5}, 1.0, 0.0, 1e-6, 1e-6, 1.0f, false}};
  const LinearParams linears[] = {{{0.2, 0.0}, {0.4, 0.0}, 0.16},
                                  {{0.1, 0.9}, {0.5, -0.6}, 0.61},
                                  {{0.5, 0.5}, {0.0, 0.0}, 1e-12}};
  const auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (std::size_t n = 0; n <= pos.size(); ++n) {
    std::vector<float> out(n + 1, -7.0f);
    for (const RadialParams& p : radials) {
      radial_values(pos.data(), n, p, out.data());
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_TRUE(same(out[i], radial_at(pos[i], p))) << n << " " << i;
      ASSERT_EQ(out[n], -7.0f);
    }
    for (const LinearParams& p : linears) {
      linear_values(pos.data(), n, p, out.data());
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_TRUE(same(out[i], linear_at(pos[i], p))) << n << " " << i;
      ASSERT_EQ(out[n], -7.0f);
    }
  }
}

}  // namespace
}  // namespace sandrel_pipeline::masks
