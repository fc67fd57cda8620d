// The finish kernel against the CPU finish on one small prepared image with every finish group
// on: packed output with its dither, and a deep HDR render with its written marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>

#include "platform/gpu/testing.h"
#include "sandrel/gpu/finish_words.h"
#include "sandrel/gpu/kernels.h"
#include "sandrel/gpu/render.h"
#include "sandrel/gpu/support.h"
#include "sandrel/gpu/testing.h"
#include "sandrel/pipeline/finish/encode.h"
#include "sandrel/pipeline/finish/stage.h"
#include "tovira/develop/color.h"
#include "tovira/develop/tone/tone.h"

namespace {

namespace gpu = platform_gpu;
namespace ctx = sandrel_gpu::ctx;
namespace render = sandrel_gpu::render;
namespace fin = sandrel_pipeline::finish;
using sandrel_pipeline::ToneMap;
using sandrel_pipeline::masks::MaskTerms;
using sandrel_raster::Plane32f;
using sandrel_raster::FloatBuffer;
using sandrel_raster::Rgb32f;

// 48 by 40 gives 1920 pixels. The height is not a multiple of 16, so the second row band in run()
// ends on a partly filled tile.
constexpr std::uint32_t kW = 48, kH = 40, kN = kW * kH;

// Everything one finish needs, shared by the kernel and the CPU run. context_of() hands out
// pointers into it, so a Scene has to outlive the contexts made from it.
struct Scene {
  fin::PreparedPlanes planes;
  std::vector<MaskTerms> terms;
  ToneMap tone;
};

Plane32f plane_of(std::vector<float> v) { return {std::move(v), kW, kH}; }

// The generator has a fixed seed, so each run sees the same image; adding or reordering a draw
// changes all the values after it. With hdr set, the levels, tone curve, output curve, vignette
// sign and peak differ.
Scene make_scene(bool hdr) {
  Scene s;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> img(3 * kN), log_l(kN), base(kN), clar(kN), tex(kN), sharp(kN), dark(kN), chroma(3 * kN);
  for (std::uint32_t i = 0; i < kN; ++i) {
    const float x = float(i % kW) / kW, y = float(i / kW) / kH;
    // Brightness grows with the square of x. In the last column x is 47/48, which gives about 1.54
    // for the normal scene and 4.60 for the HDR one, beyond both peaks of 1 and 4.
    const float level = 0.002f + 1.6f * x * x * (hdr ? 3.0f : 1.0f);
    const std::array<float, 3> c{level * (0.4f + u(rng)), level * (0.4f + u(rng)), level * (0.3f + y)};
    // Pixel 5 is pure black, which puts the lower limit of the logarithm to use. Its dark and
    // chroma values still come from the unchanged colour c.
    for (int k = 0; k < 3; ++k) img[3 * i + k] = i == 5 ? 0.0f : c[k];
    const float yl = 0.2627f * img[3 * i] + 0.678f * img[3 * i + 1] + 0.0593f * img[3 * i + 2];
    // Stops relative to 0.18. The floor of 1e-7 keeps the black pixel finite, at about -20.8.
    log_l[i] = std::log2(std::max(yl, 1e-7f) / 0.18f);
    // The local layers are not real blurs but log_l plus noise centred on 0, here up to 0.15
    // either way. Both finishes read the same planes, so how they were made does not affect the
    // comparison.
    base[i] = log_l[i] + 0.3f * (u(rng) - 0.5f);
    clar[i] = log_l[i] + 0.5f * (u(rng) - 0.5f);
    tex[i] = log_l[i] + 0.4f * (u(rng) - 0.5f);
    sharp[i] = log_l[i] + 0.2f * (u(rng) - 0.5f);
    dark[i] = 0.9f * std::min({c[0], c[1], c[2]});
    const float sum = c[0] + c[1] + c[2] + 1e-6f;
    // Scaled so that the three channels add up to about 2.5; the small term in sum guards the
    // division.
    for (int k = 0; k < 3; ++k) chroma[3 * i + k] = c[k] / sum * 2.5f;
  }
  s.planes.img = std::make_shared<Rgb32f>(Rgb32f{FloatBuffer(img.begin(), img.end()), kW, kH});
  s.planes.log_l = std::make_shared<Plane32f>(plane_of(log_l));
  s.planes.base = std::make_shared<Plane32f>(plane_of(base));
  s.planes.clar = std::make_shared<Plane32f>(plane_of(clar));
  s.planes.tex = std::make_shared<Plane32f>(plane_of(tex));
  s.planes.sharp = std::make_shared<Plane32f>(plane_of(sharp));
  s.planes.dark = std::make_shared<Plane32f>(plane_of(dark));
  s.planes.chroma = std::make_shared<Rgb32f>(Rgb32f{FloatBuffer(chroma.begin(), chroma.end()), kW, kH});
  // Two masks: a left ramp with tone terms, a top ramp with colour terms and a tint.
  std::vector<float> m0(kN), m1(kN);
  for (std::uint32_t i = 0; i < kN; ++i) {
    // This ramp falls from 1 at the left edge to 0 at x = 24, and m1 reaches 0 at row 27. The
    // masks therefore overlap in one corner and leave another corner free of both.
    m0[i] = std::clamp(1.0f - 2.0f * float(i % kW) / kW, 0.0f, 1.0f);
    m1[i] = std::clamp(1.0f - 1.5f * float(i / kW) / kH, 0.0f, 1.0f);
  }
  s.planes.masks = {plane_of(m0), plane_of(m1)};
  MaskTerms a, b;
  const std::array<float, 17> ta{0.4f, 0.3f, -0.2f, 0.5f, -0.3f, 0.4f, 0.2f, -0.2f, 0.3f, 0.4f,
                                 0.3f, 0.0f, 0.0f, 0.5f, 0.3f, 0.4f, 0.6f};
  // Fills words 0 to 16 of the first mask. The second mask sets words 10 to 12 and 17 to 20, so
  // the two together touch every word of the terms.
  std::copy(ta.begin(), ta.end(), a.words.begin());
  b.words[11] = 0.3f;
  b.words[12] = 0.2f;
  b.words[10] = -0.3f;
  b.words[17] = 1.0f;
  b.words[18] = 0.6f;
  b.words[19] = -0.8f;
  b.words[20] = 0.7f;
  s.terms = {a, b};

  ToneMap& t = s.tone;
  t.tone_lut.values.resize(render::kToneN);
  for (std::size_t i = 0; i < render::kToneN; ++i) {
    const float yv = 0.18f * std::exp2(tovira_develop::tone::lut_stop(i));
    // A smooth shoulder that approaches 1, or 2 for HDR. At 0.18 it gives 0.18 / 0.43, about 0.42,
    // or 0.84 for HDR.
    t.tone_lut.values[i] = (hdr ? 2.0f : 1.0f) * yv / (yv + 0.25f);
  }
  t.tone_lut.chroma = {1.0f, 0.97f, 0.95f, 0.93f, 0.9f, 0.88f, 0.85f, 0.85f};
  auto& ops = t.color_ops;
  ops.vibrance = 0.3f;
  ops.saturation = 0.1f;
  ops.mixer = 1;
  for (int k = 0; k < 8; ++k) {
    // The remainders give neighbouring hue bands different values of both signs, so a band read
    // from the wrong place changes the picture.
    ops.mix_hue[k] = 0.05f * float(k % 3) - 0.04f;
    ops.mix_sat[k] = 0.1f * float(k % 2) - 0.05f;
    ops.mix_lum[k] = 0.02f * float(k % 4) - 0.03f;
  }
  tovira_develop::color::PointK pk;
  pk.l = 0.5f;
  pk.c = 0.06f;
  pk.h = 0.8f;
  pk.hue_shift = 0.2f;
  pk.sat_scale = 0.3f;
  pk.lum_shift = 0.05f;
  pk.k = 0.2f;
  pk.hue_width = 1.2f;
  pk.chroma_width = 0.1f;
  pk.lum_width = 0.6f;
  ops.points = {pk};
  ops.grading = 1;
  ops.wheels = {{{0.01f, -0.02f, 0.01f}, {0.0f, 0.01f, 0.0f}, {-0.01f, 0.0f, -0.02f}, {0.005f, 0.005f, 0.0f}}};
  ops.blending = 0.5f;
  ops.balance = 0.1f;
  ops.skin_hue = tovira_develop::color::hue_to_rgb(25.0);
  tovira_develop::tone::LightOps light;
  const auto [to_pro, from_pro] = tovira_develop::color::fixed_matrix_f32();
  light.to_prophoto = to_pro;
  light.from_prophoto = from_pro;
  // Two operators, as many as the aux table takes, with modes 0 and 2 so that two branches run in
  // one render.
  for (std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{2}}) {
    tovira_develop::tone::Operator op;
    op.mode = mode;
    op.weight = 0.6f;
    op.table.resize(render::kLightN);
    for (std::size_t j = 0; j < op.table.size(); ++j) {
      const float e = float(j) / 1023.0f;
      op.table[j] = std::pow(e, mode == 0 ? 2.0f : 2.4f) * (mode == 0 ? 1.02f : 0.98f) + 0.001f;
    }
    light.operators.push_back(op);
  }
  t.light_ops = light;
  fin::CurveTables curves;
  for (int k = 0; k < 3; ++k) {
    curves.rgb[k].resize(render::kCurveN);
    for (std::size_t j = 0; j < render::kCurveN; ++j) {
      const float x = float(j) / 1023.0f;
      // The exponents are 0.9, 1.0 and 1.1 for the three channels, so swapped curve tables would
      // show up.
      curves.rgb[k][j] = std::pow(x, 0.9f + 0.1f * float(k));
    }
  }
  t.curves = curves;
  t.refine_sat = 0.5f;
  t.calibration = std::array<float, 9>{1.05f, -0.03f, -0.02f, 0.01f, 0.98f, 0.01f, -0.01f, 0.02f, 0.99f};
  t.shadow_tint = 0.4f;
  // The HDR scene keeps the default output curve; the normal one uses a 2.2 gamma.
  t.out_trc = hdr ? fin::OutputTrc{} : fin::OutputTrc{fin::OutputTrc::Gamma, 2.2f};
  t.out_matrix = {1.66f, -0.59f, -0.07f, -0.12f, 1.13f, -0.01f, -0.02f, -0.1f, 1.12f};
  t.out_luma = {0.2126f, 0.7152f, 0.0722f};
  t.grain = fin::ClassicGrain{0.02f, 20.0f, 0.5f, 7};
  // Maps pixel positions to fractions of the frame: x / 48 and y / 40.
  t.grain_affine = {1.0 / kW, 0.0, 0.0, 1.0 / kH, 0.0, 0.0};
  t.grain_extent = {double(kW), double(kH)};
  t.out_long = kW;
  auto lut = std::make_shared<tovira_develop::lut::Lut3d>();
  lut->n = 3;
  for (int b3 = 0; b3 < 3; ++b3) {
    for (int g3 = 0; g3 < 3; ++g3) {
      for (int r3 = 0; r3 < 3; ++r3) {
        // The lattice has 27 entries with red running fastest, then green, then blue. Each channel
        // has its own formula, so a wrong axis order changes the result.
        lut->data.push_back(std::pow(r3 / 2.0f, 1.1f));
        lut->data.push_back(g3 / 2.0f);
        lut->data.push_back(0.9f * b3 / 2.0f + 0.05f);
      }
    }
  }
  t.look = lut;
  t.look_amount = 0.5f;
  t.view = {0.0f, 0.0f, float(kW), float(kH)};
  t.vignette = {hdr ? 0.4f : -0.5f, 0.3f, 0.6f, 0.5f, 2.0f, 0.5f, 0};
  t.highlights = -0.3f;
  t.shadows = 0.4f;
  t.clarity = 0.3f;
  t.texture = 0.2f;
  t.dehaze = 0.3f;
  t.sharpen = 0.4f;
  t.sharpen_mask = 0.3f;
  t.sharpen_limit = 1.0f;
  t.sharpen_gain = 0.5f;
  t.sharpen_v3 = true;
  t.air = 0.8f;
  t.air_pre = 0.7f;
  t.gain = 1.3f;
  t.ev = 0.2f;
  t.peak = hdr ? 4.0f : 1.0f;
  return s;
}

// At most 1 level off on 99.9% of the channels and 3 anywhere.
void expect_close_levels(const std::vector<int>& gpu_levels, const std::vector<int>& cpu_levels) {
  ASSERT_EQ(gpu_levels.size(), cpu_levels.size());
  // Counted in integers: of the 1920 * 3 = 5760 channels compared here, at most 5 may be off by
  // more than one level, since 6 * 1000 is above 5760.
  std::size_t over_one = 0;
  int worst = 0;
  for (std::size_t i = 0; i < gpu_levels.size(); ++i) {
    const int d = std::abs(gpu_levels[i] - cpu_levels[i]);
    worst = std::max(worst, d);
    if (d > 1) ++over_one;
  }
  EXPECT_LE(worst, 3);
  EXPECT_LE(over_one * 1000, gpu_levels.size());
}

// Opens the shared context around each test. c stays null when SetUp skips, and TearDown uses that
// to tell that no render scope was begun.
class FinishKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gpu::testing::wgsl_available()) GTEST_SKIP() << "no WGSL front end";
    setenv("SANDREL_GPU_ALLOW_SOFTWARE", "1", 1);
    const auto& o = ctx::Ctx::shared();
    if (!o) GTEST_SKIP() << o.error();
    c = *o;
    // An error left from opening the context would otherwise be taken for one of this test when
    // TearDown looks.
    ctx::clear_last_error();
    ctx::begin_render_scope();
  }
  void TearDown() override {
    if (c != nullptr) {
      // Device errors are recorded and not thrown, so a test whose numbers agree still fails here
      // if anything went wrong on the way. The check comes before the scope is closed.
      EXPECT_FALSE(ctx::last_error()) << ctx::last_error()->message;
      ctx::end_render_scope(*c);
    }
  }

  // The kernel over the scene, in two row bands; words per pixel are 1 packed or 3 deep.
  std::vector<std::uint32_t> run(const Scene& s, bool deep) {
    const render::FinishPlanes fp{true, true, true, true, true};
    auto block = render::finish_words({s.tone, kW, kH, s.terms, fp, deep});
    EXPECT_TRUE(block.has_value());
    if (!block) return {};
    auto up = [&](std::span<const float> v) { return c->upload(v.data(), v.size()); };
    // Texture and sharpen share one buffer, with the sharpen plane starting at element kN. The
    // masks buffer likewise holds the two masks and then the chroma plane from 2 * kN on. Joining
    // them keeps the kernel at nine storage buffers.
    std::vector<float> tex = s.planes.tex->data;
    tex.insert(tex.end(), s.planes.sharp->data.begin(), s.planes.sharp->data.end());
    std::vector<float> masks;
    for (const auto& m : s.planes.masks) masks.insert(masks.end(), m.plane().data.begin(), m.plane().data.end());
    masks.insert(masks.end(), s.planes.chroma->data.begin(), s.planes.chroma->data.end());
    ctx::DeviceBuffer img = up(s.planes.img->data), log_l = up(s.planes.log_l->data),
                      base = up(s.planes.base->data), clar = up(s.planes.clar->data), texb = up(tex),
                      dark = up(s.planes.dark->data), mb = up(masks), aux = up(block->aux);
    const std::uint64_t words = deep ? 3 * kN : kN;
    ctx::DeviceBuffer out = c->alloc(words);
    ctx::Batch batch(*c);
    // Zeroing the output makes a word that no band wrote visible: its alpha, or its mark in the
    // deep form, stays 0.
    ctx::clear(batch, out);
    const std::array<const ctx::DeviceBuffer*, 9> bind{&img, &log_l, &base, &clar, &texb, &dark, &mb, &aux, &out};
    const std::uint32_t y0 = render::finish_slot("Y0");
    // The first band covers rows 0 to 15 and the second the remaining 24. The blocks differ in Y0
    // alone, so an error in the row offset shows as a wrong or missing band.
    for (std::uint32_t band : {0u, 16u}) {
      block->words[y0] = band;
      const auto g = render::tiles16(kW, band == 0 ? 16 : kH - 16);
      batch.dispatch("main", block->words, bind, g[0], g[1]);
    }
    return batch.readback_u32(out, words);
  }

  ctx::Ctx* c = nullptr;
};

// Stores addresses of members of s and copies no planes. The packed comparison runs with
// exact_curve off and the deep one with it on.
fin::FinishContext context_of(const Scene& s, bool exact) {
  fin::FinishContext f;
  f.tone = &s.tone;
  f.width = kW;
  f.planes = &s.planes;
  f.mask_terms = s.terms;
  f.exact_curve = exact;
  return f;
}

TEST_F(FinishKernel, PackedRenderWithEveryGroupMatchesTheCpuFinish) {
  const Scene s = make_scene(false);
  const auto words = run(s, false);
  ASSERT_EQ(words.size(), kN);
  std::vector<std::uint32_t> cpu(kN);
  fin::run_rgba8(cpu, context_of(s, false));
  std::vector<int> g, k;
  for (std::uint32_t i = 0; i < kN; ++i) {
    // Alpha doubles as the proof that the pixel was written, as the buffer was cleared to 0
    // beforehand.
    EXPECT_EQ(words[i] >> 24, 255u) << i;
    for (int ch = 0; ch < 3; ++ch) {
      // Red sits in the lowest byte, in the kernel's words as in the CPU's, so one shift by 8 * ch
      // unpacks both.
      g.push_back(int((words[i] >> (8 * ch)) & 255u));
      k.push_back(int((cpu[i] >> (8 * ch)) & 255u));
    }
  }
  expect_close_levels(g, k);
}

TEST_F(FinishKernel, DeepHdrRenderMarksEveryWordAndMatchesTheCpuFinish) {
  const Scene s = make_scene(true);
  const auto words = run(s, true);
  ASSERT_EQ(words.size(), 3u * kN);
  std::vector<fin::Rgb> cpu(kN);
  fin::run_deep(cpu, context_of(s, true));
  std::vector<int> g, k;
  // Without a count of values above 1, a kernel that clipped to the normal range could go
  // unnoticed in the dark part of the picture.
  std::size_t above_white = 0;
  for (std::uint32_t i = 0; i < kN; ++i) {
    for (int ch = 0; ch < 3; ++ch) {
      const std::uint32_t w = words[3 * i + ch];
      // The top bit is the written mark. Finished values are not negative, so their sign bit is
      // free for it, and masking it off gives the float back.
      ASSERT_NE(w & 0x80000000u, 0u) << i;
      const float v = std::bit_cast<float>(w & 0x7fffffffu);
      ASSERT_TRUE(std::isfinite(v)) << i;
      // The limit is the peak that make_scene sets for the HDR case.
      EXPECT_LE(v, 4.0f);
      if (v > 1.0f) ++above_white;
      // Compared through an sRGB-like preview of 0..peak.
      auto level = [](float x) { return int(std::lround(255.0f * fin::linear_to_srgb(std::clamp(x / 4.0f, 0.0f, 1.0f)))); };
      // Levels are rounded integers on a 0 to 255 scale over the whole peak, so the deep floats
      // are held to the same tolerance as the packed bytes.
      g.push_back(level(v));
      k.push_back(level(cpu[i][ch]));
    }
  }
  EXPECT_GT(above_white, 0u);
  expect_close_levels(g, k);
}

}  // namespace
