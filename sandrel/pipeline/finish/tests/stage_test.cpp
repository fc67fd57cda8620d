#include "sandrel/pipeline/finish/stage.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sandrel/pipeline/finish/plain_rows.h"
#include "tovira/develop/color.h"

namespace sandrel_pipeline::finish {
namespace {

using sandrel_develop::DevelopSettings;

// A finish over a w x h image of the given colours (cycled), the prepared planes as a render
// without local layers leaves them.
struct FinishFixture {
  DevelopSettings settings;
  geometry::Frame frame;
  SourceMeta source;
  ToneMap tone;
  PreparedPlanes planes;
  FinishContext ctx;

  FinishFixture(std::uint64_t w, std::uint64_t h, const std::vector<Rgb>& colours,
                const DevelopSettings& s = {}, OutputSpace space = OutputSpace::Srgb)
      : settings(s), frame(geometry::Frame::make(w, h, s, true, std::nullopt)) {
    tone = ToneMap::make({w, h, static_cast<double>(std::max(w, h)), settings, frame, source, 1.0f, space, false});
    sandrel_raster::Rgb32f img;
    sandrel_raster::Plane32f log_l;
    img.width = log_l.width = w;
    img.height = log_l.height = h;
    for (std::uint64_t i = 0; i < w * h; ++i) {
      const Rgb& c = colours[i % colours.size()];
      img.data.insert(img.data.end(), c.begin(), c.end());
      const float y = sandrel_color::luminance_2020(c[0], c[1], c[2]);
      log_l.data.push_back(std::log2(std::fmax(y, 1e-7f) / 0.18f));
    }
    planes.img = std::make_shared<const sandrel_raster::Rgb32f>(std::move(img));
    planes.log_l = std::make_shared<const sandrel_raster::Plane32f>(std::move(log_l));
    ctx.tone = &tone;
    ctx.width = w;
    ctx.planes = &planes;
  }

  std::vector<std::uint32_t> rgba8() {
    std::vector<std::uint32_t> out(ctx.width * planes.img->height);
    run_rgba8(out, ctx);
    return out;
  }
  std::vector<Rgb> floats(bool deep) {
    ctx.exact_curve = true;
    std::vector<Rgb> out(ctx.width * planes.img->height);
    deep ? run_deep(out, ctx) : run_linear(out, ctx);
    return out;
  }
};

TEST(FinishStage, GreyFollowsTheToneTableAndBlackStaysBlack) {
  FinishFixture f(8, 8, {{0.18f, 0.18f, 0.18f}, {0.0f, 0.0f, 0.0f}});
  const float o = f.tone.tone(0.18f);
  const FinishedPixel grey = finish_pixel(f.ctx, 0, 0, nullptr);
  for (float v : grey.e) EXPECT_NEAR(v, linear_to_srgb(o), 2e-4f);
  EXPECT_EQ(grey.warning, GamutWarning::None);
  const FinishedPixel black = finish_pixel(f.ctx, 0, 1, nullptr);
  EXPECT_EQ(black.e, (Rgb{0.0f, 0.0f, 0.0f}));

  const auto packed = f.rgba8();
  EXPECT_EQ(packed[1], 0xff000000u);
  const int byte = static_cast<int>(packed[0] & 0xff);
  EXPECT_NEAR(byte, linear_to_srgb(o) * 255.0f, 1.0f);
  EXPECT_EQ(packed[0] & 0xff, (packed[0] >> 16) & 0xff);
}

TEST(FinishStage, OneWorkerEqualsMany) {
  std::vector<Rgb> colours;
  for (int i = 0; i < 37; ++i) colours.push_back({0.02f * i, 0.5f - 0.01f * i, 0.3f + 0.015f * (i % 5)});
  DevelopSettings s;
  s.light.exposure = 0.7;
  s.vignette.amount = -40.0;
  s.color.saturation = 30.0;
  s.curve.red = {{0.0, 0.0}, {0.4, 0.5}, {1.0, 1.0}};
  FinishFixture f(64, 32, colours, s);
  const auto many = f.rgba8();
  std::vector<std::uint32_t> one;
  tbb::task_arena(1).execute([&] { one = f.rgba8(); });
  EXPECT_EQ(one, many);
}

TEST(FinishStage, DeepAtPeakOneEqualsLinearInsideRange) {
  FinishFixture f(16, 4, {{0.05f, 0.1f, 0.2f}, {0.6f, 0.4f, 0.2f}, {3.0f, 3.0f, 3.0f}});
  const auto linear = f.floats(false);
  const auto deep = f.floats(true);
  for (std::size_t i = 0; i < linear.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_LE(linear[i][k], 1.0f);
      EXPECT_EQ(deep[i][k], linear[i][k]) << i;
    }
  }
}

TEST(FinishStage, HdrDeepKeepsValuesAboveSdrWhite) {
  DevelopSettings s;
  s.hdr.enabled = true;
  s.hdr.max_ev = 2.0;
  FinishFixture f(4, 4, {{8.0f, 8.0f, 8.0f}}, s);
  const auto deep = f.floats(true);
  const auto linear = f.floats(false);
  EXPECT_GT(deep[0][0], 1.0f);
  EXPECT_LE(deep[0][0], 4.0f);
  EXPECT_EQ(linear[0][0], 1.0f);
}

TEST(FinishStage, DarkeningVignetteActsOnTheCornersOnly) {
  DevelopSettings s;
  s.vignette.amount = -80.0;
  FinishFixture plain(64, 64, {{0.18f, 0.18f, 0.18f}});
  FinishFixture dark(64, 64, {{0.18f, 0.18f, 0.18f}}, s);
  EXPECT_EQ(finish_pixel(dark.ctx, 32, 32, nullptr).e, finish_pixel(plain.ctx, 32, 32, nullptr).e);
  EXPECT_LT(finish_pixel(dark.ctx, 0, 0, nullptr).e[0], 0.8f * finish_pixel(plain.ctx, 0, 0, nullptr).e[0]);
}

TEST(FinishStage, MaskTintTakesTheLastTintedMask) {
  FinishFixture f(2, 1, {{0.18f, 0.18f, 0.18f}});
  masks::MaskTerms red{}, blue{};
  red.words[17] = 1.0f;
  red.words[18] = 1.0f;  // +a
  red.words[20] = 1.0f;
  blue.words[17] = 1.0f;
  blue.words[19] = -1.0f;  // -b
  blue.words[20] = 1.0f;
  const std::vector<masks::MaskTerms> terms{red, blue};
  sandrel_raster::Plane32f on{{1.0f, 1.0f}, 2, 1}, off{{1.0f, 0.0f}, 2, 1};
  f.planes.masks = {on, on};
  f.ctx.mask_terms = terms;
  const Rgb both = finish_pixel(f.ctx, 0, 0, nullptr).e;
  EXPECT_GT(both[2], both[0]);  // blue wins
  f.planes.masks = {on, off};
  const Rgb first = finish_pixel(f.ctx, 0, 1, nullptr).e;
  EXPECT_GT(first[0], first[2]);  // only the first mask covers pixel 1
}

// The finish sums the masks row by row; every pixel gets what the per-pixel sum of all masks
// gives: planes kept over some rows, gradient masks folded per row, values at or
// below 0 and NaN adding nothing, the last tinted mask's tint, and rows that no mask reaches.
TEST(FinishStage, MaskRowsSumAsEachPixelDoes) {
  constexpr std::uint64_t w = 40, h = 12;
  FinishFixture f(w, h, {{0.18f, 0.18f, 0.18f}, {0.6f, 0.3f, 0.1f}, {0.02f, 0.05f, 0.3f}});
  // Rows 2 .. 11, and rows 5 .. 8: no mask reaches rows 0 and 1, which take the plain road.
  sandrel_raster::Plane32f lower{std::vector<float>(w * (h - 2)), w, h - 2};
  for (std::size_t i = 0; i < lower.data.size(); ++i) {
    lower.data[i] = float(i % 11) / 5.0f - 0.5f;
    if (i % 13 == 3) lower.data[i] = std::numeric_limits<float>::quiet_NaN();
  }
  sandrel_raster::Plane32f band{std::vector<float>(w * 4, 0.7f), w, 4};
  sandrel_develop::Mask radial;
  radial.components.push_back({std::nullopt, sandrel_develop::MaskOp::Add, false,
                               sandrel_develop::shape::Radial{{0.4, 0.8}, 0.2, 0.1, 10.0, 60.0, false}});
  radial.adjust.amount = 150.0;
  const masks::EvalInput in{f.frame, w, h, *f.planes.img, *f.planes.log_l, 0.0, nullptr};
  std::vector<masks::PreparedMask> folded = masks::prepare_masks(std::span(&radial, 1), in);
  ASSERT_EQ(folded.size(), 1u);
  ASSERT_TRUE(folded[0].alpha.folded());
  masks::MaskTerms a{}, b{}, c{};
  a.words[0] = 0.8f;
  a.words[3] = -0.4f;
  a.words[17] = 1.0f;
  a.words[18] = 0.6f;
  a.words[20] = 0.5f;
  b.words[5] = 0.3f;
  b.words[11] = -0.5f;
  c.words[0] = -0.6f;
  c.words[9] = 0.25f;
  c.words[17] = 1.0f;
  c.words[19] = -0.8f;
  c.words[20] = 1.0f;
  const std::vector<masks::MaskTerms> terms{a, b, c};
  f.planes.masks = {masks::MaskAlpha(lower, 2), masks::MaskAlpha(band, 5), std::move(folded[0].alpha)};
  f.ctx.mask_terms = terms;
  const std::vector<std::uint32_t> packed = f.rgba8();
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      ASSERT_EQ(packed[y * w + x], store_rgba8(finish_pixel(f.ctx, y, x, nullptr).e, x, y, 0, 0, f.tone.out_trc))
          << "pixel " << x << ", " << y;
    }
  }
}

// Masks that hold one value over a whole row or over stretches of it (an ellipse off the photo
// weighing outside it, a thin band, an ellipse weighing outside it across the photo), beside a
// plane: the finish forms such a stretch's sums once, and every pixel still gets what the
// per-pixel sum of all masks gives, in the masks' order.
TEST(FinishStage, MasksOfOneValueOverStretchesSumAsEachPixelDoes) {
  constexpr std::uint64_t w = 48, h = 16;
  FinishFixture f(w, h, {{0.18f, 0.18f, 0.18f}, {0.6f, 0.3f, 0.1f}, {0.02f, 0.05f, 0.3f}});
  using R = sandrel_develop::shape::Radial;
  using L = sandrel_develop::shape::Linear;
  const auto mask = [](std::vector<sandrel_develop::MaskShape> shapes, double amount) {
    sandrel_develop::Mask m;
    for (auto& s : shapes) m.components.push_back({std::nullopt, sandrel_develop::MaskOp::Add, false, std::move(s)});
    m.adjust.amount = amount;
    return m;
  };
  const std::vector<sandrel_develop::Mask> drawn{
      mask({R{{1.6, 1.6}, 0.1, 0.1, 0.0, 0.0, true}}, 150.0),
      mask({L{{0.0, 0.30}, {0.0, 0.36}}}, 100.0),
      mask({R{{0.5, 0.5}, 0.3, 0.2, 0.0, 50.0, true}, R{{0.9, 0.2}, 0.05, 0.05, 0.0, 30.0, false}}, 100.0),
  };
  const masks::EvalInput in{f.frame, w, h, *f.planes.img, *f.planes.log_l, 0.0, nullptr};
  std::vector<masks::PreparedMask> folded = masks::prepare_masks(drawn, in);
  ASSERT_EQ(folded.size(), 3u);
  for (const auto& m : folded) ASSERT_TRUE(m.alpha.folded());
  sandrel_raster::Plane32f band{std::vector<float>(w * 5), w, 5};
  for (std::size_t i = 0; i < band.data.size(); ++i) band.data[i] = float(i % 9) / 6.0f - 0.3f;
  masks::MaskTerms a{}, b{}, c{}, d{};
  a.words[0] = 0.3f;
  a.words[3] = -0.4f;
  a.words[11] = 0.2f;
  b.words[0] = -0.7f;
  b.words[5] = 0.5f;
  b.words[17] = 1.0f;
  b.words[18] = 0.6f;
  b.words[20] = 0.5f;
  c.words[0] = 0.45f;
  c.words[6] = 0.3f;
  c.words[2] = -0.2f;
  d.words[4] = -0.6f;
  d.words[17] = 1.0f;
  d.words[19] = -0.8f;
  d.words[20] = 1.0f;
  const std::vector<masks::MaskTerms> terms{a, b, d, c};
  f.planes.masks = {std::move(folded[0].alpha), std::move(folded[1].alpha), masks::MaskAlpha(band, 9),
                    std::move(folded[2].alpha)};
  f.ctx.mask_terms = terms;
  const std::vector<std::uint32_t> packed = f.rgba8();
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      ASSERT_EQ(packed[y * w + x], store_rgba8(finish_pixel(f.ctx, y, x, nullptr).e, x, y, 0, 0, f.tone.out_trc))
          << "pixel " << x << ", " << y;
    }
  }
}

TEST(FinishStage, CurveLookupTable) {
  const std::vector<float> ramp{0.0f, 0.5f, 0.75f};
  struct Case {
    std::vector<float> table;
    float e;
    bool hdr;
    float want;
  } cases[] = {
      {{}, 0.3f, false, 0.3f},      {{}, 1.5f, true, 1.5f},     {{0.4f}, 0.9f, false, 0.4f},
      {ramp, 0.25f, false, 0.25f},  {ramp, 0.75f, false, 0.625f}, {ramp, 2.0f, false, 0.75f},
      {ramp, 2.0f, true, 1.75f},    {ramp, -1.0f, false, 0.0f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(curve_at(c.table, c.e, c.hdr), c.want) << c.e;
}

// The finish's RGBA8 words and linear floats of every pixel are those of the finish pixel by
// pixel, bit for bit.
void expect_rows_as_each_pixel(FinishFixture& f, const char* name) {
  const std::uint64_t w = f.ctx.width, h = f.planes.img->height;
  f.ctx.dither_origin = {3, -5};
  const auto packed = f.rgba8();
  const auto linear = f.floats(false);
  const OutputTrc trc = f.tone.out_trc;
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      f.ctx.exact_curve = false;
      const Rgb e8 = finish_pixel(f.ctx, y, x, nullptr).e;
      ASSERT_EQ(packed[i], store_rgba8(e8, x, y, 3, -5, trc)) << name << " pixel " << i;
      f.ctx.exact_curve = true;
      const Rgb want = store_linear(finish_pixel(f.ctx, y, x, nullptr).e);
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(linear[i][c]), std::bit_cast<std::uint32_t>(want[c]))
            << name << " pixel " << i << " channel " << c;
      }
    }
  }
}

// Renders whose finish runs in rows through the plain road's kernels (no masks, no colour
// operations, curves, vignette or grain) against the same finish pixel by pixel, over a row
// longer than one run and colours that test every select: zero, negative, tiny, above the
// table, out of gamut, infinite and NaN. The sharpening rows add a sharpen plane (and for the
// older process, whose sharpening reads the texture plane and keeps to the per-pixel road, a
// texture plane) that differs from the log luminance by small and large details, some of them
// infinite or NaN. Besides, rows of mild colours only, where the runs skip the desaturation at
// the peak and the gamut mapping, and the same with one colour in the second run that needs
// them.
TEST(FinishStage, PlainRoadEqualsThePixelByPixelFinish) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Rgb> colours{{0.0f, 0.0f, 0.0f},   {-0.0f, 0.0f, -0.0f},   {0.18f, 0.18f, 0.18f},
                           {-0.2f, 0.3f, 0.1f},  {1e-12f, 2e-12f, 0.0f}, {40.0f, 30.0f, 20.0f},
                           {0.9f, 0.01f, 0.01f}, {0.0f, 0.0f, 0.8f},     {inf, 0.2f, 0.1f},
                           {0.2f, inf, 0.1f},    {0.1f, 0.2f, inf},      {nan, 0.2f, 0.1f},
                           {0.3f, nan, 0.3f},    {1e30f, 1e30f, 1e30f}};
  for (int i = 0; i < 61; ++i) colours.push_back({0.013f * i, 0.6f - 0.009f * i, 0.05f * (i % 7)});
  // Luminances from 20 stops below mid grey to 6 above, across the tone table's ends.
  for (int i = 0; i <= 52; ++i) {
    const float v = 0.18f * std::exp2(-20.0f + 0.5f * float(i));
    colours.push_back({v * 1.2f, v, v * 0.7f});
  }
  std::vector<Rgb> mild;
  for (int i = 0; i < 300; ++i) {
    const float v = 0.02f + 0.0005f * float(i);
    mild.push_back({v * 1.1f, v, v * 0.9f});
  }
  std::vector<Rgb> mild_but_one = mild;
  mild_but_one[280] = {40.0f, 0.01f, 0.01f};
  const std::vector<Rgb>* const palettes[] = {&colours, &mild, &mild_but_one};
  struct Case {
    const char* name;
    double exposure, highlights, shadows;
    bool base_layer;
    double sharpen = 0, masking = 0, detail = 25, radius = 1;
    std::uint32_t process = 14;
    bool detail_layer = false;
  };
  const Case cases[] = {{"default", 0, 0, 0, false},
                        {"exposure", 1.3, 0, 0, false},
                        {"highlights and shadows", 0, -60, 50, true},
                        {"all three", -0.8, 40, -30, true},
                        {"sharpening", 0, 0, 0, false, 40, 0, 25, 1, 14, true},
                        {"sharpening with masking", 0.4, 0, 0, false, 150, 70, 90, 1.7, 14, true},
                        {"sharpening, highest detail, and the rest", -0.8, 40, -30, true, 90, 20,
                         100.5, 0.6, 14, true},
                        {"sharpening without its plane", 0, 0, 0, false, 40, 0, 25, 1, 14, false},
                        {"older sharpening", 0, -20, 0, false, 60, 30, 25, 1, 2, true}};
  for (const std::vector<Rgb>* palette : palettes) {
    for (const Case& k : cases) {
      DevelopSettings s;
      s.light.exposure = k.exposure;
      s.light.highlights = k.highlights;
      s.light.shadows = k.shadows;
      s.detail.sharpen_amount = k.sharpen;
      s.detail.sharpen_masking = k.masking;
      s.detail.sharpen_detail = k.detail;
      s.detail.sharpen_radius = k.radius;
      s.process = k.process;
      FinishFixture f(300, 3, *palette, s);
      if (k.base_layer) {
        sandrel_raster::Plane32f base = *f.planes.log_l;
        for (std::size_t i = 0; i < base.data.size(); ++i)
          base.data[i] += 0.25f * float(i % 9) - 1.0f;
        f.planes.base = std::make_shared<const sandrel_raster::Plane32f>(std::move(base));
      }
      if (k.detail_layer) {
        sandrel_raster::Plane32f detail = *f.planes.log_l;
        for (std::size_t i = 0; i < detail.data.size(); ++i) {
          detail.data[i] += 0.03f * float(i % 23) - 0.3f;
          if (i % 101 == 7) detail.data[i] = inf;
          if (i % 103 == 9) detail.data[i] = nan;
        }
        const auto plane = std::make_shared<const sandrel_raster::Plane32f>(std::move(detail));
        (k.process >= 3 ? f.planes.sharp : f.planes.tex) = plane;
      }
      expect_rows_as_each_pixel(f, k.name);
    }
  }
}

// Rows that masks reach keep to the plain road, taking the masks' sums pixel by pixel between
// its kernels: every word a mask holds (on the local planes they read: clarity, texture, the dark
// channel and the chroma), over a plane whose values run from below 0 past 1 and through NaN and
// a band of one value, on colours that test every select, against the finish pixel by pixel. The
// last case sets the render's own highlights, shadows and sharpening beside the masks.
TEST(FinishStage, MaskedRowsOnThePlainRoadEqualThePixelByPixelFinish) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Rgb> colours{{0.0f, 0.0f, 0.0f},   {-0.2f, 0.3f, 0.1f},  {1e-12f, 2e-12f, 0.0f},
                           {40.0f, 30.0f, 20.0f}, {0.9f, 0.01f, 0.01f}, {0.0f, 0.0f, 0.8f},
                           {inf, 0.2f, 0.1f},     {0.3f, nan, 0.3f},    {1e30f, 1e30f, 1e30f}};
  for (int i = 0; i < 61; ++i) colours.push_back({0.013f * i, 0.6f - 0.009f * i, 0.05f * (i % 7)});
  for (int i = 0; i <= 52; ++i) {
    const float v = 0.18f * std::exp2(-20.0f + 0.5f * float(i));
    colours.push_back({v * 1.2f, v, v * 0.7f});
  }
  constexpr std::uint64_t w = 300, h = 4;
  // Each word on its own, then all of them in one mask.
  std::vector<std::pair<std::string, masks::MaskTerms>> words;
  const std::pair<std::size_t, float> each[] = {{0, 0.7f},   {1, 0.5f},  {2, -0.6f}, {3, 0.8f},
                                                {4, -0.9f},  {5, 0.7f},  {6, 0.6f},  {7, -0.5f},
                                                {8, 0.6f},   {9, -0.7f}, {10, 0.8f}, {10, -0.6f},
                                                {11, -0.8f}, {11, 0.6f}, {12, 0.4f}, {13, 0.9f},
                                                {14, 0.7f},  {14, -0.4f}, {15, 0.6f}, {16, 0.9f}};
  masks::MaskTerms all{};
  for (const auto& [k, v] : each) {
    masks::MaskTerms t{};
    t.words[k] = v;
    words.push_back({"word " + std::to_string(k) + " at " + std::to_string(v), t});
    all.words[k] = v;
  }
  masks::MaskTerms tint{};
  tint.words[17] = 1.0f;
  tint.words[18] = 0.7f;
  tint.words[19] = -0.4f;
  tint.words[20] = 0.9f;
  words.push_back({"tint", tint});
  all.words[17] = 1.0f;
  all.words[18] = -0.5f;
  all.words[19] = 0.6f;
  all.words[20] = 1.0f;
  words.push_back({"every word", all});
  words.push_back({"every word, with the render's highlights, shadows and sharpening", all});
  for (const auto& [name, terms] : words) {
    DevelopSettings s;
    if (name.starts_with("every word, with")) {
      s.light.highlights = -40;
      s.light.shadows = 30;
      s.detail.sharpen_amount = 60;
      s.detail.sharpen_masking = 20;
    }
    FinishFixture f(w, h, colours, s);
    const auto plane = [&](float scale, float offset, int every_nan) {
      sandrel_raster::Plane32f p = *f.planes.log_l;
      for (std::size_t i = 0; i < p.data.size(); ++i) {
        p.data[i] += scale * float(i % 17) + offset;
        if (every_nan != 0 && i % every_nan == 5) p.data[i] = nan;
      }
      return std::make_shared<const sandrel_raster::Plane32f>(std::move(p));
    };
    f.planes.clar = plane(0.05f, -0.4f, 0);
    f.planes.tex = plane(-0.03f, 0.2f, 97);
    f.planes.sharp = plane(0.02f, -0.1f, 0);
    sandrel_raster::Plane32f dark = *f.planes.log_l;
    for (std::size_t i = 0; i < dark.data.size(); ++i) dark.data[i] = 0.01f * float(i % 29);
    f.planes.dark = std::make_shared<const sandrel_raster::Plane32f>(std::move(dark));
    sandrel_raster::Rgb32f chroma = *f.planes.img;
    for (std::size_t i = 0; i < chroma.data.size(); ++i) chroma.data[i] = 0.3f + 0.02f * float(i % 13);
    f.planes.chroma = std::make_shared<const sandrel_raster::Rgb32f>(std::move(chroma));
    // Rows 1 .. 3 with values from -0.5 to 1.5 and NaN; row 2 at 0.6 throughout.
    sandrel_raster::Plane32f lower{std::vector<float>(w * (h - 1)), w, h - 1};
    for (std::size_t i = 0; i < lower.data.size(); ++i) {
      lower.data[i] = float(i % 11) / 5.0f - 0.5f;
      if (i % 37 == 3) lower.data[i] = nan;
    }
    sandrel_raster::Plane32f band{std::vector<float>(w, 0.6f), w, 1};
    masks::MaskTerms half = terms;
    for (std::size_t k = 0; k < 17; ++k) half.words[k] *= -0.5f;
    const std::vector<masks::MaskTerms> mask_terms{terms, half};
    f.planes.masks = {masks::MaskAlpha(lower, 1), masks::MaskAlpha(band, 2)};
    f.ctx.mask_terms = mask_terms;
    expect_rows_as_each_pixel(f, name.c_str());
  }
}

// The plain road's 2^x is std::exp2's, bit for bit, once the values it leaves to the library
// are taken from it: over a spread of float bit patterns from -65 to 65 (every 1021st, both
// signs, through the ends of the vector range) and the values it hands over whole.
TEST(FinishPlainRows, Exp2IsTheLibrarysBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> x{0.0f,   -0.0f,  1e-45f,   -1e-45f, 1e-30f,  0.5f, -0.5f,
                       63.99f, 64.0f,  64.01f,   -64.0f,  -64.01f, 100.0f, -150.0f,
                       inf,    -inf,   std::numeric_limits<float>::quiet_NaN()};
  const std::uint32_t top = std::bit_cast<std::uint32_t>(65.0f);
  for (std::uint32_t bits = 0; bits <= top; bits += 1021) {
    x.push_back(std::bit_cast<float>(bits));
    x.push_back(-std::bit_cast<float>(bits));
  }
  std::vector<float> out(x.size());
  for (std::size_t i = 0; i < x.size(); i += plain::kRunMax) {
    plain::exp2_run(x.data() + i, std::min(plain::kRunMax, x.size() - i), out.data() + i);
  }
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float got = out[i] != out[i] ? std::exp2(x[i]) : out[i];
    const float want = std::exp2(x[i]);
    const bool same = std::isnan(want) ? std::isnan(got)
                                       : std::bit_cast<std::uint32_t>(got) ==
                                             std::bit_cast<std::uint32_t>(want);
    if (!same && ++wrong < 5) {
      ADD_FAILURE() << std::hexfloat << x[i] << ": " << got << " against " << want;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// Every value complete and the library's bits: luminances that are not above 0 give 0, the rest
// their log against middle grey, with NaN and infinities (whose logs the library takes) and
// subnormals among them, over runs of every length.
TEST(FinishPlainRows, EvIsTheLibrarysLogBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float min = std::numeric_limits<float>::min();
  const float max = std::numeric_limits<float>::max();
  std::vector<float> yl{0.0f, -0.0f, 1e-45f, -1e-45f, std::nextafter(min, 0.0f), min, 0.18f,
                        std::nextafter(0.18f, 0.0f), 1.0f, max, -max, inf, -inf, nan, -nan, -1.0f,
                        0.18f * 0x1.66p-1f, 0.18f * std::bit_cast<float>(0x3f32ffffu)};
  for (std::uint32_t bits = 0; bits < 0x7f800000u; bits += 9973) {
    yl.push_back(std::bit_cast<float>(bits));
    yl.push_back(-std::bit_cast<float>(bits));
  }
  std::vector<float> ev(yl.size(), -7.0f);
  for (std::size_t i = 0, step = 1; i < yl.size(); i += step, step = step % plain::kRunMax + 1) {
    plain::ev_run(yl.data() + i, std::min(step, yl.size() - i), ev.data() + i);
  }
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < yl.size(); ++i) {
    const float want = yl[i] <= 0.0f ? 0.0f : std::log2(yl[i] / 0.18f);
    const bool same = std::isnan(want) ? std::isnan(ev[i])
                                       : std::bit_cast<std::uint32_t>(ev[i]) ==
                                             std::bit_cast<std::uint32_t>(want);
    if (!same && ++wrong < 5) {
      ADD_FAILURE() << std::hexfloat << yl[i] << ": " << ev[i] << " against " << want;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// The scale and the luminance in lanes are the pixel loop's, bit for bit: with and without the
// deltas, every length of run up to two vectors and a tail, and scales, deltas and colours that
// are zeros of both signs, NaN, infinities and subnormals.
// The lanes' local saturation and tint are the colour operations' own, bit for bit (or NaN where
// they give NaN): colours through every exponent of both signs, each channel in turn, and the
// awkward values, at saturations of both signs, past -1, and NaN; a saturation of 0 leaves the
// colour.
TEST(FinishPlainRows, SaturationAndTintAreTheColourOperationsBitForBit) {
  if (!plain::saturation_usable()) GTEST_SKIP() << "no AVX2";
  const auto& step = tovira_develop::color::working_oklab();
  const tovira_develop::color::ColorOps off{};
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<Rgb> colours{{0.0f, 0.0f, 0.0f}, {-0.0f, 0.0f, 0.0f}, {inf, 0.2f, 0.1f}, {nan, 0.2f, 0.1f},
                           {1e-40f, 1e-39f, 0.0f}, {3e38f, 1.0f, 0.5f}, {0.18f, 0.18f, 0.18f}, {-0.2f, 0.5f, 0.1f}};
  for (std::uint64_t u = 0; u <= 0xFFFFFFFFu; u += 65537) {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(u));
    colours.push_back({v, 0.3f, 0.2f});
    colours.push_back({0.4f, v, 0.1f});
    colours.push_back({0.2f, 0.25f, v});
    colours.push_back({v, v * 0.5f, v * 0.25f});
  }
  const float sats[] = {0.6f, -0.35f, -1.5f, 2.0f, 0.0f, -0.0f, nan, 1e-8f};
  std::vector<float> d0(colours.size()), d1(colours.size()), d2(colours.size()), sat(colours.size());
  for (const float k : sats) {
    for (std::size_t i = 0; i < colours.size(); ++i) {
      d0[i] = colours[i][0];
      d1[i] = colours[i][1];
      d2[i] = colours[i][2];
      sat[i] = k;
    }
    for (std::size_t i0 = 0; i0 < colours.size(); i0 += plain::kRunMax) {
      const std::size_t n = std::min(plain::kRunMax, colours.size() - i0);
      plain::saturation_run(d0.data() + i0, d1.data() + i0, d2.data() + i0, sat.data() + i0, n, step);
    }
    std::size_t differ = 0;
    for (std::size_t i = 0; i < colours.size(); ++i) {
      const Rgb want = off.apply(colours[i], k, 0.0f);
      const Rgb got{d0[i], d1[i], d2[i]};
      for (int c = 0; c < 3; ++c) {
        const bool same = std::bit_cast<std::uint32_t>(got[c]) == std::bit_cast<std::uint32_t>(want[c]) ||
                          (got[c] != got[c] && want[c] != want[c]);
        if (!same && ++differ < 5) ADD_FAILURE() << "saturation " << k << " colour " << i << " channel " << c;
      }
    }
    EXPECT_EQ(differ, 0u) << "saturation " << k;
  }
  // The tint the same way, against the finish's own round trip through OkLab; where the tint is
  // off (0, below 0 or NaN) the colour stays.
  const std::array<float, 4> tints[] = {{1.0f, 0.7f, -0.4f, 0.9f}, {1.0f, -1.0f, 1.0f, 2.5f}, {0.0f, 0.5f, 0.5f, 1.0f},
                                        {nan, 0.5f, 0.5f, 1.0f}, {1.0f, nan, 0.2f, 0.5f}};
  for (const auto& t : tints) {
    std::vector<float> on(colours.size(), t[0]), ta(colours.size(), t[1]), tb(colours.size(), t[2]),
        amount(colours.size(), t[3]);
    for (std::size_t i = 0; i < colours.size(); ++i) {
      d0[i] = colours[i][0];
      d1[i] = colours[i][1];
      d2[i] = colours[i][2];
    }
    for (std::size_t i0 = 0; i0 < colours.size(); i0 += plain::kRunMax) {
      const std::size_t n = std::min(plain::kRunMax, colours.size() - i0);
      plain::tint_run(d0.data() + i0, d1.data() + i0, d2.data() + i0, on.data() + i0, ta.data() + i0, tb.data() + i0,
                      amount.data() + i0, n, step);
    }
    std::size_t differ = 0;
    for (std::size_t i = 0; i < colours.size(); ++i) {
      Rgb want = colours[i];
      if (t[0] > 0.0f) {
        auto lab = tovira_develop::color::to_oklab(want);
        lab.a += t[1] * 0.08f * t[3];
        lab.b += t[2] * 0.08f * t[3];
        want = tovira_develop::color::from_oklab(lab);
      }
      const Rgb got{d0[i], d1[i], d2[i]};
      for (int c = 0; c < 3; ++c) {
        const bool same = std::bit_cast<std::uint32_t>(got[c]) == std::bit_cast<std::uint32_t>(want[c]) ||
                          (got[c] != got[c] && want[c] != want[c]);
        if (!same && ++differ < 5) ADD_FAILURE() << "tint " << t[1] << " colour " << i << " channel " << c;
      }
    }
    EXPECT_EQ(differ, 0u) << "tint " << t[1];
  }
}

TEST(FinishPlainRows, ScaleIsThePixelLoopsBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> values{0.0f, -0.0f, 1.0f, -1.0f, 0.18f, 3.5f, 1e-40f, -1e-40f,
                                  1e30f, inf, -inf, nan, 2.0f, 0.5f, 7e-3f, 65504.0f};
  const auto at = [&](std::size_t i, std::size_t k) { return values[(i * 7 + k * 5 + i / 3) % values.size()]; };
  for (const bool with_delta : {false, true}) {
    for (std::size_t n = 0; n <= 2 * 8 + 7; ++n) {
      std::vector<float> r(n), g(n), b(n), delta(n), s(n), yl(n);
      for (std::size_t i = 0; i < n; ++i) {
        r[i] = at(i, 0), g[i] = at(i, 1), b[i] = at(i, 2), s[i] = at(i, 3);
        delta[i] = i % 4 == 0 ? 0.0f : (i % 4 == 1 ? -0.0f : at(i, 4));
      }
      std::vector<float> wr = r, wg = g, wb = b, wy(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (with_delta && delta[i] != 0.0f) wr[i] = wr[i] * s[i], wg[i] = wg[i] * s[i], wb[i] = wb[i] * s[i];
        wy[i] = 0.2627f * wr[i] + 0.6780f * wg[i] + 0.0593f * wb[i];
      }
      plain::scale_run(r.data(), g.data(), b.data(), with_delta ? delta.data() : nullptr, s.data(), n,
                       yl.data());
      for (std::size_t i = 0; i < n; ++i) {
        for (const auto& [got, want] : {std::pair{r[i], wr[i]}, {g[i], wg[i]}, {b[i], wb[i]}, {yl[i], wy[i]}}) {
          // A NaN's payload is not kept: the finish only compares its values.
          ASSERT_TRUE(std::isnan(want) ? std::isnan(got)
                                       : std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want))
              << "n " << n << " pixel " << i << (with_delta ? " with deltas" : "") << ": " << got << " against "
              << want;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sandrel_pipeline::finish
