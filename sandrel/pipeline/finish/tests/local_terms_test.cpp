/*
 * Checks the per-pixel local adjustments on planes of two values, with expected numbers written
 * out from the formulas. local_colour comes first in the chain: it gives the adjusted colour and
 * its log luminance l1, which local_tone_ev then takes to sum the tone terms in stops. Settings
 * reach both from the render's LocalParams and from the words of a mask, and the tests mostly
 * switch on one at a time so that its term stands alone.
 */
#include "sandrel/pipeline/finish/local_terms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace sandrel_pipeline::finish {
namespace {

using sandrel_raster::Plane32f;

Plane32f plane(std::vector<float> v) {
  // Read before v is moved from: braces evaluate left to right, so v.size() inside them would see
  // the moved-from vector.
  const std::size_t n = v.size();
  return Plane32f{std::move(v), n, 1};
}

masks::MaskTerms terms(std::initializer_list<std::pair<std::size_t, float>> set) {
  masks::MaskTerms t;
  for (auto [i, v] : set) t.words[i] = v;
  return t;
}

// Detail terms work on log_l minus the blurred plane: texture at pixel 1 gives 1.0 - 0.6 = 0.4.
struct Fixture {
  Plane32f log_l = plane({-0.5f, 1.0f});
  Plane32f texture = plane({-0.8f, 0.6f});
  Plane32f clarity = plane({-0.2f, 0.9f});
  Plane32f sharpen = plane({-0.6f, 0.95f});
  Plane32f dark = plane({0.05f, 0.0f});
  // The pointers lead into this fixture, which must outlive the result. base and log_l are the
  // same plane here.
  LocalPlanes planes() const {
    LocalPlanes p;
    p.log_l = &log_l;
    p.base = &log_l;
    p.texture = &texture;
    p.clarity = &clarity;
    p.sharpen = &sharpen;
    p.dark = &dark;
    return p;
  }
};

TEST(LocalTermsTest, NeutralSettingsOnlyGain) {
  const Fixture f;
  LocalParams params;
  params.gain = 2.0f;
  params.ev = 1.0f;
  const LocalColour out = local_colour(f.planes(), params, 1, {0.1f, 0.2f, 0.3f}, {});
  EXPECT_EQ(out.c, (Rgb{0.2f, 0.4f, 0.6f}));
  // The plane's 1.0 plus ev 1.0. The ev is log2 of the gain, passed separately, so the two must be
  // set to agree.
  EXPECT_EQ(out.l1, 2.0f);
  EXPECT_EQ(local_tone_ev(f.planes(), params, 1, 2.0f, out.l1, {}), 0.0f);
}

TEST(LocalTermsTest, DehazeClampsAmountAndTransmission) {
  const Fixture f;
  LocalParams params;
  params.air = 0.1f;
  params.air_pre = 0.05f;
  params.dehaze = 3.0f;
  const Rgb p{0.2f, 0.3f, 0.4f};
  const LocalColour three = local_colour(f.planes(), params, 0, p, {});
  params.dehaze = 1.0f;
  const LocalColour one = local_colour(f.planes(), params, 0, p, {});
  EXPECT_EQ(three.c, one.c);
  // d = min(0.05 / 0.05, 0.2 / 0.1) = 1: transmission max(0.05, 0.12).
  EXPECT_FLOAT_EQ(one.c[0], (0.2f - 0.1f * 0.88f) / 0.12f);
  // Pixel 1 has a dark value of 0: positive dehaze leaves it, negative still pulls it.
  const Rgb q{0.5f, 0.0f, 0.5f};
  EXPECT_EQ(local_colour(f.planes(), params, 1, q, {}).c, q);
  // The pull goes towards 0.09 with a share of 0.245: 0.5 drops to about 0.3996, and 0 rises to
  // about 0.022.
  params.dehaze = -2.0f;
  const LocalColour neg = local_colour(f.planes(), params, 1, q, {});
  EXPECT_FLOAT_EQ(neg.c[0], 0.5f + (0.09f - 0.5f) * 0.245f);
  EXPECT_FLOAT_EQ(neg.c[1], 0.09f * 0.245f);
}

TEST(LocalTermsTest, ExposureTemperatureAndTheirLogLuminance) {
  const Fixture f;
  const LocalParams params;
  const Rgb p{0.18f, 0.18f, 0.18f};
  const LocalColour up = local_colour(f.planes(), params, 0, p, terms({{0, 1.0f}}));
  EXPECT_EQ(up.c, (Rgb{0.36f, 0.36f, 0.36f}));
  // Measured from the new colour, log2(0.36 / 0.18) = 1; adding a stop to the plane's -0.5 would
  // give 0.5.
  EXPECT_NEAR(up.l1, 1.0f, 1e-6f);
  // Warmer keeps the luminance.
  const LocalColour warm = local_colour(f.planes(), params, 0, p, terms({{1, 0.5f}}));
  EXPECT_GT(warm.c[0], warm.c[2]);
  EXPECT_NEAR(0.2627f * warm.c[0] + 0.678f * warm.c[1] + 0.0593f * warm.c[2], 0.18f, 1e-6f);
  EXPECT_EQ(warm.l1, -0.5f);  // log_l + ev: neither exposure nor dehaze moved it
}

TEST(LocalTermsTest, ToneTermsAndMissingPlanes) {
  const Fixture f;
  LocalParams params;
  params.texture = 0.5f;
  // Texture at pixel 1: det = 0.4, 1.1 * 0.5 * 0.4 * (1 - 0.6 * smoothstep(0.4, 1.6, 0.4)).
  EXPECT_FLOAT_EQ(local_tone_ev(f.planes(), params, 1, 1.0f, 1.0f, {}), 1.1f * 0.5f * 0.4f);
  LocalPlanes bare = f.planes();
  bare.texture = nullptr;
  EXPECT_EQ(local_tone_ev(bare, params, 1, 1.0f, 1.0f, {}), 0.0f);

  // Sharpening: the older generation reads the texture plane, the newer the sharpen plane.
  params = {};
  params.sharpen = 0.5f;
  EXPECT_FLOAT_EQ(local_tone_ev(f.planes(), params, 1, 0.0f, 0.0f, {}), 1.3f * 0.5f * 0.4f);
  params.sharpen_v3 = true;
  params.sharpen_gain = 2.0f;
  params.sharpen_limit = 0.5f;
  // A detail of 0.05 against the limit 0.5 divides the plain 0.35 by 1.1, giving about 0.318.
  const float det = 1.0f - 0.95f;
  EXPECT_FLOAT_EQ(local_tone_ev(f.planes(), params, 1, 0.0f, 0.0f, {}),
                  7.0f * 0.5f * 2.0f * det / (1.0f + det / 0.5f));

  // Shadows at a deep base value: full weight.
  params = {};
  params.shadows = 0.5f;
  EXPECT_FLOAT_EQ(local_tone_ev(f.planes(), params, 0, -6.0f, 0.0f, {}), 1.7f * 0.5f);
  // Mask contrast: 0.14 * amount * clamp(l1, -6, 4).
  EXPECT_FLOAT_EQ(local_tone_ev(f.planes(), {}, 0, 0.0f, 9.0f, terms({{3, 1.0f}})), 0.14f * 4.0f);
}

TEST(LocalTermsTest, PixelBeyondThePlanesThrows) {
  const Fixture f;
  // Settings are neutral and no mask word is set, yet index 5 in planes of two values still
  // throws: the bounds check does not depend on an active term.
  EXPECT_THROW(local_colour(f.planes(), {}, 5, {0, 0, 0}, {}), std::out_of_range);
  EXPECT_THROW(local_tone_ev(f.planes(), {}, 5, 0, 0, {}), std::out_of_range);
}

}  // namespace
}  // namespace sandrel_pipeline::finish
