// Profile halves and transforms between profiles.
#include "tovira/cms/transform.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tovira/cms/stages.h"
#include "tovira/cms/synth.h"
#include "tovira/cms/tests/icc_bytes.h"

namespace tovira_cms {
namespace {

using testing::apply_one;
using Kind = Stage::Kind;
constexpr auto kRelative = RenderingIntent::RelativeColorimetric;

// Built once and shared by the tests as a const reference; a test that needs a variant copies it
// first, so no change leaks into another test.
const IccProfile& srgb() {
  static const IccProfile p = synthetic_profile(SyntheticProfileId::Srgb);
  return p;
}
const IccProfile& coated() {
  static const IccProfile p = synthetic_profile(SyntheticProfileId::CoatedCmyk);
  return p;
}
const IccProfile& lab_identity() {
  static const IccProfile p = synthetic_profile(SyntheticProfileId::LabD50Identity);
  return p;
}

// A lookup table whose stages are one recognisable matrix, marked by its offset.
Lut marked(double mark, LutKind kind = LutKind::LutAB) {
  // The matrix is the identity plus an offset on the first channel, so a test can tell from that
  // offset which table was picked. The kind does not change the stage; it only tells the code
  // under test how the table encodes Lab.
  return Lut{{Stage::make_matrix(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {mark, 0, 0})}, 3, 3, kind};
}

// Reads the first stage, so it fits only the device-to-PCS direction, where the table comes before
// the PCS conversion.
double mark_of(const ProfileStages& s) { return s.stages.front().matrix.offsets[0]; }

// Fills the table slots one after another and reads the mark to see which slot each intent takes,
// then varies the table kind to see which Lab conversion is joined on.
TEST(ProfileStages, TableChoiceAndPcsStage) {
  IccProfile p = srgb();
  p.pcs_is_lab = true;
  p.a_to_b[0] = marked(0.5);
  // Only slot 0 is filled at this point, so the saturation intent has to fall back to it.
  EXPECT_EQ(mark_of(*device_to_pcs_stages(p, RenderingIntent::Saturation)), 0.5);
  p.a_to_b[1] = marked(0.25);
  // With both slots filled, absolute colorimetric takes slot 1, the one for colorimetric data, and
  // not the fallback.
  EXPECT_EQ(mark_of(*device_to_pcs_stages(p, RenderingIntent::AbsoluteColorimetric)), 0.25);
  // The table wins over the matrix/TRC model.
  const auto stages = *device_to_pcs_stages(p, RenderingIntent::Perceptual);
  // Two stages are the marked matrix and the PCS conversion; any more would mean that curves or
  // colorants of the sRGB model had been mixed in.
  ASSERT_EQ(stages.stages.size(), 2u);
  EXPECT_EQ(stages.stages.back().kind, Kind::LabFromUnit);
  EXPECT_TRUE(stages.pcs_is_lab);
  p.a_to_b[0] = marked(0.5, LutKind::Lut16);
  // The 16-bit legacy table stores L* 100 as 0xFF00 and not 0xFFFF, so it needs a conversion of
  // its own. Using the ordinary one would shift each colour slightly.
  EXPECT_EQ(device_to_pcs_stages(p, RenderingIntent::Perceptual)->stages.back().kind, Kind::LabFromV2);
  p.a_to_b[0] = marked(0.5, LutKind::Lut8);
  EXPECT_EQ(device_to_pcs_stages(p, RenderingIntent::Perceptual)->stages.back().kind, Kind::LabFromUnit);
  p.b_to_a[0] = marked(0.5, LutKind::Lut16);
  // In the other direction the conversion has to come before the table, so it is looked for at the
  // front.
  EXPECT_EQ(pcs_to_device_stages(p, kRelative)->stages.front().kind, Kind::LabToV2);
}

// Each case removes one thing a direction depends on and checks the exact message, since the text
// names both the missing model and the direction.
TEST(ProfileStages, MissingModels) {
  struct Case {
    IccProfile profile;
    bool to_pcs;
    std::string message;
  };
  IccProfile no_btrc = srgb();
  no_btrc.rgb_trc.reset();
  IccProfile cmyk = coated();
  // Only the PCS-to-device tables are cleared; the AToB tables stay, so the error has to come from
  // the direction asked for.
  cmyk.b_to_a = {};
  IccProfile gray = synthetic_profile(SyntheticProfileId::GrayGamma22);
  gray.gray_trc.reset();
  IccProfile singular = srgb();
  // Entries 0, 3 and 6 form one line of the 3x3 matrix. With that line zero the determinant is 0
  // and there is no inverse, which the way from PCS to device needs.
  singular.colorants->m[0] = singular.colorants->m[3] = singular.colorants->m[6] = 0.0;
  const Case cases[] = {
      {no_btrc, true, "RGB profile without matrix/TRC or AToB tags"},
      {no_btrc, false, "RGB profile without matrix/TRC or BToA tags"},
      {cmyk, false, "Cmyk profile without BToA tags"},
      {gray, true, "gray profile without kTRC"},
      {singular, false, "singular colorant matrix"},
  };
  for (const Case& c : cases) {
    const auto r = c.to_pcs ? device_to_pcs_stages(c.profile, kRelative)
                            : pcs_to_device_stages(c.profile, kRelative);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  IccProfile tiny = srgb();
  // The determinant is 1e-12, tiny but not zero. The matrix can still be inverted, so the
  // singularity check must not use a coarse threshold.
  tiny.colorants = Mat3::diagonal(1, 1, 1e-12);
  EXPECT_TRUE(pcs_to_device_stages(tiny, kRelative));
}

// Checks that gray maps to a scaled D50 white and back through Y alone, then how the black
// luminance is taken from a pipeline and limited.
TEST(ProfileStages, GrayAndBlackLuminance) {
  const IccProfile gray = synthetic_profile(SyntheticProfileId::GrayGamma22);
  auto p = Pipeline::create(1, device_to_pcs_stages(gray, kRelative)->stages);
  float out[3];
  const float half[1] = {0.5f};
  p->evaluate(half, out);
  const double y = std::pow(0.5, 2.2);
  // With y = 0.5^2.2, about 0.2176, the expected XYZ is roughly 0.2099, 0.2176, 0.1795: the white
  // point scaled by one factor, so the result stays neutral.
  EXPECT_NEAR(out[0], 0.9642 * y, 1e-6);
  EXPECT_NEAR(out[1], y, 1e-6);
  EXPECT_NEAR(out[2], 0.8249 * y, 1e-6);
  auto back = Pipeline::create(3, pcs_to_device_stages(gray, kRelative)->stages);
  // X and Z are deliberately far from any gray. The answer is still 0.5 because the way back uses
  // only Y.
  const float xyz[3] = {0.0f, static_cast<float>(y), 5.0f};
  back->evaluate(xyz, out);
  EXPECT_NEAR(out[0], 0.5, 1e-6);

  // An all-zero matrix leaves just the offsets, so the pipeline gives the same PCS value for any
  // device input and the test can dictate the black it finds.
  auto constant = [](double a, double b, double c) {
    return std::vector<Stage>{Stage::make_matrix(3, 3, std::vector<double>(9, 0.0), {a, b, c})};
  };
  const float black[3] = {0, 0, 0};
  // The true flag marks the values as Lab. L* 5 lies on the straight part of the curve, below 8,
  // where Y = L* / 903.296, here about 0.0055.
  EXPECT_NEAR(*pipeline_black_y(srgb(), constant(5, 0, 0), true, black), 5 / 903.2962962962963, 1e-9);
  // Y is held to the range 0 to 0.5: 0.7 comes back as 0.5, and the -0.01 of the next check comes
  // back as 0.
  EXPECT_EQ(*pipeline_black_y(srgb(), constant(0, 0.7, 0), false, black), 0.5);
  EXPECT_EQ(*pipeline_black_y(srgb(), constant(0, -0.01, 0), false, black), 0.0);
}

TEST(BlackPoint, Detection) {
  // The call succeeds but holds no value: a result wraps an optional, so an absent black point is
  // not an error. This is also why the checks below dereference twice.
  EXPECT_FALSE(detect_black_point(lab_identity(), kRelative)->has_value());
  // The perceptual intent must give this number exactly, while the relative colorimetric black of
  // the same profile is only held to a range.
  EXPECT_EQ(**detect_black_point(coated(), RenderingIntent::Perceptual), 0.0034731);
  const double press = **detect_black_point(coated(), kRelative);
  EXPECT_GT(press, 0.005);
  EXPECT_LT(press, 0.02);
  EXPECT_NEAR(**detect_black_point(srgb(), kRelative), 0.0, 1e-9);
}

TEST(Transform, ShaperFormOfMatrixProfiles) {
  const IccProfile adobe = synthetic_profile(SyntheticProfileId::AdobeRgbCompatible);
  const auto t = build_color_transform(srgb(), adobe, TransformOptions::make(kRelative));
  ASSERT_TRUE(t);
  // get_if gives null when the builder chose another form, so the assertion has to come before the
  // members are read.
  const auto* shaper = std::get_if<Transform::Shaper>(&t->accel);
  ASSERT_NE(shaper, nullptr);
  EXPECT_EQ(shaper->tables.tables_4097.size(), 3u);
  ASSERT_TRUE(shaper->tables.matrix);
  EXPECT_EQ(shaper->tables.matrix->rows, 3u);
  ASSERT_TRUE(t->output_tables);
  EXPECT_EQ(t->output_tables->size(), 3u);
  // The accelerated and the exact forms agree.
  const auto exact = *build_color_transform(srgb(), adobe, TransformOptions::make(kRelative, true));
  // The last colour lies close to black with one channel at zero, where the inverse gamma curve is
  // steepest and table interpolation is most easily off.
  for (std::vector<float> in : {std::vector<float>{0.2f, 0.5f, 0.8f}, {0.9f, 0.1f, 0.3f}, {0.01f, 0.02f, 0.0f}}) {
    const auto a = apply_one(*t, in);
    const auto b = apply_one(exact, in);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], 2e-4);
  }
}

// Compares floats for equality on purpose: unprinted paper has to stay at exactly zero ink,
// because even a tiny residue would put ink on white areas.
TEST(Transform, WhiteMapsExactlyToWhite) {
  const auto direct = *build_color_transform(coated(), coated(), TransformOptions::make(kRelative, true));
  EXPECT_EQ(apply_one(direct, {0, 0, 0, 0}), (std::vector<float>{0, 0, 0, 0}));
  const auto sampled = *build_color_transform(coated(), coated(), TransformOptions::make(kRelative));
  // Makes sure the sampled form is really the one under test; otherwise the next check would
  // repeat the direct case.
  ASSERT_TRUE(std::holds_alternative<Transform::SampledClut>(sampled.accel));
  EXPECT_EQ(apply_one(sampled, {0, 0, 0, 0}), (std::vector<float>{0, 0, 0, 0}));
  const auto rgb = *build_color_transform(srgb(), srgb(), TransformOptions::make(kRelative, true));
  EXPECT_EQ(apply_one(rgb, {1, 1, 1}), (std::vector<float>{1, 1, 1}));
}

TEST(Transform, AbsoluteColorimetricScaling) {
  const auto rel = TransformOptions::make(kRelative);
  const auto abs = TransformOptions::make(RenderingIntent::AbsoluteColorimetric);
  IccProfile warm = srgb();
  // Against the D50 white of about 0.9642, 1.0, 0.8249, mainly Z is lowered, so an absolute
  // transform should show the change in blue.
  warm.media_white = {0.95, 1.0, 0.7};
  IccProfile warm_v2 = warm;
  warm_v2.version_major = 2;
  const std::vector<float> grey{0.5f, 0.5f, 0.5f};
  const auto plain = apply_one(*build_color_transform(srgb(), srgb(), rel), grey);
  // A version 2 display profile counts as D50, so nothing is scaled.
  const auto v2 = apply_one(*build_color_transform(warm_v2, srgb(), abs), grey);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(v2[c], plain[c], 1e-5);
  const auto scaled = apply_one(*build_color_transform(warm, srgb(), abs), grey);
  // Z is scaled by about 0.7 / 0.8249 = 0.85, so the blue channel falls visibly below the unscaled
  // grey.
  EXPECT_LT(scaled[2], plain[2] - 0.02f);
  // Equal whites insert no scaling at all.
  EXPECT_EQ(build_color_transform(srgb(), srgb(), abs)->pipeline.stages.size(),
            build_color_transform(srgb(), srgb(), rel)->pipeline.stages.size());

  IccProfile black = srgb();
  // Y and Z are fine and X alone is zero; one bad component is enough for a refusal.
  black.media_white = {0.0, 1.0, 0.8249};
  const auto refused = build_color_transform(black, srgb(), abs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CmsError::Kind::Invalid);
  // The source prints as 0.8249 because it was set directly, while the destination shows the
  // nearest 16.16 value, 54061 / 65536.
  EXPECT_EQ(refused.error().message,
            "absolute colorimetric needs a positive media white point (source (0.0, 1.0, 0.8249), "
            "destination (0.964202880859375, 1.0, 0.8249053955078125))");
}

TEST(Transform, ClassesThatCannotBeEnds) {
  IccProfile link = coated();
  // Nothing but the class changes, so the refusal cannot come from missing tables.
  link.profile_class = ProfileClass::DeviceLink;
  const auto refused = build_color_transform(link, srgb(), TransformOptions::make(kRelative));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CmsError::Kind::Unsupported);
  EXPECT_EQ(refused.error().message, "DeviceLink profiles cannot be used as a source or destination");
  IccProfile abstract = lab_identity();
  abstract.profile_class = ProfileClass::Abstract;
  EXPECT_TRUE(build_color_transform(abstract, srgb(), TransformOptions::make(kRelative)));
}

TEST(Transform, BlackPointCompensation) {
  const auto plain = *build_color_transform(srgb(), srgb(), TransformOptions::make(kRelative));
  const auto bpc = *build_color_transform(srgb(), srgb(), TransformOptions::make(kRelative, false, true));
  // Both blacks are already at zero luminance, so compensation has nothing to do and must not add
  // a stage.
  EXPECT_EQ(bpc.pipeline.stages.size(), plain.pipeline.stages.size());
  // Onto a gray space whose black sits at Y 0.05: sRGB black becomes that black and the
  // luminance scale is kept, where the plain join would crush the shadows.
  IccProfile lifted = synthetic_profile(SyntheticProfileId::GrayGamma22);
  // Two entries make a straight line, Y = 0.05 + 0.95 v, so device 0 is the lifted black.
  lifted.gray_trc = Curve::sampled({0.05f, 1.0f});
  const auto with = *build_color_transform(srgb(), lifted, TransformOptions::make(kRelative, true, true));
  const auto without = *build_color_transform(srgb(), lifted, TransformOptions::make(kRelative, true));
  EXPECT_NEAR(apply_one(with, {0, 0, 0})[0], 0.0f, 1e-6);
  const double y_half = srgb_curve().eval(0.5);
  // Y of sRGB 0.5 is about 0.214. Compensation moves it to 0.05 + 0.95 * 0.214 = 0.253, and
  // undoing the gray curve gives 0.214 again. Without it, (0.214 - 0.05) / 0.95 gives about 0.173.
  EXPECT_NEAR(apply_one(with, {0.5f, 0.5f, 0.5f})[0], y_half, 1e-4);
  EXPECT_NEAR(apply_one(without, {0.5f, 0.5f, 0.5f})[0], (y_half - 0.05) / 0.95, 1e-4);
}

TEST(Transform, WideSourcesStayDirect) {
  // Two grid points on each of five axes make 32 nodes, each with three outputs.
  std::vector<float> values(32 * 3);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7) / 6.0f;
  Lut table{{Stage::make_curves(std::vector<Curve>(5, Curve::identity())),
             Stage::make_clut(*Clut::create(std::vector<std::uint64_t>(5, 2), 3, values)),
             Stage::make_curves(std::vector<Curve>(3, Curve::identity()))},
            5, 3, LutKind::LutAB};
  IccProfile five = lab_identity();
  five.profile_class = ProfileClass::Output;
  five.color_space = ColorSpace::color(5);
  // Only slot 0 is filled, so the relative colorimetric request below also goes through the
  // fallback.
  five.a_to_b = {table, std::nullopt, std::nullopt};
  const auto t = build_color_transform(five, lab_identity(), TransformOptions::make(kRelative));
  ASSERT_TRUE(t);
  // A sampled grid grows with the power of the channel count, so five inputs keep running the
  // stages themselves.
  EXPECT_TRUE(std::holds_alternative<Transform::Direct>(t->accel));
  EXPECT_EQ(t->inputs, 5u);
}

TEST(Transform, ApplyChecksAndCarriesAlpha) {
  const auto t = *build_color_transform(srgb(), srgb(), TransformOptions::make(kRelative));
  std::vector<float> src{0.1f, 0.2f, 0.3f, 0.25f, 0.4f, 0.5f, 0.6f, 0.75f};
  // The -1 fill is a value no conversion here gives, so samples left unwritten stand out.
  std::vector<float> dst(8, -1.0f);
  ASSERT_TRUE(t.apply(src, 4, dst, 4, true));
  // Alpha is copied and not converted, hence the exact comparison.
  EXPECT_EQ(dst[3], 0.25f);
  EXPECT_EQ(dst[7], 0.75f);
  EXPECT_NEAR(dst[4], 0.4f, 1e-4);

  std::vector<float> short_dst(4, -1.0f);
  const auto shorted = t.apply(src, 4, short_dst, 4, true);
  ASSERT_FALSE(shorted);
  EXPECT_EQ(shorted.error().message, "destination holds 1 pixels, source 2");
  // The size check runs before the first write, so a refused call leaves the destination as it
  // was.
  EXPECT_EQ(short_dst, std::vector<float>(4, -1.0f));
  // Eight samples at stride 2 would also be four pixels against two, yet the stride is what gets
  // reported: that check comes before the pixel counts.
  EXPECT_EQ(t.apply(src, 2, dst, 4, false).error().message,
            "pixel strides 2/4 are below the channel counts 3/3");
  std::vector<float> seven(7);
  // Seven samples at stride 3 hold two whole pixels, the same as the destination, so only the
  // leftover sample can cause this error.
  EXPECT_EQ(t.apply(seven, 3, dst, 4, false).error().message,
            "buffers of 7/8 samples are not whole pixels of 3/4 samples");
}

TEST(Transform, ParallelChunksMatchOnePixelAtATime) {
  const auto t = *build_color_transform(srgb(), coated(), TransformOptions::make(kRelative));
  // The counts lie just below, at and above 16384 pixels, so that both small and large buffers are
  // covered.
  for (std::size_t pixels : {16383u, 16384u, 20000u}) {
    std::vector<float> src(pixels * 3);
    // 7919 shares no factor with 1000, so the values run through all 1000 levels in a scattered
    // but repeatable order; i = 1 gives 919 / 999.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>((i * 7919) % 1000) / 999.0f;
    std::vector<float> dst(pixels * 4);
    ASSERT_TRUE(t.apply(src, 3, dst, 4, false));
    for (std::size_t p : {std::size_t{0}, pixels / 2, pixels - 1}) {
      const auto one = apply_one(t, {src[3 * p], src[3 * p + 1], src[3 * p + 2]});
      // Exact equality: a pixel's result may not depend on its position in the buffer or on how
      // the work was divided.
      for (int c = 0; c < 4; ++c) EXPECT_EQ(dst[4 * p + static_cast<std::size_t>(c)], one[static_cast<std::size_t>(c)]);
    }
  }
}

}  // namespace
}  // namespace tovira_cms
