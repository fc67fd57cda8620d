/*
 * Checks the fitting of a camera look, that is a colour matrix, an optional hue and saturation
 * table and a tone curve, against pictures whose answer is known. The helpers draw repeatable
 * pseudo-random raw colours, pass them through a chosen matrix and tone to get the matching JPEG,
 * and the tests expect the fits to find these again. Grey and negative JPEGs drive the fallback
 * and refusal paths. The later tests call the model fit that chooses between the photo's own fit
 * and a built-in profile, and several tests read the captured profile text to learn which path was
 * taken.
 */
#include "rawload/camera_preview/look_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include <tbb/task_arena.h>

#include "base/parallel.h"
#include "rawload/camera_preview/measures.h"
#include "rawload/camera_preview/model_fit.h"
#include "sandrel/pipeline/prepare_helpers.h"

namespace rawload::camera_preview {
namespace {

// A smooth tone unlike the default filmic one.
CameraTone known_tone() {
  std::array<CameraTone::Knot, 32> k{};
  for (std::size_t i = 0; i < 32; ++i) {
    // Log-spaced from 0.005 to 0.005 * 400 = 2.0. The curve rises throughout and stays below 0.95:
    // x = 2.0 gives 0.95 * 2 / 2.35, about 0.81.
    const double x = 0.005 * std::pow(400.0, static_cast<double>(i) / 31.0);
    k[i] = {static_cast<float>(x), static_cast<float>(0.95 * x / (x + 0.35))};
  }
  return *CameraTone::from_knots(k);
}

// A colour matrix that keeps Rec.2020 luminance: its columns' weighted sums are the weights.
Mat3 known_matrix() {
  const double w[3] = {0.2627, 0.678, 0.0593};
  Mat3 e{{0.08, -0.05, 0.02, 0.0, 0.0, 0.0, 0.10, 0.06, -0.12}};
  // The middle row is solved so that the weighted sum of each column of e is zero. For column 0 it
  // is -(0.2627 * 0.08 + 0.0593 * 0.10) / 0.678, about -0.0397. Adding e to the identity then
  // leaves the luminance of any colour unchanged, so the tone and the matrix can be recovered
  // separately.
  for (int c = 0; c < 3; ++c) e.m[3 + c] = -(w[0] * e.m[c] + w[2] * e.m[6 + c]) / w[1];
  Mat3 m = Mat3::identity();
  for (int i = 0; i < 9; ++i) m.m[i] += e.m[i];
  return m;
}

std::uint32_t next(std::uint32_t& s) {
  // A linear congruential generator modulo 2^32, relying on unsigned wrap-around. The low bits of
  // such a generator repeat after short periods, so the shift drops eight of them and returns 24
  // bits.
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

// Both images share one size, and pixel i of one shows the same spot as pixel i of the other.
struct Proxies {
  Rgb32f raw;
  Rgb32f jpeg;
};

// 64 x 64 proxies of varied, moderately saturated colours; the JPEG is the raw through
// `matrix` and the tone, or grey (its luminance only), or the grey luminance negative.
enum class Jpeg { Colour, Grey, Negative, ColourNegative };

Proxies make_proxies(const Mat3& matrix, Jpeg kind) {
  const std::size_t w = 64, h = 64;
  Proxies p;
  p.raw.width = p.jpeg.width = w;
  p.raw.height = p.jpeg.height = h;
  p.raw.data.resize(3 * w * h);
  p.jpeg.data.resize(3 * w * h);
  const ToneLut table = tone_table(known_tone());
  std::uint32_t s = 12345;
  for (std::size_t i = 0; i < w * h; ++i) {
    // Brightness is spread evenly in the logarithm, from 0.03 up to just under 0.9, so dark tones
    // get as many samples as bright ones.
    const double l = 0.03 * std::pow(30.0, static_cast<double>(next(s) % 10000) / 10000.0);
    Rgb raw{};
    // Channels vary independently between 0.7 and just under 1.3 times the brightness, which gives
    // the matrix fit colours in many directions.
    for (int c = 0; c < 3; ++c) raw[c] = l * (0.7 + 0.6 * static_cast<double>(next(s) % 1000) / 1000.0);
    const Rgb o = tovira_develop::tone::apply_tone(multiply(matrix, raw), table);
    const double y = luminance(o);
    for (int c = 0; c < 3; ++c) {
      p.raw.data[3 * i + c] = static_cast<float>(raw[c]);
      double j = o[c];
      if (kind == Jpeg::Grey) j = y;
      // Brighter pixels become darker, so the order of luminance is reversed against the raw.
      if (kind == Jpeg::Negative) j = 0.8 - y;
      // Scaling the three channels alike keeps their ratios and turns the luminance y into 0.8 -
      // y. With y = 0.2 the factor is 3 and the new luminance 0.6.
      if (kind == Jpeg::ColourNegative) j = o[c] * (0.8 - y) / y;
      p.jpeg.data[3 * i + c] = static_cast<float>(j);
    }
  }
  return p;
}

// The ridge solution of the colour matrix, worked independently by Gaussian elimination.
Mat3 ridge_solution(const std::vector<SamplePair>& fit) {
  // Normal equations of the least-squares fit: a sums the products of the raw channels, and row c
  // of b sums their products with JPEG channel c.
  double a[3][3] = {}, b[3][3] = {};
  for (std::size_t i = 0; i < fit.size(); ++i) {
    // Leaves out pairs 0, 3, 6 and so on. The comparison to 1e-9 in the first test holds only if
    // the fit under test trains on the same two thirds.
    if (i % 3 == 0) continue;
    // Both colours are divided by their own luminance, so a bright pixel weighs no more than a
    // dark one with the same channel ratios.
    const double yr = luminance(fit[i].raw), yj = luminance(fit[i].jpeg);
    double u[3], v[3];
    for (int c = 0; c < 3; ++c) {
      u[c] = fit[i].raw[c] / yr;
      v[c] = fit[i].jpeg[c] / yj;
    }
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        a[r][c] += u[r] * u[c];
        b[c][r] += u[r] * v[c];
      }
    }
  }
  // The damping grows with the trace, so its relative strength does not depend on how many pairs
  // there are.
  const double l = 1e-4 * (a[0][0] + a[1][1] + a[2][2]);
  Mat3 out{};
  // The rows of the matrix are independent problems with the same left side, solved one at a time
  // as a 3 x 4 augmented system.
  for (int c = 0; c < 3; ++c) {
    double m[3][4];
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) m[r][k] = a[r][k] + (r == k ? l : 0.0);
      m[r][3] = b[c][r];
    }
    // No row exchange is needed: a sum of outer products plus a positive diagonal is positive
    // definite, so the pivots stay above zero.
    for (int p = 0; p < 3; ++p) {
      for (int r = p + 1; r < 3; ++r) {
        const double f = m[r][p] / m[p][p];
        for (int k = p; k < 4; ++k) m[r][k] -= f * m[p][k];
      }
    }
    double x[3];
    // Back substitution from the last unknown, since row r then needs just the values already
    // found.
    for (int r = 2; r >= 0; --r) {
      double s = m[r][3];
      for (int k = r + 1; k < 3; ++k) s -= m[r][k] * x[k];
      x[r] = s / m[r][r];
    }
    for (int k = 0; k < 3; ++k) out.m[3 * c + k] = x[k];
  }
  return out;
}

TEST(CameraToneFit, RecoversMatrixTableAndTone) {
  const Mat3 m = known_matrix();
  const Proxies p = make_proxies(m, Jpeg::Colour);
  setenv("SANDREL_PROFILE", "1", 1);
  testing::internal::CaptureStderr();
  const auto look = fit_camera_tone(p.raw, p.jpeg, std::nullopt, false, false, false, ToneCheck{});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(look) << err;
  const auto pairs = collect_pairs(p.raw, p.jpeg, 0.05f, false, 3.0f, false);
  ASSERT_TRUE(pairs);
  const Mat3 ridge = ridge_solution(pairs->fit);
  for (int i = 0; i < 9; ++i) {
    // The two tolerances ask different things: 0.01 that the true matrix is found in spite of
    // damping and tone, 1e-9 that the arithmetic equals the independent solution.
    EXPECT_NEAR(look->matrix.m[i], m.m[i], 0.01) << i;
    EXPECT_NEAR(look->matrix.m[i], ridge.m[i], 1e-9) << i;
  }
  // A fit may come without a table. If there is one it has to stay close to the identity cell {0,
  // 1, 1}, because the matrix and tone already explain the whole JPEG.
  if (look->hue_sat) {
    ASSERT_EQ(look->hue_sat->entries.size(), 1800u);
    for (const auto& cell : look->hue_sat->entries) {
      EXPECT_LE(std::abs(cell[0]), 0.5f);
      EXPECT_NEAR(cell[1], 1.0f, 0.01f);
      EXPECT_EQ(cell[2], 1.0f);
    }
  }
  const CameraTone k = known_tone();
  // Compared at the knots the fit chose, since their x positions need not be those of the known
  // curve.
  for (const auto& knot : look->tone.knots) EXPECT_NEAR(knot[1], k.eval(knot[0]), 1e-3) << knot[0];
  // The held-out RMS of the accepted look, read back from its profile line.
  const auto at = err.find("[profile] camera look holdout RMS ");
  ASSERT_NE(at, std::string::npos) << err;
  // Reads the number after the arrow in that line; the 3 skips the arrow and its space, and stod
  // stops at the first character that is not part of the number.
  const double rms = std::stod(err.substr(err.find("-> ", at) + 3));
  EXPECT_LT(rms, 0.01);
}

TEST(CameraToneFit, TableCellsEqualOnAnyThreadCount) {
  const Proxies p = make_proxies(known_matrix(), Jpeg::Colour);
  std::optional<CameraLook> a, b;
  // The arenas limit how many threads may join parallel work started inside execute. The results
  // are compared exactly, so sums must not depend on how the work was divided.
  tbb::task_arena one(1), eight(8);
  one.execute([&] { a = fit_camera_tone(p.raw, p.jpeg, std::nullopt, false, true, false, ToneCheck{}); });
  eight.execute([&] { b = fit_camera_tone(p.raw, p.jpeg, std::nullopt, false, true, false, ToneCheck{}); });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->hue_sat, b->hue_sat);
  EXPECT_EQ(a->tone.knots, b->tone.knots);
}

TEST(CameraToneFit, RefusedInputs) {
  const Proxies p = make_proxies(known_matrix(), Jpeg::Colour);
  // Proxies of different sizes, and an all-grey JPEG, give no pairs.
  Rgb32f cut = p.jpeg;
  // One row is removed from both the size and the data, so the image stays consistent in itself
  // and differs from the raw in height alone.
  cut.height -= 1;
  cut.data.resize(3 * cut.width * cut.height);
  EXPECT_FALSE(collect_pairs(p.raw, cut, 0.05f, false, 3.0f, false));
  const Proxies g = make_proxies(known_matrix(), Jpeg::Grey);
  EXPECT_FALSE(collect_pairs(g.raw, g.jpeg, 0.05f, false, 3.0f, false));
  EXPECT_FALSE(fit_camera_tone(g.raw, g.jpeg, ColourModel{}, false, false, false, ToneCheck{}));
  // Raw values of one chromaticity give no matrix.
  std::vector<SamplePair> flat;
  // The raw colours are multiples of (0.1, 0.05, 0.02). Divided by luminance they become one
  // single vector, which cannot determine three columns.
  for (int i = 0; i < 300; ++i) flat.push_back({{0.1 * (i + 1), 0.05 * (i + 1), 0.02 * (i + 1)}, {0.3, 0.2, 0.1}});
  EXPECT_FALSE(fit_matrix(flat));
  // Cells of saturation index 0 are the identity, and so are cells without nearby samples.
  HueSatBuckets buckets;
  // The indices below follow saturation + 5 * hue + 360 * value, where 360 is 72 hues times 5
  // saturations. Index 5 is saturation 0 at hue 1, index 52 is saturation 2 at hue 10, and index
  // 722 is saturation 2 at hue 0 and value 2, the cell near this sample.
  buckets[0].push_back({0.0, 0.5, 0.5, 10.0, 0.3});
  EXPECT_EQ(fit_hue_sat_cell(5, 5.0, 3, buckets), (std::array<float, 3>{0, 1, 1}));
  EXPECT_EQ(fit_hue_sat_cell(10 * 5 + 2, 5.0, 3, buckets), (std::array<float, 3>{0, 1, 1}));
  const auto near = fit_hue_sat_cell(2 + 5 * 0 + 360 * 2, 5.0, 3, buckets);
  // The sample's positive last two numbers must show up as a positive first entry and a second
  // entry above 1.
  EXPECT_GT(near[0], 0.0f);
  EXPECT_GT(near[1], 1.0f);
}

TEST(CameraToneFit, EdgeRuleInPairs) {
  // A step from luminance 0.1 to 0.4 (ratio 4) rejects its neighbours; 0.1 to 0.25 does not.
  for (const float top : {0.4f, 0.25f}) {
    Rgb32f raw;
    raw.width = 32;
    raw.height = 32;
    raw.data.resize(3 * 32 * 32);
    for (std::size_t i = 0; i < 32 * 32; ++i) {
      const float v = (i % 32) < 16 ? 0.1f : top;
      // Fixed channel factors keep one chromaticity across the step, so just the brightness
      // changes there.
      raw.data[3 * i] = v * 1.3f;
      raw.data[3 * i + 1] = v * 0.9f;
      raw.data[3 * i + 2] = v;
    }
    // The raw serves as its own JPEG, so the two pictures cannot disagree and the edge rule is
    // what decides. Minus infinity disables the limit that, at 0.05, refuses a grey JPEG.
    const auto with = collect_pairs(raw, raw, -std::numeric_limits<float>::infinity(), true, 3.0f, false);
    ASSERT_TRUE(with);
    // With the ratio 4, above the limit 3, columns 15 and 16 drop out of all 32 rows and 960 of
    // 1024 pairs remain. The ratio 2.5 keeps them all.
    EXPECT_EQ(with->fit.size(), top == 0.4f ? 32u * 30u : 32u * 32u);
  }
}

TEST(LuminanceFit, GreyJpegGivesIdentityAndTheTone) {
  const Proxies p = make_proxies(known_matrix(), Jpeg::Grey);
  const auto pairs =
      collect_pairs(p.raw, p.jpeg, -std::numeric_limits<float>::infinity(), false, 3.0f, false);
  ASSERT_TRUE(pairs);
  const auto look = fit_luminance_look(p.raw, p.jpeg, std::nullopt, false, 3.0f, pairs->fit, false,
                                       ToneCheck{{}, false, true});
  ASSERT_TRUE(look);
  // Exact equality, since a grey JPEG says nothing about colour and the matrix is to be left
  // alone, not fitted to something near the identity.
  EXPECT_EQ(look->matrix, Mat3::identity());
  EXPECT_FALSE(look->hue_sat);
  for (const float c : look->tone.chroma) EXPECT_EQ(c, 1.0f);
  const CameraTone k = known_tone();
  for (const auto& knot : look->tone.knots) EXPECT_NEAR(knot[1], k.eval(knot[0]), 1e-3);
  // No held-out pairs: none.
  EXPECT_FALSE(fit_luminance_look(p.raw, p.jpeg, std::nullopt, false, 3.0f, {}, false, ToneCheck{}));
}

TEST(LuminanceFit, NegativeIsNotTheSamePicture) {
  const Proxies p = make_proxies(known_matrix(), Jpeg::Negative);
  // These pairs are built without the checks of collect_pairs under test above; the mask of zeros
  // marks no pixel as clipped.
  const auto pairs = fit_pixel_pairs(p.raw, p.jpeg, std::vector<std::uint8_t>(64 * 64, 0), std::nullopt);
  setenv("SANDREL_PROFILE", "1", 1);
  for (const bool near_black : {false, true}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fit_luminance_look(p.raw, p.jpeg, std::nullopt, false, 3.0f, pairs, near_black, ToneCheck{}));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string label = near_black ? "near-black scene" : "black-and-white JPEG";
    // rfind with position 0 can match only at the start of the text, so this is a prefix test. The
    // minus sign ending the prefix requires a negative correlation.
    EXPECT_EQ(err.rfind("[profile] camera look from a " + label + ": luminance rank correlation -", 0), 0u)
        << err;
    EXPECT_NE(err.find(", not the same picture\n"), std::string::npos);
  }
}

TEST(PartialFit, DampedMatrixHalfway) {
  const Mat3 m = known_matrix();
  const Proxies p = make_proxies(m, Jpeg::Colour);
  const auto look = fit_partial_look(p.raw, p.jpeg, ToneCheck{});
  ASSERT_TRUE(look);
  EXPECT_FALSE(look->hue_sat);
  for (int i = 0; i < 9; ++i) {
    // Half of the distance from the identity: the first entry of the known matrix is 1.08, so 1.04
    // is expected, and the last one goes from 0.88 to 0.94.
    EXPECT_NEAR(look->matrix.m[i], Mat3::identity().m[i] + 0.5 * (m.m[i] - Mat3::identity().m[i]), 0.01) << i;
  }
}

TEST(PartialFit, ColouredNegativeRefused) {
  const Proxies p = make_proxies(known_matrix(), Jpeg::ColourNegative);
  setenv("SANDREL_PROFILE", "1", 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(fit_partial_look(p.raw, p.jpeg, ToneCheck{}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[profile] camera look partial: luminance rank correlation -", 0), 0u) << err;
  EXPECT_NE(err.find(", not the same picture\n"), std::string::npos) << err;
}


TEST(LookModelFit, MonochromeTest) {
  const auto jpeg = [](std::size_t n, std::size_t coloured) {
    Rgb32f img;
    img.width = n;
    img.height = 1;
    img.data.assign(3 * n, 0.4f);
    // Raises red alone, which makes the pixel slightly coloured.
    for (std::size_t i = 0; i < coloured; ++i) img.data[3 * i] = 0.41f;
    return img;
  };
  // 300 grey pixels are enough for a verdict and 255 are too few. Of 1000 pixels, one coloured
  // pixel is tolerated and two are not.
  EXPECT_TRUE(jpeg_is_monochrome(jpeg(300, 0)));
  EXPECT_FALSE(jpeg_is_monochrome(jpeg(255, 0)));
  EXPECT_TRUE(jpeg_is_monochrome(jpeg(1000, 1)));
  EXPECT_FALSE(jpeg_is_monochrome(jpeg(1000, 2)));
}

// y = 0.9 x / (x + 0.3) on 32 knots from x0 to x31, log-spaced.
CameraTone ratio_tone(double x0, double x31) {
  std::array<CameraTone::Knot, 32> k{};
  for (std::size_t i = 0; i < 32; ++i) {
    const double x = x0 * std::pow(x31 / x0, static_cast<double>(i) / 31.0);
    k[i] = {static_cast<float>(x), static_cast<float>(0.9 * x / (x + 0.3))};
  }
  return *CameraTone::from_knots(k);
}

TEST(LookModelFit, PooledToneJoin) {
  const CameraTone fitted = ratio_tone(0.02, 0.5);
  // A pooled curve reaching just a tenth of a stop further is not worth joining.
  EXPECT_FALSE(join_pooled_tone(fitted, ratio_tone(0.01, 0.5 * std::exp2(0.1))));
  setenv("SANDREL_PROFILE", "1", 1);
  testing::internal::CaptureStderr();
  const auto joined = join_pooled_tone(fitted, ratio_tone(0.01, 2.0));  // two stops further
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(joined) << err;
  EXPECT_EQ(err, "[profile] camera look: pooled tone curve joined with 6 knots past the photo's\n");
  EXPECT_FLOAT_EQ(joined->knots[31][0], 2.0f);
  // Six added knots take the places 26 to 31, so the photo's last knot must sit unchanged at 25
  // and the pooled end at 31.
  EXPECT_EQ(joined->knots[25], fitted.knots[31]);
  for (std::size_t i = 1; i < 32; ++i) {
    EXPECT_GE(joined->knots[i][1], joined->knots[i - 1][1]);
    EXPECT_LE(joined->knots[i][1], 0.999f);
  }
  testing::internal::CaptureStderr();
  // Ten stops further gives 16 added knots, half of the curve, and not the 30 that three per stop,
  // as in the case above, would need.
  EXPECT_TRUE(join_pooled_tone(fitted, ratio_tone(0.01, 0.5 * 1024.0)));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("joined with 16 knots"), std::string::npos);
}

TEST(LookModelFit, FullFitWithPriorJoinsThePooledTone) {
  const Mat3 m = known_matrix();
  const Proxies p = make_proxies(m, Jpeg::Colour);
  BuiltinLook builtin;
  builtin.found = true;
  builtin.prior = LookPrior{m, std::nullopt};
  builtin.tone = ratio_tone(0.005, 8.0);
  const std::vector<std::uint8_t> clip(64 * 64, 0);
  const auto fit = fit_look_model(p.raw, p.jpeg, clip, tovira_raw::RawFormat::Cr2, builtin, false);
  ASSERT_TRUE(fit.look);
  EXPECT_FALSE(fit.jpeg_is_monochrome);
  // Equal to the last bit, which shows that the prior's matrix was taken over; a matrix fitted to
  // the pairs would merely come close.
  EXPECT_EQ(fit.look->matrix, m);
  EXPECT_FLOAT_EQ(fit.look->tone.knots[31][0], 8.0f);
  // Without a profile the photo's own fit stands.
  const auto own = fit_look_model(p.raw, p.jpeg, clip, tovira_raw::RawFormat::Cr2, BuiltinLook{}, false);
  ASSERT_TRUE(own.look);
  // The proxies hold no raw luminance far above 1, so a curve fitted to them alone ends early,
  // while the joined one above reaches 8.
  EXPECT_LT(own.look->tone.knots[31][0], 1.0f);
}

TEST(LookModelFit, ProfileOnlyLookWhenEveryFitFails) {
  // The reversed luminance makes the fits fail, so whatever look comes back must stem from the
  // built-in profile.
  const Proxies p = make_proxies(known_matrix(), Jpeg::ColourNegative);
  const std::vector<std::uint8_t> clip(64 * 64, 0);
  EXPECT_FALSE(fit_look_model(p.raw, p.jpeg, clip, tovira_raw::RawFormat::Nef, BuiltinLook{}, false).look);
  BuiltinLook builtin;
  builtin.found = true;
  HsvTable table;
  table.hue_divisions = 72;
  table.sat_divisions = 5;
  table.val_divisions = 5;
  table.srgb_value = true;
  // 72 * 5 * 5 = 1800 cells, each the identity.
  table.entries.assign(1800, {0.0f, 1.0f, 1.0f});
  builtin.prior = LookPrior{known_matrix(), table};
  const auto with_default = fit_look_model(p.raw, p.jpeg, clip, tovira_raw::RawFormat::Nef, builtin, false);
  ASSERT_TRUE(with_default.look);
  EXPECT_EQ(with_default.look->matrix, known_matrix());
  EXPECT_EQ(with_default.look->hue_sat, table);
  // A prior without a pooled tone falls back to the neutral curve; once a tone is set below, that
  // one is used as it is.
  EXPECT_EQ(with_default.look->tone.knots, sandrel_pipeline::tone::neutral_camera_tone()->knots);
  builtin.tone = ratio_tone(0.01, 1.0);
  const auto pooled = fit_look_model(p.raw, p.jpeg, clip, tovira_raw::RawFormat::Nef, builtin, false);
  ASSERT_TRUE(pooled.look);
  EXPECT_EQ(pooled.look->tone.knots, builtin.tone->knots);
}

TEST(LookModelFit, ClippedPixelsRefitOrKept) {
  const Proxies p = make_proxies(known_matrix(), Jpeg::Colour);
  std::vector<std::uint8_t> clip(64 * 64, 0);
  // Marks pixels 0, 7, 14 up to 4095, which is 585 + 1 = 586 of 4096, the count expected in the
  // profile line.
  for (std::size_t i = 0; i < clip.size(); i += 7) clip[i] = 1;
  setenv("SANDREL_PROFILE", "1", 1);
  testing::internal::CaptureStderr();
  const auto fit = fit_look_model(p.raw, p.jpeg, clip, tovira_raw::RawFormat::Arw, BuiltinLook{}, false);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fit.look);
  EXPECT_NE(err.find("[profile] camera look: 586 of 4096 proxy pixels have a clipped sensor channel\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[profile] Arw camera look: [["), std::string::npos) << err;
  EXPECT_NE(err.find(", hue/sat table "), std::string::npos);
  EXPECT_NE(err.find(", camera profile available false, DRO tone replaced false\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace rawload::camera_preview
