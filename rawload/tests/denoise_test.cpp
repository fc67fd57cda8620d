#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <tbb/task_arena.h>

#include "rawload/denoise.h"

namespace rawload {
namespace {

using sandrel_denoise::Planes;

// A smooth scene with signal-dependent noise of variance a L + b (a = 0.002, b = 0.0004).
struct Noisy {
  std::vector<float> clean, noisy;
};
Noisy noisy_mosaic(std::uint64_t w, std::uint64_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Noisy m{std::vector<float>(w * h), std::vector<float>(w * h)};
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      const float l = 0.3f + 0.2f * std::sin(float(x) * 0.01f) * std::cos(float(y) * 0.013f);
      m.clean[y * w + x] = l;
      m.noisy[y * w + x] = l + std::sqrt(0.002f * l + 0.0004f) * normal(rng);
    }
  return m;
}

double rms(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += double(a[i] - b[i]) * double(a[i] - b[i]);
  return std::sqrt(s / double(a.size()));
}

TEST(DenoiseCfa, UnusableMosaicsGiveNoReport) {
  std::vector<float> narrow(63 * 4000, 0.3f);
  EXPECT_FALSE(denoise_cfa(narrow, 63, 4000, 0, 0, 1.0f, false));
  Noisy m = noisy_mosaic(128, 128, 1);
  std::vector<float> nan = m.noisy;
  nan[500] = NAN;
  EXPECT_FALSE(denoise_cfa(nan, 128, 128, 0, 0, 1.0f, false));
  EXPECT_TRUE(std::isnan(nan[500]));
  EXPECT_FALSE(denoise_cfa(std::span(m.noisy).first(128 * 128 - 1), 128, 128, 0, 0, 1.0f, false));
  std::vector<float> bright(128 * 128, 0.95f);
  EXPECT_FALSE(denoise_cfa(bright, 128, 128, 0, 0, 1.0f, false));
  EXPECT_EQ(bright, std::vector<float>(128 * 128, 0.95f));
}

// Parity planes each a checkerboard of amplitude h: no slope, b = 256 h^2 / 36 / 0.67.
std::vector<float> checkered(std::uint64_t w, std::uint64_t hgt, float sigma) {
  const float amp = std::sqrt(sigma * sigma * 36.0f * 0.67f / 256.0f);
  std::vector<float> m(w * hgt);
  for (std::uint64_t y = 0; y < hgt; ++y)
    for (std::uint64_t x = 0; x < w; ++x)
      m[y * w + x] = 0.4f + ((x / 2 + y / 2) % 2 == 0 ? amp : -amp);
  return m;
}

TEST(DenoiseCfa, CleanMosaicsStayUntouched) {
  std::vector<float> clean = checkered(128, 128, 0.0059f);
  const std::vector<float> before = clean;
  const auto report = denoise_cfa(clean, 128, 128, 0, 0, 1.0f, true);
  ASSERT_TRUE(report);
  EXPECT_NEAR(report->sigma, 0.0059f, 1e-6f);
  EXPECT_FALSE(report->filtered);
  EXPECT_FALSE(report->note);  // the graphics card was never asked
  EXPECT_EQ(clean, before);
  std::vector<float> noisy = checkered(128, 128, 0.0061f);
  const auto filtered = denoise_cfa(noisy, 128, 128, 0, 0, 1.0f, false);
  ASSERT_TRUE(filtered);
  EXPECT_TRUE(filtered->filtered);
  EXPECT_NE(noisy, checkered(128, 128, 0.0061f));
}

TEST(DenoiseCfa, RemovesNoiseAcrossTilesAlikeOnAnyThreadCount) {
  // 600 x 540: planes of 300 x 270, two tiles per axis with feathered seams.
  const std::uint64_t w = 600, h = 540;
  const Noisy m = noisy_mosaic(w, h, 5);
  std::vector<float> one = m.noisy, many = m.noisy;
  std::optional<CfaDenoiseReport> r1, r8;
  tbb::task_arena(1).execute([&] { r1 = denoise_cfa(one, w, h, 1, 0, 1.0f, false); });
  tbb::task_arena(8).execute([&] { r8 = denoise_cfa(many, w, h, 1, 0, 1.0f, false); });
  ASSERT_TRUE(r1 && r8);
  EXPECT_TRUE(r1->filtered);
  EXPECT_FALSE(r1->on_gpu);
  EXPECT_FALSE(r1->note);
  EXPECT_NEAR(r1->sigma, std::sqrt(0.18f * 0.002f + 0.0004f), 0.15f * 0.0276f);
  EXPECT_EQ(one, many);
  EXPECT_LT(rms(one, m.clean), 0.5 * rms(m.noisy, m.clean));
}

TEST(DenoiseCfa, StrengthIsClamped) {
  const Noisy m = noisy_mosaic(128, 128, 9);
  auto run = [&](float s) {
    std::vector<float> v = m.noisy;
    EXPECT_TRUE(denoise_cfa(v, 128, 128, 0, 1, s, false));
    return v;
  };
  EXPECT_EQ(run(NAN), run(1.0f));
  EXPECT_EQ(run(0.1f), run(0.25f));
  EXPECT_EQ(run(10.0f), run(4.0f));
  EXPECT_NE(run(0.25f), run(4.0f));
}

// A graphics-card filter played by the test: it runs the processor filter, declines, or hands
// back a broken result.
class FakeGpu : public GpuTileFilter {
 public:
  enum class Mode { Cpu, Decline, NotFinite, WrongShape };
  explicit FakeGpu(Mode mode) : mode_(mode) {}
  std::optional<Planes> filter_tile(std::span<const float> planes, std::size_t count,
                                    std::uint64_t side, float sigma) override {
    Planes split(count);
    for (std::size_t k = 0; k < count; ++k)
      split[k].assign(planes.begin() + k * side * side, planes.begin() + (k + 1) * side * side);
    switch (mode_) {
      case Mode::Decline: return std::nullopt;
      case Mode::NotFinite: split[2][7] = INFINITY; return split;
      case Mode::WrongShape: split.pop_back(); return split;
      case Mode::Cpu: break;
    }
    return sandrel_denoise::bm3d::filter_planes(split, side, Bm3dConfig{}, sigma);
  }

 private:
  Mode mode_;
};

TEST(DenoiseCfa, GraphicsCardRoadAndNotes) {
  const Noisy m = noisy_mosaic(128, 128, 3);
  std::vector<float> cpu = m.noisy;
  ASSERT_TRUE(denoise_cfa(cpu, 128, 128, 0, 0, 1.0f, false));
  auto offering = [](std::shared_ptr<GpuTileFilter> f, std::optional<std::string> note) {
    return GpuFilterSetup([f, note](const Bm3dConfig&) { return GpuFilterOffer{f, note}; });
  };
  struct Case {
    bool use_gpu;
    GpuFilterSetup setup;
    bool on_gpu;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {false, offering(std::make_shared<FakeGpu>(FakeGpu::Mode::Cpu), {}), false, std::nullopt},
      {true, offering(std::make_shared<FakeGpu>(FakeGpu::Mode::Cpu), {}), true, std::nullopt},
      {true, offering(nullptr, "sem placa de vídeo que rode o filtro"), false,
       "sem placa de vídeo que rode o filtro"},
      {true, {}, false, "sem placa de vídeo que rode o filtro"},
      {true, offering(std::make_shared<FakeGpu>(FakeGpu::Mode::Decline), {}), false,
       "a placa de vídeo não filtrou nenhum quadrado"},
      {true, offering(std::make_shared<FakeGpu>(FakeGpu::Mode::NotFinite), {}), false,
       "a placa de vídeo não filtrou nenhum quadrado"},
  };
  for (const Case& c : cases) {
    std::vector<float> v = m.noisy;
    const auto r = denoise_cfa(v, 128, 128, 0, 0, 1.0f, c.use_gpu, c.setup);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->filtered);
    EXPECT_EQ(r->on_gpu, c.on_gpu);
    EXPECT_EQ(r->note, c.note);
    EXPECT_EQ(v, cpu);
  }
  // A result of the wrong shape abandons the call; nothing is written.
  std::vector<float> v = m.noisy;
  const auto r = denoise_cfa(v, 128, 128, 0, 0, 1.0f, true,
                             offering(std::make_shared<FakeGpu>(FakeGpu::Mode::WrongShape), {}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->filtered);
  EXPECT_FALSE(r->on_gpu);
  EXPECT_FALSE(r->note);
  EXPECT_EQ(v, m.noisy);
}

TEST(DenoiseParts, WriteBackRules) {
  struct Case {
    float denoised, input, highlight, want;
  };
  const Case cases[] = {
      {0.98f, 0.995f, 0.5f, 0.995f},   // clipped highlight stays
      {0.995f, 0.985f, 0.5f, 0.989f},  // below 0.99 never rises past 0.989
      {0.5f, 0.6f, 0.97f, 0.6f},       // local maximum at 0.97: input kept
      {0.5f, 0.6f, 0.955f, 0.55f},     // half way
      {0.5f, 0.6f, 0.94f, 0.5f},
      {NAN, 0.6f, 0.5f, 0.6f},
      {1.2f, 1.3f, 0.5f, 1.3f},
      {0.9f, 1.1f, 0.5f, 0.9f},  // an input at or above 0.99 is not capped
  };
  for (const Case& c : cases)
    EXPECT_NEAR(denoise::blend_back(c.denoised, c.input, c.highlight), c.want, 1e-6f)
        << c.denoised << " " << c.input << " " << c.highlight;
}

TEST(DenoiseParts, Box3IsTheTapsThatExistAtEveryPosition) {
  // Against the definition, position by position: the taps that exist along the row, then along
  // the column of the row pass's result, the mean added from 0 in order and divided by their
  // count, the maximum the largest number among them (NaN where there is none). Planes narrower
  // and wider than a band of columns, single rows and columns, with NaN, infinities and -0.
  const float inf = std::numeric_limits<float>::infinity();
  const auto combine = [](denoise::Box3 mode, const std::vector<float>& taps) {
    if (mode == denoise::Box3::Mean) {
      float s = 0.0f;
      for (const float t : taps) s += t;
      return s / static_cast<float>(taps.size());
    }
    float m = NAN;
    for (const float t : taps)
      if (!std::isnan(t) && (std::isnan(m) || t > m)) m = t;
    return m;
  };
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 2.0f);
  std::uniform_int_distribution<int> odd(0, 15);
  for (const auto& [w, h] : {std::pair{1u, 1u}, std::pair{1u, 5u}, std::pair{6u, 1u},
                             std::pair{2u, 2u}, std::pair{3u, 7u}, std::pair{70u, 9u},
                             std::pair{130u, 4u}}) {
    for (const denoise::Box3 mode : {denoise::Box3::Mean, denoise::Box3::Max}) {
      std::vector<float> plane(w * h);
      for (float& v : plane) {
        const int k = odd(rng);
        v = k == 0 ? NAN : k == 1 ? inf : k == 2 ? -inf : k == 3 ? -0.0f : u(rng);
      }
      std::vector<float> rows(plane.size()), want(plane.size());
      for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
          std::vector<float> taps;
          for (std::size_t k = x == 0 ? 0 : x - 1; k <= std::min<std::size_t>(x + 1, w - 1); ++k)
            taps.push_back(plane[y * w + k]);
          rows[y * w + x] = combine(mode, taps);
        }
      for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
          std::vector<float> taps;
          for (std::size_t k = y == 0 ? 0 : y - 1; k <= std::min<std::size_t>(y + 1, h - 1); ++k)
            taps.push_back(rows[k * w + x]);
          want[y * w + x] = combine(mode, taps);
        }
      denoise::box3(plane, w, h, mode);
      for (std::size_t i = 0; i < plane.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(plane[i]), std::bit_cast<std::uint32_t>(want[i]))
            << w << " x " << h << (mode == denoise::Box3::Mean ? " mean" : " max") << " at " << i;
    }
  }
}

TEST(DenoiseParts, WriteBackRowIsTheSampleRuleAtEveryPosition) {
  // Values around each of the rule's edges (0.94 and 0.97 of the mask, 0.97 and 0.99 of the
  // samples, the 0.989 cap) and the odd ones, in every pairing, on rows of either parity of red
  // and of odd and even lengths: each written sample has the bits blend_back gives it.
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values{0.0f,  -0.0f,    0.5f,   0.93999f, 0.94f,  0.955f, 0.97f,
                                  0.9699f, 0.985f, 0.989f, 0.9895f,  0.99f,  0.995f, 1.3f,
                                  -0.2f, inf,      -inf,   NAN,      1e-30f};
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
  for (const std::uint64_t red_x : {0u, 1u, 2u, 3u}) {
    for (const std::size_t n : {0u, 1u, 2u, 3u, 8u, 33u, 64u}) {
      for (int round = 0; round < 40; ++round) {
        const std::size_t q = (n + red_x) / 2 + 1;
        std::vector<float> even(q), odd(q), mask(q), row(n);
        for (float& v : even) v = values[pick(rng)];
        for (float& v : odd) v = values[pick(rng)];
        for (float& v : mask) v = values[pick(rng)];
        for (float& v : row) v = values[pick(rng)];
        std::vector<float> want = row;
        for (std::size_t x = 0; x < n; ++x) {
          const std::size_t j = x + static_cast<std::size_t>(red_x);
          want[x] = denoise::blend_back(j % 2 == 0 ? even[j / 2] : odd[j / 2], row[x], mask[j / 2]);
        }
        denoise::blend_back_row(row.data(), n, red_x, even.data(), odd.data(), mask.data());
        for (std::size_t x = 0; x < n; ++x) {
          // A NaN's sign comes from whichever operand the compiler puts first in an
          // operation on two of them: any NaN stands for any other.
          if (std::isnan(want[x])) {
            ASSERT_TRUE(std::isnan(row[x])) << "red " << red_x << " length " << n << " sample " << x;
            continue;
          }
          ASSERT_EQ(std::bit_cast<std::uint32_t>(row[x]), std::bit_cast<std::uint32_t>(want[x]))
              << "red " << red_x << " length " << n << " sample " << x;
        }
      }
    }
  }
}

TEST(DenoiseParts, Box3AndHighlightMask) {
  std::vector<float> p{1, 2, 3, 4, 5, 6};  // 3 x 2
  denoise::box3(p, 3, 2, denoise::Box3::Mean);
  // Rows: (1.5, 2, 2.5), (4.5, 5, 5.5); columns of two taps each.
  const std::vector<float> want{3, 3.5, 4, 3, 3.5, 4};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(p[i], want[i]);
  std::vector<float> q{NAN, 1, 0, 0, 0, 0, 0, 0, 7};  // 3 x 3
  denoise::box3(q, 3, 3, denoise::Box3::Max);
  EXPECT_EQ(q, (std::vector<float>{1, 1, 1, 1, 7, 7, 0, 7, 7}));
  std::vector<float> line{2, 4};
  denoise::box3(line, 1, 2, denoise::Box3::Mean);
  EXPECT_EQ(line, (std::vector<float>{3, 3}));
  std::vector<float> empty;
  denoise::box3(empty, 0, 5, denoise::Box3::Mean);

  const std::vector<float> planes{-1, NAN, 0.5f, -2, 0.2f, NAN, 0.1f, -3};  // 4 planes of 2
  std::vector<float> mask(2, 9.0f);
  denoise::highlight_mask(planes, 2, mask);
  EXPECT_EQ(mask, (std::vector<float>{0.5f, 0.0f}));
}

// Back to raw samples, every value is std::round's (halves away from zero) clamped to the 16-bit
// range, a NaN 0: around the halves, the ends of the range, values past 2^23, infinities and
// zeros of both signs, in a crop wider than a vector register with a tail, with and without a
// row delta.
TEST(DenoiseParts, RestoredSamplesAreTheRoundedClampedValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> values{0.0f, -0.0f, 0.5f, -0.5f, 1.5f, 2.5f, 0.49999997f, 0.50000006f,
                            -0.49999997f, 1.4999999f, 65534.5f, 65534.49f, 65535.0f, 65535.5f,
                            65536.0f, -1.0f, 8388608.5f, 8388609.0f, 16777216.0f, 3e9f, -3e9f,
                            inf, -inf, nan, 1e-40f, 123.5f, 77.25f, 4095.75f, 1023.5f};
  for (float v = -3.0f; v <= 3.0f; v += 0.25f) values.push_back(v);
  const std::uint64_t width = values.size();
  tovira_raw::CellLevels black;
  black.values = {0.0f};
  black.repeat_width = 1;
  black.repeat_height = 1;
  for (const bool row_delta : {false, true}) {
    black.delta_v = row_delta ? std::vector<float>{0.25f} : std::vector<float>{};
    const denoise::CropBox crop{width, 0, 0, width, 1};
    std::vector<std::uint16_t> out(width, 7);
    denoise::restore_crop(out, crop, values, 1.0f, black);
    for (std::size_t i = 0; i < width; ++i) {
      const float r = std::round((row_delta ? 0.0f + 0.25f : 0.0f) + values[i] * 1.0f);
      const std::uint16_t want = !(r > 0.0f) ? 0 : r >= 65535.0f ? 65535 : std::uint16_t(r);
      EXPECT_EQ(out[i], want) << "value " << values[i] << (row_delta ? " with the delta" : "");
    }
  }
}

TEST(DenoiseParts, CropConversions) {
  // A 5 x 3 raw; the crop is the 3 x 2 window at (1, 1).
  std::vector<std::uint16_t> raw(15, 9);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = std::uint16_t(100 + 10 * i);
  const denoise::CropBox crop{5, 1, 1, 3, 2};
  tovira_raw::CellLevels black;
  black.values = {10, 20, 30};  // 2 x 2 repeat: the fourth cell reads the first entry
  black.repeat_width = 2;
  black.repeat_height = 2;
  black.delta_h = {1};  // column 0 only
  black.delta_v = {};
  std::vector<float> mosaic(6);
  denoise::normalise_crop(raw, crop, black, 0.5f, mosaic);
  // raw (1,1)=160 - (10+1); (2,1)=170 - 20; (3,1)=180 - (10); (1,2)=210 - (30+1); (2,2)=220 - 10.
  EXPECT_EQ(mosaic, (std::vector<float>{74.5f, 75.0f, 85.0f, 89.5f, 105.0f, 100.0f}));

  std::vector<std::uint16_t> back(15, 7);
  const std::vector<float> values{0.25f, 0.3f, -1.0f, 1e9f, 0.0f, 0.1f};
  denoise::restore_crop(back, crop, values, 10.0f, black);
  // black + v x 10, halves away from zero, clamped.
  EXPECT_EQ(back, (std::vector<std::uint16_t>{7, 7, 7, 7, 7, 7, 14, 23, 0, 7, 7, 65535, 10, 31, 7}));

  // Both ways, every crop position takes level_at of its own column and row, for repeats of one
  // to three rows, column and row deltas shorter than the crop (one of them -0), crops wider
  // than a vector register.
  for (const std::uint64_t rh : {0u, 2u, 3u}) {
    const std::uint64_t rw = 23, rows = 7;
    std::vector<std::uint16_t> wide(rw * rows);
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = std::uint16_t((i * 7919) % 65536);
    const denoise::CropBox box{rw, 2, 1, 19, 5};
    tovira_raw::CellLevels levels;
    levels.values = {100.5f, 210.25f, 97.0f, 3000.0f, 12.0f, 0.1f, 2047.0f};
    levels.repeat_width = 2;
    levels.repeat_height = rh;
    levels.delta_h = {0.5f, -0.0f, 3.25f, 1e-3f, -7.0f};
    levels.delta_v = {-0.0f, 2.0f, 0.3f};
    std::vector<float> m(19 * 5);
    denoise::normalise_crop(wide, box, levels, 1.0f / 4000.0f, m);
    std::vector<float> restored(19 * 5);
    for (std::size_t i = 0; i < restored.size(); ++i) restored[i] = 0.01f * static_cast<float>(i) - 0.2f;
    std::vector<std::uint16_t> out(rw * rows, 3);
    denoise::restore_crop(out, box, restored, 4000.0f, levels);
    for (std::uint64_t j = 0; j < 5; ++j)
      for (std::uint64_t i = 0; i < 19; ++i) {
        const float b = levels.level_at(i, j, 0, 1);
        const float v = (static_cast<float>(wide[(1 + j) * rw + 2 + i]) - b) * (1.0f / 4000.0f);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(m[j * 19 + i]), std::bit_cast<std::uint32_t>(v))
            << i << "," << j << " repeat " << rh;
        const float r = std::round(b + restored[j * 19 + i] * 4000.0f);
        const std::uint16_t want = !(r > 0.0f) ? 0 : r >= 65535.0f ? 65535 : std::uint16_t(r);
        EXPECT_EQ(out[(1 + j) * rw + 2 + i], want) << i << "," << j << " repeat " << rh;
      }
  }
}

}  // namespace
}  // namespace rawload
