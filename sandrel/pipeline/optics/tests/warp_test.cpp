/*
 * These tests pin the numbers of the lens warp: positions from corrected_to_source and
 * to_corrected, gains from warp_gain, the per_channel decision, profile orientation and the crop
 * border test. Most cases start from an identity warp, switch on one correction and compare with a
 * result worked out by hand, so a failure points at one step of the chain. The orientation test
 * instead compares two routes through the code, using a deliberately lopsided profile. NaN inputs
 * are included because several branches depend on how NaN compares.
 */
#include "sandrel/pipeline/optics/warp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sandrel_pipeline::optics {
namespace {

// NaN compares unequal even to itself, which is what the NaN cases in the tables below turn on.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void expect_point(Point got, double x, double y, double tol = 1e-9) {
  EXPECT_NEAR(got.x, x, tol);
  EXPECT_NEAR(got.y, y, tol);
}

// A profile with every part filled and nothing symmetric, so that a wrong orientation of any
// centre or tangential pair shows.
EmbeddedLens busy_lens() {
  EmbeddedLens lens;
  EmbeddedWarp ew;
  ew.planes[0] = {1.002, -0.03, 0.01, 0.002, 0.004, -0.006};
  ew.planes[1] = {1.0, -0.03, 0.012, 0.001, 0.003, -0.005};
  ew.planes[2] = {0.998, -0.028, 0.01, 0.002, 0.002, -0.004};
  ew.center = {0.46, 0.57};
  ew.radius = 0.6;
  lens.warp = ew;
  EmbeddedVignette v;
  v.k = {-0.3, 0.05, 0.0, 0.0, 0.0};
  v.center = {0.52, 0.41};
  v.radius = 0.7;
  lens.vignette = v;
  EmbeddedWarpStage st;
  // Entries 1 and 16 grow with the channel, 0.01, 0.02, 0.03 and -0.002, -0.004, -0.006, so that
  // reading the wrong channel's plane changes the result. Entries 17 and 18 are in order, so the
  // radius clamp to 0..1.2 is in force.
  for (std::size_t c = 0; c < 3; ++c) {
    st.planes[c][0] = 1.0;
    st.planes[c][1] = 0.01 * double(c + 1);
    st.planes[c][2] = -0.02;
    st.planes[c][15] = 0.003;
    st.planes[c][16] = -0.002 * double(c + 1);
    st.planes[c][17] = 0.0;
    st.planes[c][18] = 1.2;
  }
  st.center = {0.55, 0.44};
  st.radius = 0.5;
  // The stage is copied into slot 2 before it is edited, so slot 0 shares its planes and radius
  // but has another centre and the reciprocal form.
  lens.stages[2] = st;
  st.reciprocal = true;
  st.center = {0.49, 0.53};
  lens.stages[0] = st;
  return lens;
}

TEST(WarpTest, RadialDistortionPullsTheCornerToFourFifths) {
  Warp warp = Warp::identity(600, 400);
  warp.k1 = -0.2;
  expect_point(warp.corrected_to_source(600, 400, 1), 300 + 0.8 * 300, 200 + 0.8 * 200);
  expect_point(warp.corrected_to_source(300, 200, 0), 300, 200);
}

// The point is 200 px right of the centre, so red lands at 399.4 and blue at 400.2, while green,
// with offset 0, skips the step.
TEST(WarpTest, ChromaticScaleMovesOnlyItsChannel) {
  Warp warp = Warp::identity(400, 400);
  warp.ca = {-0.003, 0.0, 0.001};
  expect_point(warp.corrected_to_source(400, 200, 0), 200 + 0.997 * 200, 200);
  expect_point(warp.corrected_to_source(400, 200, 1), 400, 200);
  expect_point(warp.corrected_to_source(400, 200, 2), 200 + 1.001 * 200, 200);
  EXPECT_TRUE(warp.per_channel());
}

TEST(WarpTest, ChannelAboveTwoStopsTheProgram) {
  // The threadsafe style runs the death statement in a freshly started copy of the test program
  // instead of a bare fork. The empty pattern below accepts whatever is written to stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Warp warp = Warp::identity(10, 10);
  EXPECT_DEATH(warp.corrected_to_source(1, 1, 3), "");
}

TEST(WarpTest, LensWeightScalesTheDisplacement) {
  EmbeddedLens lens;
  EmbeddedWarp ew;
  // All three planes are equal, so the lens moves the channels together.
  for (auto& p : ew.planes) p = {1.01, 0, 0, 0, 0, 0};
  ew.center = {0.5, 0.5};
  ew.radius = 1.0;
  lens.warp = ew;
  Warp warp = Warp::identity(200, 100);
  warp.lens = lens;
  // A weight of 2 goes past the profile's own position: (180, 90) ends at (181.6, 90.8), twice the
  // displacement of weight 1.
  for (double weight : {1.0, 2.0, 0.5}) {
    warp.lens_dist = weight;
    // A pure scale by 1.01 about (100, 50): the displacement at (180, 90) is 0.01 * (80, 40).
    expect_point(warp.corrected_to_source(180, 90, 1), 180 + weight * 0.8, 90 + weight * 0.4);
  }
  // Weight 0 skips the lens block even though a profile is present.
  warp.lens_dist = 0.0;
  expect_point(warp.corrected_to_source(180, 90, 1), 180, 90);
  EXPECT_FALSE(warp.per_channel());
}

TEST(WarpTest, StagesClampDivideAndRunLastSlotFirst) {
  // Polynomial 1 + 0.5 r on a stage centred in a 100 x 100 image with radius 0.5 (unit 50 px).
  EmbeddedWarpStage st;
  // Entries 17 and 18 keep their zero defaults, which count as an ordered range and hold the
  // radius at 0.
  for (auto& p : st.planes) {
    p[0] = 1.0;
    p[1] = 0.5;
  }
  st.center = {0.5, 0.5};
  st.radius = 0.5;
  Warp warp = Warp::identity(100, 100);
  warp.lens_dist = 1.0;
  auto with = [&](EmbeddedWarpStage s, std::size_t slot) {
    EmbeddedLens lens;
    lens.stages[slot] = s;
    warp.lens = lens;
    return warp.corrected_to_source(90, 50, 1);  // r = 0.8
  };
  // r_lo = r_hi = 0 (ordered): r clamped to 0, the polynomial is 1 and nothing moves.
  expect_point(with(st, 1), 90, 50);
  // r_lo > r_hi: evaluated at the real radius: 0.8 * 1.4 = 1.12 units.
  st.planes[1][17] = 1.0;
  expect_point(with(st, 1), 50 + 1.12 * 50, 50);
  st.reciprocal = true;
  // The same polynomial value now divides: 0.8 / 1.4 = 0.571 units, or about x = 78.57.
  expect_point(with(st, 1), 50 + 0.8 / 1.4 * 50, 50);

  // Two stages, a doubling about the centre in slot 2 and a halving about the left edge's
  // middle in slot 0: the other order would give (10, 50).
  EmbeddedWarpStage doubling;
  // With entry 17 above entry 18 the radius clamp is off. The polynomial is the constant 2, so the
  // stage is a plain doubling at every radius.
  for (auto& p : doubling.planes) p[0] = 2.0, p[17] = 1, p[18] = 0;
  doubling.center = {0.5, 0.5};
  doubling.radius = 0.5;
  EmbeddedWarpStage off_centre = doubling;
  for (auto& p : off_centre.planes) p[0] = 0.5;
  off_centre.center = {0.0, 0.5};
  EmbeddedLens lens;
  lens.stages[2] = doubling;
  lens.stages[0] = off_centre;
  warp.lens = lens;
  // (60, 50) -> doubling about (50, 50): (70, 50) -> halving about (0, 50): (35, 50).
  expect_point(warp.corrected_to_source(60, 50, 1), 35, 50);
}

TEST(WarpTest, PerspectiveStepUsesTheInverseInCentredUnits) {
  Warp warp = Warp::identity(400, 200);
  expect_point(warp.to_corrected({10, 20}), 10, 20);
  // Only persp_inv does the mapping; persp matters here just for not being the identity, which
  // would return the point early.
  warp.persp.m = {2, 0, 0, 0, 2, 0, 0, 0, 1};
  warp.persp_inv.m = {0.5, 0, 0, 0, 0.5, 0, 0, 0, 1};
  // The point is (1, -0.5) in centred units of 200 px. Halved to (0.5, -0.25), it gives 200 + 100
  // = 300 and 100 - 50 = 50.
  expect_point(warp.to_corrected({400, 0}), 300, 50);
  // A projective inverse: d = 1 + 0.5 u with u = (t.x - 200) / 200.
  warp.persp_inv.m = {1, 0, 0, 0, 1, 0, 0.5, 0, 1};
  expect_point(warp.to_corrected({400, 100}), 200 + 200 * (1 / 1.5), 100);
  // A vanishing denominator is floored; the result stays a number.
  warp.persp_inv.m = {0, 0, 1, 0, 0, 1, 0, 0, 0};
  const Point far = warp.to_corrected({10, 10});
  EXPECT_FALSE(std::isnan(far.x));
}

TEST(WarpTest, VignetteGainCornersCentreAndCap) {
  Warp warp = Warp::identity(600, 400);
  warp.vig_stops = 1.5;
  warp.vig_power = 4.0;
  EXPECT_TRUE(warp.gain_active());
  // At a corner the radius is 1, so the falloff exponent has no influence and the gain is the full
  // 1.5 stops.
  EXPECT_NEAR(warp_gain(warp, {0, 0}), std::pow(2.0, 1.5), 1e-12);
  EXPECT_NEAR(warp_gain(warp, {600, 400}), std::pow(2.0, 1.5), 1e-12);
  EXPECT_DOUBLE_EQ(warp_gain(warp, {300, 200}), 1.0);
  // This point is about 82 half diagonals out, but the radius is capped at 1.5, giving 1.5 *
  // 5.0625 = 7.59 stops.
  EXPECT_NEAR(warp_gain(warp, {30000, 200}), std::exp2(1.5 * std::pow(1.5, 4.0)), 1e-9);
}

TEST(WarpTest, LensVignetteBlendsByItsWeight) {
  EmbeddedLens lens;
  EmbeddedVignette v;
  v.k = {0.5, 0, 0, 0, 0};
  v.center = {0.5, 0.5};
  v.radius = 0.5;
  lens.vignette = v;
  // r^2 = 50^2 / 100^2 = 0.25: gain 1.125.
  EXPECT_DOUBLE_EQ(v.gain(150, 50, 200, 100), 1.125);
  Warp warp = Warp::identity(200, 100);
  warp.lens = lens;
  EXPECT_FALSE(warp.gain_active());
  EXPECT_DOUBLE_EQ(warp_gain(warp, {150, 50}), 1.0);
  warp.lens_vig = 2.0;
  EXPECT_TRUE(warp.gain_active());
  // The weight scales the distance from 1: 1 + 2 * (1.125 - 1) = 1.25.
  EXPECT_DOUBLE_EQ(warp_gain(warp, {150, 50}), 1.25);
  // Higher powers: k4 alone at r^2 = 0.25 gives 1 + k4 / 1024.
  v.k = {0, 0, 0, 0, 1024};
  EXPECT_DOUBLE_EQ(v.gain(150, 50, 200, 100), 2.0);
}

TEST(WarpTest, PerChannelCases) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(Warp&);
    bool expected;
  };
  const Case cases[] = {
      {"identity", [](Warp&) {}, false},
      {"green ca", [](Warp& w) { w.ca[1] = 0.001; }, true},
      {"equal ca", [](Warp& w) { w.ca = {0.001, 0.001, 0.001}; }, false},
      {"NaN ca", [](Warp& w) { w.ca = {kNaN, kNaN, kNaN}; }, true},
      {"lens unweighted", [](Warp& w) { w.lens = busy_lens(); }, false},
      {"lens weighted", [](Warp& w) { w.lens = busy_lens(), w.lens_dist = 1; }, true},
      {"stage planes differ",
       [](Warp& w) {
         // Without the rectilinear warp only the stages can make the channels differ, so this
         // reaches the stage loop of per_channel.
         EmbeddedLens lens = busy_lens();
         lens.warp.reset();
         w.lens = lens;
         w.lens_dist = 1;
       },
       true},
      {"same planes",
       [](Warp& w) {
         // Default planes are all zero and therefore equal, so weight and profile alone do not
         // split the channels.
         EmbeddedLens lens;
         lens.warp = EmbeddedWarp{};
         lens.stages[1] = EmbeddedWarpStage{};
         w.lens = lens;
         w.lens_dist = 1;
       },
       false},
      {"NaN plane",
       [](Warp& w) {
         EmbeddedLens lens;
         lens.warp = EmbeddedWarp{};
         // The three planes hold the same NaN, yet NaN != NaN makes them count as different.
         for (auto& p : lens.warp->planes) p[3] = kNaN;
         w.lens = lens;
         w.lens_dist = 1;
       },
       true},
  };
  for (const Case& c : cases) {
    Warp warp = Warp::identity(100, 100);
    c.edit(warp);
    EXPECT_EQ(warp.per_channel(), c.expected) << c.name;
  }
}

TEST(EmbeddedLensTest, OrientationMovesCentres) {
  EmbeddedLens lens;
  lens.vignette = EmbeddedVignette{};
  lens.vignette->center = {0.3, 0.2};
  const EmbeddedLens r90 = EmbeddedLens::oriented(lens, 5, 600, 400);
  const EmbeddedLens r270 = EmbeddedLens::oriented(lens, 7, 600, 400);
  expect_point(r90.vignette->center, 0.8, 0.3);
  expect_point(r270.vignette->center, 0.2, 0.7);
  // A turn by code 5 followed by code 7 cancels out. The size passed is the turned one, 400 x 600.
  const EmbeddedLens back = EmbeddedLens::oriented(r90, 7, 400, 600);
  expect_point(back.vignette->center, 0.3, 0.2);
  EXPECT_EQ(EmbeddedLens::oriented(busy_lens(), 0, 600, 400), busy_lens());
}

// Orienting a profile and then mapping in the oriented image agrees with mapping in the
// unoriented image and then orienting the result, for every code and channel.
TEST(EmbeddedLensTest, OrientedProfileCommutesWithTheMapping) {
  const double W = 600, H = 400;
  const Point samples[] = {{37, 51}, {580, 12}, {300, 390}, {455, 222}};
  for (std::uint8_t code = 0; code < 8; ++code) {
    const bool swap = code >= 4;
    const double W2 = swap ? H : W, H2 = swap ? W : H;
    auto to_oriented = [&](Point p) {
      // Normalised positions move as the table's centres do.
      EmbeddedLens probe;
      // The orientation of points is internal to warp.cpp, so a throwaway vignette centre carries
      // the sample through it as a fraction of the image.
      probe.vignette = EmbeddedVignette{};
      probe.vignette->center = {p.x / W, p.y / H};
      const Point n = EmbeddedLens::oriented(probe, code, W, H).vignette->center;
      return Point{n.x * W2, n.y * H2};
    };
    Warp plain = Warp::identity(W, H);
    plain.lens = busy_lens();
    plain.lens_dist = 1.0;
    Warp turned = Warp::make(busy_lens(), code, W, H);
    EXPECT_EQ(turned.w, W2);
    EXPECT_EQ(turned.h, H2);
    // Warp::make leaves the weight at 0, which would map every point to itself, so it is set to
    // match the plain warp.
    turned.lens_dist = 1.0;
    for (const Point& p : samples) {
      for (unsigned ch = 0; ch < 3; ++ch) {
        const Point s = plain.corrected_to_source(p.x, p.y, ch);
        const Point q = to_oriented(p);
        const Point s2 = turned.corrected_to_source(q.x, q.y, ch);
        const Point want = to_oriented(s);
        EXPECT_NEAR(s2.x, want.x, 1e-9) << int(code) << " ch " << ch;
        EXPECT_NEAR(s2.y, want.y, 1e-9) << int(code) << " ch " << ch;
      }
    }
  }
}

TEST(CropFitTest, EdgesEscapeUnderBarrelAndReturnWhenShrunk) {
  // The unit crop square onto the whole 300 x 200 image.
  const sandrel_develop::Affine full{300, 0, 0, 200, 0, 0};
  Warp warp = Warp::identity(300, 200);
  CropFit fit = CropFit::make(warp, full);
  EXPECT_EQ(fit.channel_count, 1u);
  // At full size the edges lie exactly on the image border, which counts as inside. Step 48 is
  // included to reach t = 1.
  for (unsigned i = 0; i <= 48; ++i) EXPECT_FALSE(fit.edge_escapes(i)) << i;

  warp.k1 = 0.2;
  fit = CropFit::make(warp, full);
  // Step 24 is the middle of each edge. The top one, 100 px from the centre, is scaled by 1 + 0.2
  // * 10000 / 32500 = 1.06 and lands about 6 px above the image.
  EXPECT_TRUE(fit.edge_escapes(24));
  // Halving brings the crop corners to half the radius, where the factor is only 1.05, so they
  // stay well inside.
  fit.shrink = 0.5;
  for (unsigned i = 0; i <= 48; ++i) EXPECT_FALSE(fit.edge_escapes(i)) << i;

  // Only red leaves the image: the fit tests all three channels.
  warp = Warp::identity(300, 200);
  warp.ca = {0.01, 0, 0};
  fit = CropFit::make(warp, full);
  EXPECT_EQ(fit.channel_count, 3u);
  // Step 0 includes the corner (0, 0), which red moves to (-1.5, -1).
  EXPECT_TRUE(fit.edge_escapes(0));

  warp = Warp::identity(300, 200);
  warp.k1 = kNaN;
  EXPECT_TRUE(CropFit::make(warp, full).edge_escapes(10));
}

}  // namespace
}  // namespace sandrel_pipeline::optics
