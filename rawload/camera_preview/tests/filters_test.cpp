/*
 * Checks the steps that turn a raw proxy and its JPEG into data for fitting a look, and the
 * measures that judge one. Clipped pixels are masked, pixel pairs are picked by brightness and
 * local contrast, and the mapping functions then read only the pairs not held out. Inputs are tiny
 * images and colours whose results can be worked out by hand, often placed just either side of a
 * limit.
 */
#include "rawload/camera_preview/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "rawload/camera_preview/measures.h"

namespace rawload::camera_preview {
namespace {

// `data` must hold 3 * w * h floats, the channels of a pixel side by side and the rows one after
// another.
Rgb32f image(std::size_t w, std::size_t h, std::vector<float> data) {
  Rgb32f img;
  img.width = w;
  img.height = h;
  img.data.assign(data.begin(), data.end());
  return img;
}

Rgb32f grey(std::size_t w, std::size_t h, float v) { return image(w, h, std::vector<float>(3 * w * h, v)); }

TEST(LookMeasures, ClippedShare) {
  const ToneLut& t = fallback_table();
  EXPECT_EQ(clipped_share({}, t), (std::pair<double, double>{0.0, 0.0}));
  // Ten stops above 0.18 is 184.32, the scene value of the table's last entry, so whether this
  // pixel counts as clipped depends on values[4095] alone.
  const float top = static_cast<float>(0.18 * std::exp2(10.0));
  const std::vector<std::array<float, 3>> px{
      {top, top, top}, {0.01f, 0.01f, 0.01f}, {NAN, 0.5f, 0.5f}, {-1.0f, -1.0f, -1.0f}};
  const auto [share, count] = clipped_share(px, t);
  EXPECT_EQ(count, t.values[4095] >= 0.98f ? 1.0 : 0.0);
  // The share is taken over all four pixels, the NaN one included: one clipped pixel gives 0.25.
  EXPECT_EQ(share, count / 4.0);
  ToneLut high = t;
  for (float& v : high.values) v = 0.99f;
  EXPECT_EQ(clipped_share(px, high).second, 2.0);  // the black pixel renders 0, NaN is skipped
}

TEST(LookMeasures, PairResidualAndProfileTables) {
  const ToneLut& t = fallback_table();
  const SamplePair p{{0.2, 0.1, 0.05}, {0.3, 0.2, 0.1}};
  const Rgb o = tovira_develop::tone::apply_tone(p.raw, t);
  // The last argument of pair_residual is a running sum: the squared channel differences are added
  // to the 1.5 passed in.
  double expect = 1.5;
  for (int c = 0; c < 3; ++c) expect += (o[c] - p.jpeg[c]) * (o[c] - p.jpeg[c]);
  EXPECT_DOUBLE_EQ(pair_residual(Mat3::identity(), nullptr, t, p, 1.5), expect);

  // A profile with only a look table of identity cells and no exposure offset changes the
  // pixels only by the rounding of the two matrix products.
  sandrel_raw::profile::WorkingMaps maps;
  sandrel_raw::HsvTable table;
  table.hue_divisions = 6;
  table.sat_divisions = 2;
  table.val_divisions = 1;
  // 6 x 2 x 1 divisions need 12 entries. Each holds a hue shift, a saturation factor and a value
  // factor, so 0, 1, 1 leaves a colour alone.
  table.entries.assign(12, {0.0f, 1.0f, 1.0f});
  maps.look_table = table;
  const auto look = prophoto_to_rec2020(table);
  ASSERT_TRUE(look);
  maps.to_prophoto = look->to_prophoto;
  maps.from_prophoto = look->from_prophoto;
  std::vector<float> rgb{0.2f, 0.1f, 0.05f, 0.5f, 0.5f, 0.5f, 0.9f, 0.3f, 0.6f, 0.0f, 0.0f, 0.0f};
  const auto before = rgb;
  render_profile_tables(rgb, 2, maps, 0.0);
  for (std::size_t i = 0; i < rgb.size(); ++i) EXPECT_NEAR(rgb[i], before[i], 1e-5f) << i;
  render_profile_tables(rgb, 0, maps, 1.0);  // no width: nothing happens
  // A saturation halving table with an exposure offset: the map sees the values scaled down.
  table.entries.assign(12, {0.0f, 0.5f, 1.0f});
  // The look table is removed so that only the hue and saturation map acts; the two matrices set
  // above stay in use.
  maps.look_table.reset();
  maps.hue_sat_map = table;
  std::vector<float> one{0.4f, 0.2f, 0.1f};
  render_profile_tables(one, 1, maps, 2.0);
  // The channels start 0.3 apart (0.4 to 0.1), so halving the saturation must bring them closer
  // together.
  EXPECT_LT(std::max({one[0], one[1], one[2]}) - std::min({one[0], one[1], one[2]}), 0.3f);
}

TEST(LookFilters, MaskClippedPixels) {
  const Rgb32f proxy = grey(2, 2, 0.3f);
  // No pixel set, or a mask whose length differs from the pixel count (3 against 4), gives no
  // masked copy.
  EXPECT_FALSE(mask_clipped_pixels(proxy, std::vector<std::uint8_t>(4, 0)));
  EXPECT_FALSE(mask_clipped_pixels(proxy, std::vector<std::uint8_t>{1, 1, 1}));
  setenv("SANDREL_PROFILE", "", 1);
  testing::internal::CaptureStderr();
  const auto out = mask_clipped_pixels(proxy, std::vector<std::uint8_t>{0, 1, 0, 1});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[profile] camera look: 2 of 4 proxy pixels have a clipped sensor channel\n");
  ASSERT_TRUE(out);
  // Pixel 0 keeps its value; floats 3 to 5 are pixel 1, where all three channels become NaN even
  // though the mask does not say which one clipped.
  EXPECT_EQ(out->data[0], 0.3f);
  EXPECT_TRUE(std::isnan(out->data[3]) && std::isnan(out->data[4]) && std::isnan(out->data[5]));
}

TEST(LookFilters, FitPixelPairBounds) {
  // One row of pixels, each a raw value against a grey JPEG of luminance y.
  struct Case {
    float raw;
    float jpeg;
    bool kept;
  };
  // Raw 1.49 passes and 1.5 does not; JPEG 0.84 passes and 0.85 does not. Raw 1e-4 and JPEG 2e-4
  // are too dark. Only cases 3 and 5 survive.
  const std::vector<Case> cases{{1e-4f, 0.3f, false}, {1.5f, 0.3f, false}, {0.5f, 0.85f, false},
                                {0.5f, 0.84f, true},  {0.5f, 2e-4f, false}, {1.49f, 0.3f, true}};
  std::vector<float> raw, jpeg;
  for (const Case& c : cases) {
    raw.insert(raw.end(), {c.raw, c.raw, c.raw});
    jpeg.insert(jpeg.end(), {c.jpeg, c.jpeg, c.jpeg});
  }
  const std::size_t n = cases.size();
  // Without an edge ratio the contrast between neighbours is not tested, which matters here
  // because adjacent raw values differ widely.
  const auto got = fit_pixel_pairs(image(n, 1, raw), image(n, 1, jpeg), std::vector<std::uint8_t>(n, 0),
                                   std::nullopt);
  std::size_t k = 0;
  // Walking the kept cases in step with the result also checks that pairs come out in pixel order.
  for (const Case& c : cases) {
    if (!c.kept) continue;
    ASSERT_LT(k, got.size());
    EXPECT_EQ(got[k].raw[0], c.raw);
    ++k;
  }
  EXPECT_EQ(k, got.size());
  // A clipped pixel or one past the mask is left out.
  const std::vector<std::uint8_t> short_mask(n - 1, 0);
  // Five mask entries for six pixels leave case 5 uncovered, so only case 3 with raw 0.5 remains.
  const auto past = fit_pixel_pairs(image(n, 1, raw), image(n, 1, jpeg), short_mask, std::nullopt);
  ASSERT_EQ(past.size(), 1u);
  EXPECT_EQ(past[0].raw[0], 0.5f);
  std::vector<std::uint8_t> clipped(n, 0);
  clipped[3] = 1;
  const auto kept = fit_pixel_pairs(image(n, 1, raw), image(n, 1, jpeg), clipped, std::nullopt);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].raw[0], 1.49f);
}

TEST(LookFilters, EdgeRatio) {
  // 3 x 3 blocks: luminances 0.1 .. 0.31 (ratio 3.1) and 0 .. 0.0002 (ratio 2 after the floor).
  std::vector<float> a(27, 0.1f), b(27, 0.0f);
  // Pixel 4 is the centre of the 3 x 3 block, so it lies in the neighbourhood of all nine pixels,
  // corners included.
  for (int c = 0; c < 3; ++c) {
    a[3 * 4 + c] = 0.31f;
    b[3 * 4 + c] = 0.0002f;
  }
  EXPECT_GT(local_ratio(image(3, 3, a), 0), 3.0f);
  // Black is raised to 1e-4 before dividing, so 0.0002 / 0.0001 gives 2 rather than infinity.
  EXPECT_NEAR(local_ratio(image(3, 3, b), 0), 2.0f, 1e-4f);
  const Rgb32f ja = grey(3, 3, 0.3f);
  std::vector<float> raw_b(27, 0.01f);
  // Every pixel sees the bright centre, and 3.1 is over the limit of 3, so none is left.
  EXPECT_TRUE(fit_pixel_pairs(image(3, 3, a), ja, std::vector<std::uint8_t>(9, 0), 3.0f).empty());
  // An even block has ratio 1 everywhere and keeps all nine pixels, those on the border too.
  EXPECT_EQ(fit_pixel_pairs(image(3, 3, raw_b), image(3, 3, std::vector<float>(27, 0.3f)),
                            std::vector<std::uint8_t>(9, 0), 3.0f)
                .size(),
            9u);
  // An empty image gives an infinite ratio, which no finite limit lets through.
  EXPECT_TRUE(std::isinf(local_ratio(Rgb32f{}, 0)));
}

TEST(LookFilters, MappingsReadTheFittingPairs) {
  std::vector<SamplePair> p;
  for (int i = 0; i < 7; ++i) {
    const double v = 0.1 * (i + 1);
    p.push_back({{v, v * 0.5, v * 0.25}, {v, v * 0.4, v * 0.2}});
  }
  const auto lum = modelled_luminance_pairs(p, Mat3::identity(), nullptr);
  ASSERT_EQ(lum.size(), 4u);
  // Indices 0, 3 and 6 are held out, leaving these four. With an identity matrix and no tables the
  // modelled scene luminance is that of the raw colour itself.
  const int read[] = {1, 2, 4, 5};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_DOUBLE_EQ(lum[k].scene, luminance(p[static_cast<std::size_t>(read[k])].raw));
    EXPECT_DOUBLE_EQ(lum[k].display, luminance(p[static_cast<std::size_t>(read[k])].jpeg));
  }
  const auto chroma = chroma_samples(p, Mat3::identity(), nullptr, fallback_table());
  EXPECT_EQ(chroma.size(), 4u);
  // A grey prediction has chroma 0: no sample.
  const std::vector<SamplePair> greys(7, SamplePair{{0.2, 0.2, 0.2}, {0.3, 0.1, 0.1}});
  EXPECT_TRUE(chroma_samples(greys, Mat3::identity(), nullptr, fallback_table()).empty());
}

TEST(LookFilters, HueSatSamples) {
  // In ProPhoto terms (identity conversion): model hue 0, JPEG hue 50 degrees and three times
  // the saturation give the clamped shift 30 and log ratio 0.7.
  const Rgb model{1.0, 0.9, 0.9};           // hue 0, saturation 0.1
  // The hue is 60 * (0.95 - 0.7) / 0.3 = 50 degrees and the saturation (1 - 0.7) / 1 = 0.3. The
  // log ratio ln 3 is about 1.10, over the 0.7 limit.
  const Rgb jpeg{1.0, 0.95, 0.7};  // hue 50, saturation 0.3
  std::vector<SamplePair> p(3, SamplePair{model, jpeg});
  const auto s = hue_sat_samples(p, Mat3::identity(), Mat3::identity());
  // Of three equal pairs the first is held out.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NEAR(s[0].hue, 0.0, 1e-9);
  EXPECT_NEAR(s[0].saturation, 0.1, 1e-9);
  EXPECT_NEAR(s[0].value, 1.0, 1e-6);
  EXPECT_EQ(s[0].hue_shift, 30.0);
  EXPECT_EQ(s[0].log_saturation, 0.7);
  // An almost grey model is skipped.
  std::vector<SamplePair> weak(3, SamplePair{{1.0, 0.95, 0.95}, jpeg});
  EXPECT_TRUE(hue_sat_samples(weak, Mat3::identity(), Mat3::identity()).empty());
}

TEST(LookFilters, DetailMap) {
  const std::vector<double> v{1, 2, 3, 4, 10, 6, 7, 8, 9};
  const auto d = detail_map(3, 3, v, 0, 9);
  ASSERT_EQ(d.size(), 9u);
  for (std::size_t k = 0; k < 9; ++k) {
    if (k == 4) {
      // The detail is the cell minus the mean of its eight neighbours: 10 - 5 = 5. The border
      // cells lack a full ring and stay NaN.
      EXPECT_DOUBLE_EQ(d[k], 10.0 - 40.0 / 8.0);
    } else {
      EXPECT_TRUE(std::isnan(d[k])) << k;
    }
  }
  // The last two arguments are a half-open range of cells, so 4 to 5 yields just the centre.
  EXPECT_EQ(detail_map(3, 3, v, 4, 5).size(), 1u);
}

}  // namespace
}  // namespace rawload::camera_preview
