// The parametric develop on the software GPU: a neutral recipe gives the photo back, the
// settings act as the colour rules say, and the delta of two renders is offset by 128.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/develop.h"
#include "engine/gpu/params.h"
#include "engine/recipe.h"
#include "platform/gpu/testing.h"
#include "shaders/shaders.h"

namespace {

namespace gpu = engine::gpu;
using engine::Recipe;

// A photo with smooth ramps, a few hard edges and saturated patches, alpha 255.
std::vector<std::uint8_t> test_photo(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1u));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1u));
      p[2] = static_cast<std::uint8_t>(((x / 8 + y / 8) % 2) ? 200 : 30);
      if (x > w / 2 && y < h / 3) {  // a saturated orange patch
        p[0] = 230;
        p[1] = 120;
        p[2] = 20;
      }
      p[3] = 255;
    }
  }
  return px;
}

int max_colour_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  int worst = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;
    worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
  }
  return worst;
}

class ParametricDevelop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const gpu::GpuMode& m : gpu::gpu_adapter_options()) {
      if (m.id != "software") continue;
      auto e = gpu::open_mode(m, 3.0f, 12.0f);
      if (!e) GTEST_SKIP() << "no software GPU: " << e.error();
      engine.emplace(std::move(*e));
    }
    ASSERT_TRUE(engine.has_value());
  }

  gpu::Params neutral(std::uint32_t w, std::uint32_t h) const {
    return gpu::build_params(Recipe{}, w, h, gpu::kPresetStrengths);
  }

  std::optional<gpu::GpuEngine> engine;
};

TEST_F(ParametricDevelop, NeutralRecipeReturnsThePhoto) {
  struct Case {
    std::uint32_t w, h, factor;
    gpu::BlurSet set;
  };
  // Sizes that are not multiples of 16, a one-pixel row and a reduction beyond the photo.
  const Case cases[] = {{96, 80, 4, gpu::BlurSet::Full},
                        {37, 23, 1, gpu::BlurSet::Quarter},
                        {65, 1, 16, gpu::BlurSet::Full},
                        {5, 7, 16, gpu::BlurSet::Quarter}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " factor " << c.factor);
    const std::vector<std::uint8_t> photo = test_photo(c.w, c.h);
    auto out = gpu::run_passes(*engine, photo, c.w, c.h, neutral(c.w, c.h), c.set, c.factor);
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ(out->size(), photo.size());
    EXPECT_LE(max_colour_difference(*out, photo), 2);
    for (std::size_t i = 3; i < out->size(); i += 4) ASSERT_EQ((*out)[i], 255);
  }
}

// The photo lent to the GPU and the rows landed in the output's own memory (where the device
// imports host memory) give the bytes of the copied path.
TEST_F(ParametricDevelop, LentPhotoAndLandedRowsGiveTheBytesOfTheCopiedPath) {
  if (!engine->device.imports_host_memory()) GTEST_SKIP() << "the driver imports no host memory";
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{64, 20}, {37, 23}, {1600, 1400}};
  Recipe r;
  r.exposure = 0.5f;
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const std::vector<std::uint8_t> photo = test_photo(w, h);
    const gpu::Params params = gpu::build_params(r, w, h, gpu::kPresetStrengths);
    platform_gpu::testing::import_host_memory(engine->device, false);
    const auto copied = gpu::run_passes(*engine, photo, w, h, params, gpu::BlurSet::Full, 4);
    platform_gpu::testing::import_host_memory(engine->device, true);
    const std::uint64_t imports = platform_gpu::testing::host_imports(engine->device);
    const auto lent = gpu::run_passes(*engine, photo, w, h, params, gpu::BlurSet::Full, 4);
    ASSERT_TRUE(copied.has_value()) << copied.error();
    ASSERT_TRUE(lent.has_value()) << lent.error();
    EXPECT_EQ(platform_gpu::testing::host_imports(engine->device) - imports, 2u);
    EXPECT_TRUE(*lent == *copied);
  }
}

TEST_F(ParametricDevelop, ExposureFollowsTheSoftShoulder) {
  constexpr std::uint32_t w = 32, h = 24;
  const std::vector<std::uint8_t> grey(w * h * 4, 100);
  Recipe r;
  r.exposure = 1.0f;
  auto out = gpu::run_passes(*engine, grey, w, h, gpu::build_params(r, w, h, gpu::kPresetStrengths),
                             gpu::BlurSet::Full, 4);
  ASSERT_TRUE(out.has_value()) << out.error();
  // Linear 100/255 doubled and eased by the shoulder (2 - 1.35) x 0.55, encoded again.
  const double lin = std::pow((100.0 / 255.0 + 0.055) / 1.055, 2.4);
  const double c = lin * 2.0 / (1.0 + lin * 0.65 * 0.55);
  const double expected = (1.055 * std::pow(c, 1.0 / 2.4) - 0.055) * 255.0;
  for (std::size_t i = 0; i < out->size(); ++i) {
    if (i % 4 == 3) continue;
    ASSERT_NEAR((*out)[i], expected, 1.5) << i;
  }
}

TEST_F(ParametricDevelop, BlackAndWhiteGivesGreyPixels) {
  constexpr std::uint32_t w = 40, h = 30;
  const std::vector<std::uint8_t> photo = test_photo(w, h);
  Recipe r;
  r.grayscale = true;
  auto out =
      gpu::run_passes(*engine, photo, w, h, gpu::build_params(r, w, h, gpu::kPresetStrengths),
                      gpu::BlurSet::Full, 2);
  ASSERT_TRUE(out.has_value()) << out.error();
  for (std::size_t i = 0; i < out->size(); i += 4) {
    ASSERT_EQ((*out)[i], (*out)[i + 1]) << i / 4;
    ASSERT_EQ((*out)[i], (*out)[i + 2]) << i / 4;
  }
  // Rec. 601 luma of the orange patch, about 0.299 x 230 + 0.587 x 120 + 0.114 x 20.
  const std::size_t patch = (static_cast<std::size_t>(2) * w + (w - 3)) * 4;
  EXPECT_NEAR((*out)[patch], 0.299 * 230 + 0.587 * 120 + 0.114 * 20, 2.0);
}

TEST_F(ParametricDevelop, DeltaOfIdenticalRendersIs128) {
  constexpr std::uint32_t w = 50, h = 34;
  const std::vector<std::uint8_t> photo = test_photo(w, h);
  Recipe a;
  a.shadows = 40;
  a.contrast = 25;
  a.vignette_amount = -30;
  auto delta = gpu::render_delta(*engine, photo, w, h, a, a.clone());
  ASSERT_TRUE(delta.has_value()) << delta.error();
  ASSERT_EQ(delta->size(), photo.size());
  for (std::size_t i = 0; i < delta->size(); ++i) {
    ASSERT_EQ((*delta)[i], i % 4 == 3 ? 255 : 128) << i;
  }

  // Lifting the shadows brightens dark pixels: the delta rises above 128 there.
  Recipe b = a.clone();
  b.shadows = 90;
  auto lifted = gpu::render_delta(*engine, photo, w, h, a, b);
  ASSERT_TRUE(lifted.has_value()) << lifted.error();
  EXPECT_GT((*lifted)[0], 128);  // the black top-left corner
  for (std::size_t i = 0; i < lifted->size(); ++i) {
    if (i % 4 != 3) {
      ASSERT_GE((*lifted)[i], 127) << i;
    }
  }
}

TEST_F(ParametricDevelop, SizeRefusalsComeFirst) {
  const std::vector<std::uint8_t> none;
  auto out = gpu::run_passes(*engine, none, 0, 100, neutral(0, 100), gpu::BlurSet::Full, 4);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "Imagem vazia (dimensão zero).");
  // A buffer shorter than the photo is refused by the GPU's own checks, never read past its end.
  const std::vector<std::uint8_t> short_photo(10 * 10 * 4 - 4, 0);
  auto bad = gpu::run_passes(*engine, short_photo, 10, 10, neutral(10, 10), gpu::BlurSet::Full, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind(std::string(gpu::kFailurePrefix), 0), 0u) << bad.error();
}

TEST_F(ParametricDevelop, GpuFailuresCarryTheirTexts) {
  const std::vector<std::uint8_t> photo = test_photo(40, 30);
  // Out of device memory while the textures are made: the develop fails with that text.
  platform_gpu::testing::inject(engine->device, platform_gpu::testing::Fault::OutOfMemory, 1);
  auto oom = gpu::run_passes(*engine, photo, 40, 30, neutral(40, 30), gpu::BlurSet::Full, 4);
  ASSERT_FALSE(oom.has_value());
  EXPECT_EQ(
      oom.error().rfind(std::string(gpu::kFailurePrefix) + "sem memória na placa de vídeo (", 0),
      0u)
      << oom.error();
  // The engine still works afterwards.
  EXPECT_TRUE(gpu::run_passes(*engine, photo, 40, 30, neutral(40, 30), gpu::BlurSet::Full, 4));

  // After a loss every develop fails with the loss text, before any size check.
  engine->device.destroy();
  for (std::uint32_t width : {40u, 0u}) {
    auto lost = gpu::run_passes(*engine, photo, width, 30, neutral(40, 30), gpu::BlurSet::Full, 4);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(
        lost.error().rfind(std::string(gpu::kFailurePrefix) + "a placa de vídeo foi perdida (", 0),
        0u)
        << lost.error();
  }
}

TEST_F(ParametricDevelop, PresetRenderTakesTheLock) {
  gpu::LockedEngine locked;
  locked.engine = std::move(*engine);
  constexpr std::uint32_t w = 48, h = 32;
  const std::vector<std::uint8_t> photo = test_photo(w, h);
  for (std::uint16_t orientation : {1, 6, 9}) {
    auto out = gpu::develop_preset(locked, photo, w, h, orientation, Recipe{});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_LE(max_colour_difference(*out, photo), 2);
  }
  // The background mask follows the EXIF orientation; 1 and 9 both mean upright.
  Recipe bg;
  bg.has_background_local = true;
  bg.background_local.exposure = 1;
  auto up = gpu::develop_preset(locked, photo, w, h, 1, bg);
  auto nine = gpu::develop_preset(locked, photo, w, h, 9, bg);
  auto six = gpu::develop_preset(locked, photo, w, h, 6, bg);
  ASSERT_TRUE(up && nine && six);
  EXPECT_EQ(*up, *nine);
  EXPECT_NE(*up, *six);
  // The lock is free again once a render returns.
  EXPECT_TRUE(locked.lock.try_lock());
  locked.lock.unlock();
}

double dec(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double enc(double x) {
  x = std::max(x, 0.0);
  return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
}
double gam(double x) { return std::pow(std::max(x, 0.0), 1.0 / 2.2); }
double smooth(double e0, double e1, double x) {
  const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}
// A grey of code v after the tone step `shift` moved its gamma value p by shift(p).
template <class F>
double toned_grey(int v, F shift) {
  const double p = gam(dec(v / 255.0));
  return enc(std::pow(std::clamp(p + shift(p), 0.0, 1.6), 2.2)) * 255.0;
}

// Uniform photos, one setting each, against the colour rules worked by hand.
TEST_F(ParametricDevelop, SettingsOnUniformColours) {
  struct Case {
    const char* name;
    std::array<int, 3> colour;
    std::function<void(Recipe&)> set;
    std::array<double, 3> expected;
  };
  const double k = 255.0;
  const double sat15 = 1.0 - 0.85;           // saturation -100 with K13 0.85
  const double h15 = 60.0 * (64.0 / 255.0);  // hue of (255, 64, 0), between red and orange
  const double v15 = 1.0 + (-(1.0 - h15 / 30.0) * 100.0) / 100.0 * 0.65;
  const double e100 = 100 / k;
  const double w_sh = std::pow(std::clamp(1.0 - e100 / 0.5, 0.0, 1.0), 1.5);
  const double spread = 0.35 + 0.65 * (1.0 - std::abs(2.0 * e100 - 1.0));
  const double dz_pos = std::clamp(1.0 - 0.5 * 0.55 * dec(128 / k), 0.35, 1.0);
  // Shadows on a colour: the luminance path and the per-channel path, mixed by K0.
  const std::array<double, 3> blue_shadows = [] {
    const double c[3] = {dec(40 / 255.0), dec(80 / 255.0), dec(160 / 255.0)};
    const double y = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    const double p = gam(y);
    const double smask = 1 - smooth(0, 0.75, p);
    const double p2 = p + 0.24 * smask * (1 - p);
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i) {
      const double q = gam(c[i]);
      const double ch = std::pow(q + 0.24 * smask * (1 - q), 2.2);
      const double lum = c[i] * std::pow(p2, 2.2) / y;
      out[i] = enc(lum + (ch - lum) * 0.14) * 255.0;
    }
    return out;
  }();
  const std::vector<Case> cases = {
      {"shadows on a colour", {40, 80, 160}, [](Recipe& r) { r.shadows = 100; }, blue_shadows},
      {"hue shift of red", {255, 0, 0}, [](Recipe& r) { r.hsl_hue[0] = 100; }, {255, 127.5, 0}},
      // Towards the grey of the colour's own luminance, in linear light.
      {"saturation -100",
       {255, 0, 0},
       [](Recipe& r) { r.saturation = -100; },
       {enc(0.2126 + 0.7874 * sat15) * k, enc(0.2126 * (1 - sat15)) * k, enc(0.2126 * (1 - sat15)) * k}},
      {"saturation +50 on a muted red",
       {200, 120, 120},
       [](Recipe& r) { r.saturation = 50; },
       [] {
         const double c[3] = {dec(200 / 255.0), dec(120 / 255.0), dec(120 / 255.0)};
         const double y = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
         std::array<double, 3> out{};
         for (int i = 0; i < 3; ++i) out[i] = enc(y + (c[i] - y) * (1 + 0.5 * 0.85)) * 255.0;
         return out;
       }()},
      {"red band saturation -100",
       {255, 0, 0},
       [](Recipe& r) { r.hsl_saturation[0] = -100; },
       {255, 255 * 0.7, 255 * 0.7}},
      {"luminance shared by red and orange",
       {255, 64, 0},
       [](Recipe& r) { r.hsl_luminance[0] = -100; },
       {255 * v15, 64 * v15, 0}},
      {"temperature +50",
       {128, 128, 128},
       [](Recipe& r) { r.temperature = 50; },
       {enc(dec(128 / k) * 1.16) * k, 128, enc(dec(128 / k) * 0.84) * k}},
      {"tint +50",
       {128, 128, 128},
       [](Recipe& r) { r.tint = 50; },
       {enc(dec(128 / k) * 1.06) * k, enc(dec(128 / k) * 0.88) * k, enc(dec(128 / k) * 1.06) * k}},
      {"red calibration saturation +100",
       {60, 60, 60},
       [](Recipe& r) { r.red_saturation = 100; },
       {enc(dec(60 / k) * 1.22) * k, 60, 60}},
      {"black-and-white mixer on red",
       {200, 40, 40},
       [](Recipe& r) {
         r.grayscale = true;
         r.gray_mix[0] = 100;
       },
       {(0.299 * 200 + 0.587 * 40 + 0.114 * 40) * 1.45,
        (0.299 * 200 + 0.587 * 40 + 0.114 * 40) * 1.45,
        (0.299 * 200 + 0.587 * 40 + 0.114 * 40) * 1.45}},
      {"shadow grading tint",
       {100, 100, 100},
       [](Recipe& r) {
         r.grade_shadow_sat = 100;
         r.grade_shadow_hue = 0;
       },
       {100 + 0.22 * w_sh * spread * k, 100 - 0.11 * w_sh * spread * k,
        100 - 0.11 * w_sh * spread * k}},
      {"negative dehaze veils",
       {128, 128, 128},
       [](Recipe& r) { r.dehaze = -50; },
       {enc(dec(128 / k) * 0.625 + 0.72 * 0.375) * k, enc(dec(128 / k) * 0.625 + 0.72 * 0.375) * k,
        enc(dec(128 / k) * 0.625 + 0.72 * 0.375) * k}},
      {"positive dehaze",
       {128, 128, 128},
       [](Recipe& r) { r.dehaze = 50; },
       {enc((dec(128 / k) - 1) / dz_pos + 1) * k, enc((dec(128 / k) - 1) / dz_pos + 1) * k,
        enc((dec(128 / k) - 1) / dz_pos + 1) * k}},
      {"master curve halves",
       {200, 200, 200},
       [](Recipe& r) {
         r.tone_curve = {{0, 0}, {255, 128}};
       },
       {200 * 128 / k, 200 * 128 / k, 200 * 128 / k}},
      {"shadows +100 under the large blur's mask",
       {60, 60, 60},
       [](Recipe& r) { r.shadows = 100; },
       {toned_grey(60, [](double p) { return 0.24 * (1 - smooth(0, 0.75, p)) * (1 - p); }), 0, 0}},
      {"highlights -100",
       {220, 220, 220},
       [](Recipe& r) { r.highlights = -100; },
       {toned_grey(220, [](double p) { return -0.18 * smooth(0.25, 1, p) * p; }), 0, 0}},
      {"blacks -100",
       {40, 40, 40},
       [](Recipe& r) { r.blacks = -100; },
       {toned_grey(40, [](double p) { return -0.25 * std::pow(1 - p, 3); }), 0, 0}},
      {"contrast +100",
       {90, 90, 90},
       [](Recipe& r) { r.contrast = 100; },
       {toned_grey(90, [](double p) { return 0.55 * -std::sin(6.2831853 * p) / 6.2831853; }), 0,
        0}},
      {"exposure -1 has no shoulder",
       {180, 180, 180},
       [](Recipe& r) { r.exposure = -1; },
       {enc(dec(180 / k) * 0.5) * k, enc(dec(180 / k) * 0.5) * k, enc(dec(180 / k) * 0.5) * k}},
  };
  constexpr std::uint32_t w = 32, h = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> photo(w * h * 4, 255);
    for (std::size_t i = 0; i < photo.size(); i += 4) {
      for (int ch = 0; ch < 3; ++ch) photo[i + ch] = static_cast<std::uint8_t>(c.colour[ch]);
    }
    Recipe r;
    c.set(r);
    auto out =
        gpu::run_passes(*engine, photo, w, h, gpu::build_params(r, w, h, gpu::kPresetStrengths),
                        gpu::BlurSet::Full, 4);
    ASSERT_TRUE(out.has_value()) << out.error();
    std::array<double, 3> want = c.expected;
    // Greys worked out once: every channel alike.
    if (want[1] == 0 && want[2] == 0 && c.colour[0] == c.colour[1] && c.colour[1] == c.colour[2]) {
      want[1] = want[2] = want[0];
    }
    const std::size_t centre = (static_cast<std::size_t>(h / 2) * w + w / 2) * 4;
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR((*out)[centre + ch], std::clamp(want[ch], 0.0, 255.0), 1.6) << "channel " << ch;
    }
  }
}

TEST_F(ParametricDevelop, VignetteSharpeningAndBackgroundMask) {
  constexpr std::uint32_t w = 64, h = 48;
  auto run = [&](const std::vector<std::uint8_t>& photo, const Recipe& r) {
    auto out =
        gpu::run_passes(*engine, photo, w, h, gpu::build_params(r, w, h, gpu::kPresetStrengths),
                        gpu::BlurSet::Full, 4);
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or(std::vector<std::uint8_t>(photo.size(), 0));
  };
  auto at = [&](const std::vector<std::uint8_t>& px, std::uint32_t x, std::uint32_t y) {
    return int{px[(static_cast<std::size_t>(y) * w + x) * 4]};
  };
  const std::vector<std::uint8_t> grey(w * h * 4, 128);

  Recipe vignette;
  vignette.vignette_amount = -100;
  const auto v = run(grey, vignette);
  EXPECT_NEAR(at(v, w / 2, h / 2), 128, 1);  // the centre is left alone
  // The corners go dark by the full gain, e^-K15, and no further: never a black oval.
  EXPECT_NEAR(at(v, 0, 0), 128 * std::exp(-1.4582), 1.6);
  EXPECT_LT(at(v, w - 1, h / 2), 128);
  // From the centre to a corner the vignette only darkens, and gently: along the diagonal no step
  // of one pixel takes more than 20 levels, and none leaves a flat black run.
  for (std::uint32_t i = 1; i < h; ++i) {
    const int before = at(v, (i - 1) * w / h, i - 1), here = at(v, i * w / h, i);
    if (i > h / 2) {
      EXPECT_LE(here, before + 1) << i;
    }
    EXPECT_LE(std::abs(here - before), 20) << i;
    EXPECT_GT(here, 20) << i;
  }
  Recipe lighten;
  lighten.vignette_amount = 50;
  EXPECT_NEAR(at(run(grey, lighten), 0, 0), 128 * (1 + 0.5 * 1.4582), 1.6);  // lightening: 1 + x

  // A vertical edge: sharpening darkens its dark side and lightens its light side.
  std::vector<std::uint8_t> edge(w * h * 4, 255);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int ch = 0; ch < 3; ++ch) edge[(y * w + x) * 4 + ch] = x < w / 2 ? 80 : 160;
    }
  }
  Recipe sharp;
  sharp.sharpness = 100;
  const auto s = run(edge, sharp);
  EXPECT_LT(at(s, w / 2 - 1, h / 2), 70);
  EXPECT_GT(at(s, w / 2, h / 2), 170);
  EXPECT_NEAR(at(s, 4, h / 2), 80, 2);  // flat parts are cored away
  // A photo that will be reduced measures the edge in delivered pixels, through the sampler.
  gpu::Params reduced = gpu::build_params(sharp, w, h, gpu::kPresetStrengths);
  reduced.sharp[1] = 3;
  auto rs = gpu::run_passes(*engine, edge, w, h, reduced, gpu::BlurSet::Full, 4);
  ASSERT_TRUE(rs.has_value()) << rs.error();
  EXPECT_LT(at(*rs, w / 2 - 2, h / 2), 75);  // two pixels off the edge still sees it
  EXPECT_GT(at(*rs, w / 2 + 1, h / 2), 165);
  EXPECT_LT(at(*rs, w / 2 - 3, h / 2), at(s, w / 2 - 3, h / 2) - 10);  // direct 3 x 3: out of reach

  // Clarity raises the contrast of a bright square against its dark surround near its edge.
  std::vector<std::uint8_t> square(w * h * 4, 255);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool inside = x >= 24 && x < 40 && y >= 16 && y < 32;
      for (int ch = 0; ch < 3; ++ch) square[(y * w + x) * 4 + ch] = inside ? 170 : 70;
    }
  }
  Recipe clarity;
  clarity.clarity = 100;
  const auto c = run(square, clarity);
  EXPECT_GT(at(c, 25, 24), 172);  // just inside the square
  EXPECT_LT(at(c, 22, 24), 70);   // just outside it

  // The background correction brightens the edges of the frame, not its centre.
  Recipe bg;
  bg.has_background_local = true;
  bg.background_local.exposure = 1;
  const auto b = run(grey, bg);
  EXPECT_NEAR(at(b, w / 2, h / 2 + 1), 128, 2);
  EXPECT_GT(at(b, 0, 0), 160);
}

// An over-exposed sky: a blue to light-aqua gradient whose blue channel passes white at exposure
// +1.45. Darkening blue and aqua (HSL luminance, or the black-and-white mixer) must keep the
// gradient: the clip at white once left every pixel the same value, and the darkened sky a flat
// patch with a step at its edge.
TEST_F(ParametricDevelop, DarkeningColourStagesKeepTheGradientOfAnOverExposedSky) {
  constexpr std::uint32_t w = 64, h = 16;
  std::vector<std::uint8_t> sky(std::size_t{w} * h * 4, 255);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double t = static_cast<double>(x) / (w - 1);
      std::uint8_t* p = &sky[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(60 + 100 * t);
      p[1] = static_cast<std::uint8_t>(110 + 100 * t);
      p[2] = static_cast<std::uint8_t>(190 + 60 * t);
    }
  }
  Recipe hsl;
  hsl.exposure = 1.45f;
  hsl.hsl_luminance[4] = -40;  // aqua
  hsl.hsl_luminance[5] = -60;  // blue
  Recipe mono;
  mono.exposure = 1.45f;
  mono.grayscale = true;
  mono.gray_mix[4] = -40;
  mono.gray_mix[5] = -60;
  Recipe plain;
  plain.exposure = 1.45f;
  auto row = [&](const Recipe& r, int ch) {
    auto out = gpu::run_passes(*engine, sky, w, h, gpu::build_params(r, w, h, gpu::kPresetStrengths),
                               gpu::BlurSet::Full, 4);
    EXPECT_TRUE(out.has_value()) << out.error();
    std::vector<int> v;
    for (std::uint32_t x = 0; out && x < w; ++x) v.push_back((*out)[(std::size_t{h / 2} * w + x) * 4 + ch]);
    return v;
  };
  ASSERT_EQ(row(plain, 2), std::vector<int>(w, 255));  // the sky's blue is past white everywhere
  const std::vector<std::pair<const char*, std::vector<int>>> rows = {{"hsl luminance", row(hsl, 2)},
                                                                       {"mixer", row(mono, 0)}};
  for (const auto& [name, v] : rows) {
    SCOPED_TRACE(name);
    ASSERT_EQ(v.size(), w);
    for (std::uint32_t x = 4; x < w; x += 4) {
      EXPECT_GE(v[x], v[x - 4] + 1) << x;  // rising all along: no flat run
      EXPECT_LE(v[x], v[x - 4] + 24) << x;  // and no step
    }
  }
}

// The colour bands' tables were once handed to band_sum by value; they are now read in place.
// Both forms run on the same photos (a hue wheel at several saturations, colour and black and
// white), k_final of the by-value form swapped into the engine: the bytes must be the same.
TEST_F(ParametricDevelop, BandTablesReadInPlaceGiveTheBytesOfTheByValueForm) {
  std::string old_text = shaders::program_with_blur_widths(3.0f, 12.0f);
  auto swap = [&](const std::string& from, const std::string& to) {
    const std::size_t at = old_text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    old_text.replace(at, from.size(), to);
  };
  const std::size_t begin = old_text.find("fn band_value(");
  const std::size_t end = old_text.find("@compute", begin);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  old_text.replace(begin, end - begin,
                   "fn band_sum(v: array<vec4<f32>, 2>, b: Band) -> f32 {\n"
                   "  return (1.0 - b.t) * v[b.i / 4u][b.i % 4u] + b.t * v[b.j / 4u][b.j % 4u];\n"
                   "}\n\n");
  for (const char* table : {"gray", "hue", "sat", "lum"}) {
    std::string name = table;
    for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
    swap("band_sum(BAND_" + name + ",", std::string("band_sum(P.") + table + ",");
  }

  constexpr std::uint32_t w = 96, h = 40;
  std::vector<std::uint8_t> wheel(std::size_t{w} * h * 4, 255);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Hue x * 360 / w, saturation rising down the rows, value 0.85.
      const double hp = x * 6.0 / w, s = 0.1 + 0.9 * y / (h - 1), v = 0.85;
      const double c = v * s, m = v - c, f = c * (1 - std::abs(std::fmod(hp, 2.0) - 1));
      const int sector = static_cast<int>(hp);
      const double rgb[6][3] = {{c, f, 0}, {f, c, 0}, {0, c, f}, {0, f, c}, {f, 0, c}, {c, 0, f}};
      std::uint8_t* p = &wheel[(std::size_t{y} * w + x) * 4];
      for (int ch = 0; ch < 3; ++ch) {
        p[ch] = static_cast<std::uint8_t>(std::lround((rgb[sector][ch] + m) * 255));
      }
    }
  }
  Recipe colour;
  Recipe mono;
  mono.grayscale = true;
  for (std::size_t i = 0; i < 8; ++i) {
    const float f = static_cast<float>(i);
    colour.hsl_hue[i] = 12 * f - 40;
    colour.hsl_saturation[i] = 35 - 11 * f;
    colour.hsl_luminance[i] = (i % 3 == 0 ? -30.0f : 20.0f) + f;
    mono.gray_mix[i] = 60 - 17 * f;
  }
  auto render = [&] {
    std::vector<std::vector<std::uint8_t>> out;
    for (const Recipe* r : {&colour, &mono}) {
      auto o = gpu::run_passes(*engine, wheel, w, h,
                               gpu::build_params(*r, w, h, gpu::kPresetStrengths),
                               gpu::BlurSet::Full, 4);
      EXPECT_TRUE(o.has_value()) << o.error();
      out.push_back(o ? *o : std::vector<std::uint8_t>{});
    }
    return out;
  };
  const auto in_place = render();
  const platform_gpu::ShaderModule module =
      engine->device.create_shader_module({"by-value bands", old_text});
  engine->pipelines[gpu::kFinal] = gpu::make_pipeline(engine->device, module, "k_final");
  const auto by_value = render();
  ASSERT_EQ(in_place.size(), by_value.size());
  for (std::size_t i = 0; i < in_place.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "colour" : "black and white");
    ASSERT_FALSE(in_place[i].empty());
    ASSERT_EQ(in_place[i].size(), by_value[i].size());
    std::size_t differ = 0, first = 0;
    for (std::size_t b = 0; b < in_place[i].size(); ++b) {
      if (in_place[i][b] != by_value[i][b] && differ++ == 0) first = b;
    }
    EXPECT_EQ(differ, 0u) << "first at byte " << first;
  }
  // The tables did act: the colour render is not the photo.
  EXPECT_GT(max_colour_difference(in_place[0], wheel), 20);
}

TEST(Pipelines, EngineOrderIsTheProgramsOrder) {
  ASSERT_EQ(gpu::kEntryPoints.size(), shaders::kEntryPoints.size());
  for (std::size_t i = 0; i < gpu::kEntryPoints.size(); ++i) {
    EXPECT_EQ(gpu::kEntryPoints[i], shaders::kEntryPoints[i]) << i;
  }
}

TEST(DeltaBytes, OffsetAndClamp) {
  const std::vector<std::uint8_t> first = {10, 200, 0, 7, 128, 255, 0, 0};
  const std::vector<std::uint8_t> second = {10, 72, 127, 99, 0, 0, 255, 1};
  const std::vector<std::uint8_t> want = {128, 0, 255, 255, 0, 0, 255, 255};
  EXPECT_EQ(gpu::delta_bytes(first, second), want);
}

TEST(ReductionFactor, FollowsThePhotoSize) {
  // Delta renders work on a quarter-size copy: max side x 4 / 876, halves up, within 1..16.
  EXPECT_EQ(gpu::delta_factor(876, 584), 4u);
  EXPECT_EQ(gpu::delta_factor(584, 876), 4u);
  EXPECT_EQ(gpu::delta_factor(657, 10), 3u);
  EXPECT_EQ(gpu::delta_factor(0, 0), 1u);
  EXPECT_EQ(gpu::delta_factor(100000, 1), 16u);
  // Looks at the photo's own size: max side x 4 / 3,504.
  EXPECT_EQ(gpu::look_factor(3504, 2336), 4u);
  EXPECT_EQ(gpu::look_factor(7008, 4672), 8u);
  EXPECT_EQ(gpu::look_factor(1314, 10), 2u);  // 1.5 rounds up
  EXPECT_EQ(gpu::look_factor(1313, 10), 1u);
  EXPECT_EQ(gpu::look_factor(437, 10), 1u);
}

}  // namespace
