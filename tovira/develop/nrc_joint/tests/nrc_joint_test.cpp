#include "tovira/develop/nrc_joint/nrc_joint.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "tovira/develop/nr.h"
#include "tovira/develop/nrc_joint/lanes.h"

namespace tovira_develop::nrc_joint {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

KernelSettings colour_nr(double amount) {
  KernelSettings s;
  s.detail.nr_color = amount;
  return s;
}

// An image in Y, U, V form: Y a ramp along x, every component with Gaussian noise of variance
// alpha * Y + beta.
std::vector<float> noisy_yuv(std::size_t w, std::size_t h, const JointNoise& truth,
                             std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> t(3 * w * h);
  for (std::size_t i = 0; i < w * h; ++i) {
    const float y = 0.05f + 0.9f * static_cast<float>(i % w) / static_cast<float>(w);
    const float base[3] = {y, 0.02f, -0.03f};
    for (std::size_t c = 0; c < 3; ++c) {
      t[3 * i + c] = base[c] + std::sqrt(truth.alpha[c] * y + truth.beta[c]) * unit(rng);
    }
  }
  return t;
}

Rgb32f rgb_from_yuv(const std::vector<float>& t, std::size_t w, std::size_t h) {
  Rgb32f img{sandrel_raster::FloatBuffer(t.size(), 0.0f), w, h};
  for (std::size_t i = 0; i < w * h; ++i) {
    const float y = t[3 * i], r = y + t[3 * i + 1], b = y + t[3 * i + 2];
    img.data[3 * i] = r;
    img.data[3 * i + 1] = (y - 0.2627f * r - 0.0593f * b) / 0.678f;
    img.data[3 * i + 2] = b;
  }
  return img;
}

TEST(NrcJointSigma, WorkedExampleAndItsSchedule) {
  KernelSettings s = colour_nr(25.0);
  EXPECT_FLOAT_EQ(*filter_sigma(s, 1.0f), 20.25f);
  EXPECT_FLOAT_EQ(*filter_sigma(s, kNan), 20.25f);
  EXPECT_FLOAT_EQ(*filter_sigma(s, 0.01f), *filter_sigma(s, 0.05f));
  EXPECT_FALSE(filter_sigma(KernelSettings{}, 1.0f));
  const std::vector<Pass> want = {{1, 0.25f}, {2, 0.25f},  {4, 0.25f},
                                  {8, 0.25f}, {16, 0.25f}, {32, 0.0168609619140625f}};
  EXPECT_EQ(diffusion_schedule(20.25f, 6000, 4000), want);
}

TEST(NrcJointSchedule, Cases) {
  EXPECT_TRUE(diffusion_schedule(0.05f, 100, 100).empty());
  EXPECT_TRUE(diffusion_schedule(kNan, 100, 100).empty());
  EXPECT_TRUE(diffusion_schedule(5.0f, 0, 0).empty());
  EXPECT_EQ(diffusion_schedule(1.0f, 100, 100), (std::vector<Pass>{{1, 0.25f}}));
  EXPECT_EQ(diffusion_schedule(2.0f, 100, 100), (std::vector<Pass>{{1, 0.25f}, {2, 0.1875f}}));
  EXPECT_EQ(diffusion_schedule(10.0f, 6000, 4000),
            (std::vector<Pass>{{1, 0.25f}, {2, 0.25f}, {4, 0.25f}, {8, 0.25f}, {16, 0.0146484375f}}));
  const std::vector<Pass> small = diffusion_schedule(10.0f, 8, 8);
  ASSERT_EQ(small.size(), 4u);
  EXPECT_EQ(small.back().stride, 8u);
}

TEST(NrcJointYuv, RunIsThePixelByPixelTransform) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kTiny = std::numeric_limits<float>::denorm_min();
  // Pixels whose luminance or differences come out -0, NaN, infinite, subnormal or huge, over
  // more pixels than a vector holds.
  const float special[] = {0.0f, -0.0f, kNan, kInf, -kInf, kTiny, -kTiny, 1e-38f, 3e38f, -3e38f, 0.25f, 1.0f};
  std::vector<float> rgb;
  for (const float r : special) {
    for (const float g : special) {
      for (const float b : {0.0f, -0.0f, kNan, kTiny, 0.5f}) rgb.insert(rgb.end(), {r, g, b});
    }
  }
  const std::size_t n = rgb.size() / 3;
  std::vector<float> out(3 * n), planes(3 * n);
  yuv_run(rgb.data(), n, out.data());
  yuv_run_planes(rgb.data(), n, planes.data(), planes.data() + n, planes.data() + 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto want = yuv(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(out[3 * i + c]), std::bit_cast<std::uint32_t>(want[c]))
          << rgb[3 * i] << ", " << rgb[3 * i + 1] << ", " << rgb[3 * i + 2] << " component " << c;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(planes[c * n + i]),
                std::bit_cast<std::uint32_t>(want[c]))
          << rgb[3 * i] << ", " << rgb[3 * i + 1] << ", " << rgb[3 * i + 2] << " plane " << c;
    }
  }
}

// The look for NaN pixels finds the block the plain look finds, from any pixel on: runs of whole
// blocks and of a tail, without NaN, with one at the first or last value of a block, in its
// tail, or several (the signalling kind and the sign of a NaN among them), infinities left alone.
TEST(NrcJointNans, BlockIsThePlainLooksBlock) {
  const float nans[] = {kNan, -kNan, std::numeric_limits<float>::signaling_NaN(),
                        std::bit_cast<float>(0x7f800001u)};
  const auto plain = [](const std::vector<float>& v, std::size_t n, std::size_t from) {
    for (; from < n; from += lanes::kNanBlock) {
      const std::size_t to = std::min(n, from + lanes::kNanBlock);
      for (std::size_t i = 3 * from; i < 3 * to; ++i) {
        if (std::isnan(v[i])) return from;
      }
    }
    return n;
  };
  std::mt19937 rng(3);
  for (const std::size_t n : {0, 1, 15, 16, 17, 32, 47, 48, 49, 100}) {
    std::vector<std::vector<std::size_t>> placings{{}, {0}, {3 * n - 1}, {47}, {48}, {3 * n / 2}};
    placings.push_back({5, 3 * n - 2, 3 * n / 3});
    for (const std::vector<std::size_t>& at : placings) {
      std::vector<float> v(3 * n);
      std::uniform_real_distribution<float> any(-1.0f, 1.0f);
      for (float& x : v) x = any(rng);
      if (n > 2) v[1] = std::numeric_limits<float>::infinity();
      for (std::size_t k = 0; k < at.size(); ++k) {
        if (at[k] < v.size()) v[at[k]] = nans[k % 4];
      }
      for (std::size_t from = 0; from <= n + 1; from += 1 + from / 3) {
        EXPECT_EQ(lanes::nan_block(v.data(), n, from), plain(v, n, from))
            << n << " pixels from " << from;
      }
    }
  }
}

TEST(NrcJointTiles, WholeImageOrTwelveByTwelve) {
  EXPECT_EQ(noise_tiles(1536, 1536), (std::vector<Tile>{{0, 0, 1536, 1536}}));
  EXPECT_EQ(noise_tiles(4000, 255), (std::vector<Tile>{{0, 0, 4000, 255}}));
  const auto a = noise_tiles(1537, 1536);
  ASSERT_EQ(a.size(), 144u);
  EXPECT_EQ(a.front(), (Tile{59, 59, 128, 128}));
  EXPECT_EQ(a.back(), (Tile{1350, 1349, 128, 128}));
  const auto b = noise_tiles(6000, 4000);
  EXPECT_EQ(b.front(), (Tile{245, 161, 128, 128}));
  EXPECT_EQ(b.back(), (Tile{5627, 3711, 128, 128}));
}

TEST(NrcJointFit, TooFewSamplesAndTheConstantFit) {
  std::vector<NoiseSample> samples(31);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i].brightness = 0.5f;
    samples[i].squares.fill(0.01f * static_cast<float>(i + 1));
  }
  EXPECT_EQ(fit_noise(samples), JointNoise{});
  samples.push_back(samples.back());
  const JointNoise one = fit_noise(samples);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(one.alpha[c], 0.0f);
    // Rank 16 of 32 is the 17th smallest.
    EXPECT_FLOAT_EQ(one.beta[c], static_cast<float>(0.17f / 0.5686705000000001));
    EXPECT_FLOAT_EQ(one.ymax[c], 0.5f);
  }
  EXPECT_EQ(one.tolerance, 1.0f);
  // The same samples again come from the memo; one changed float is fitted anew.
  EXPECT_EQ(fit_noise(samples), one);
  samples[20].brightness = 0.6f;
  EXPECT_FLOAT_EQ(fit_noise(samples).ymax[0], 0.5f + 0.1f / 32.0f);
}

TEST(NrcJointFit, FlatImageGivesTheNoiselessModelAtItsBrightness) {
  std::vector<float> t(3 * 64 * 64);
  for (std::size_t i = 0; i < 64 * 64; ++i) t[3 * i] = 0.4f;
  std::vector<NoiseSample> samples;
  collect_samples(t, 64, 64, 1, samples);
  EXPECT_EQ(samples.size(), 62u * 62u);
  const JointNoise m = fit_noise(samples);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(m.alpha[c], 0.0f);
    EXPECT_FLOAT_EQ(m.beta[c], 1e-14f);
    EXPECT_NEAR(m.ymax[c], 0.4f, 1e-6f);
  }
}

TEST(NrcJointFit, RecoversAlphaAndBetaFromSyntheticNoise) {
  JointNoise truth;
  truth.alpha = {0.002f, 0.001f, 0.003f};
  truth.beta = {1e-4f, 5e-5f, 2e-4f};
  truth.ymax = {1.0f, 1.0f, 1.0f};
  const std::size_t w = 600, h = 400;
  const std::vector<float> t = noisy_yuv(w, h, truth, 11);
  // Through the RGB entry, as the pipeline measures pieces.
  const Rgb32f rgb = rgb_from_yuv(t, w, h);
  const JointNoise m = estimate_noise(std::span(&rgb, 1));
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_NEAR(m.alpha[c], truth.alpha[c], 0.15f * truth.alpha[c]) << c;
    for (const float y : {0.1f, 0.5f, 0.85f}) {
      EXPECT_NEAR(m.var(c, y), truth.var(c, y), 0.1f * truth.var(c, y)) << c << " " << y;
    }
    EXPECT_GT(m.ymax[c], 0.8f);
  }
}

// The model made a piece at a time, as the render measures its tiles while it makes them, is
// the model of all the pieces at once: pieces of several sizes (one too small to measure), more
// pixels in all than the samples, so that every piece is sampled at the shared stride.
TEST(NrcJointFit, PiecesOneAtATimeGiveTheModelOfAll) {
  JointNoise truth;
  truth.alpha = {0.002f, 0.001f, 0.003f};
  truth.beta = {1e-4f, 5e-5f, 2e-4f};
  truth.ymax = {1.0f, 1.0f, 1.0f};
  const std::size_t sizes[][2] = {{400, 300}, {2, 100}, {129, 131}, {64, 64}, {250, 180}};
  std::vector<Rgb32f> pieces;
  std::uint64_t pixels = 0;
  for (const auto& [w, h] : sizes) {
    pieces.push_back(rgb_from_yuv(noisy_yuv(w, h, truth, static_cast<std::uint32_t>(pieces.size() + 3)), w, h));
    pixels += w * h;
  }
  const std::uint64_t stride = piece_stride(pixels);
  ASSERT_GT(stride, 1u);
  std::vector<std::vector<NoiseSample>> each(pieces.size());
  for (std::size_t i = pieces.size(); i-- > 0;) piece_samples(pieces[i], stride, each[i]);
  EXPECT_TRUE(each[1].empty());
  EXPECT_EQ(fit_pieces(each), estimate_noise(pieces));
  EXPECT_EQ(fit_pieces({}), JointNoise{});
}

TEST(NrcJointSamples, SmallOrNonFiniteImagesGiveNone) {
  std::vector<NoiseSample> samples;
  collect_samples(std::vector<float>(3 * 200), 2, 100, 1, samples);
  EXPECT_TRUE(samples.empty());
  collect_samples(std::vector<float>(3 * 100, kNan), 10, 10, 1, samples);
  EXPECT_TRUE(samples.empty());
  const Rgb32f tiny{sandrel_raster::FloatBuffer(3 * 200, 0.5f), 2, 100};
  EXPECT_EQ(estimate_noise(std::span(&tiny, 1)), JointNoise{});
  EXPECT_EQ(estimate_noise({}), JointNoise{});
}

TEST(NrcJointLine, PlainAndRestrictedFits) {
  using P = std::array<double, 3>;
  const std::vector<P> line = {{1, 3, 1}, {2, 5, 1}, {3, 7, 1}};
  const auto f = fit_line(line, 3);
  EXPECT_NEAR(f[0], 2.0, 1e-12);
  EXPECT_NEAR(f[1], 1.0, 1e-12);
  // A falling line: the constant fit beats the one through the origin.
  const auto c = fit_line(std::vector<P>{{1, 4, 1}, {2, 3, 1}, {3, 2, 1}}, 3);
  EXPECT_EQ(c[0], 0.0);
  EXPECT_NEAR(c[1], 3.0, 1e-12);
  // A line with a negative intercept: the fit through the origin wins.
  const auto o = fit_line(std::vector<P>{{1, 1, 1}, {2, 3, 1}, {3, 5, 1}}, 3);
  EXPECT_EQ(o[1], 0.0);
  EXPECT_NEAR(o[0], 22.0 / 14.0, 1e-12);
  EXPECT_EQ(fit_line(std::vector<P>{}, 0), (std::array<double, 2>{0.0, 0.0}));
  // Only the first count points are used.
  EXPECT_NEAR(fit_line(std::vector<P>{{1, 3, 1}, {2, 5, 1}, {3, 100, 1}}, 2)[0], 2.0, 1e-12);
}

// The links' kernels in each of their forms (the hand-written AVX2 one only where the processor
// has AVX2 and FMA, the compiler's clones otherwise), the default restored after.
template <class Body>
void each_link_kernel(Body&& body) {
  for (const LinkKernel k : {LinkKernel::compiled, LinkKernel::hand_avx2}) {
    SCOPED_TRACE(k == LinkKernel::compiled ? "compiled kernels" : "hand-written AVX2 kernels");
    const LinkKernel before = choose_link_kernel(k);
    body();
    choose_link_kernel(before);
  }
}

TEST(NrcJointDistance, ZeroWithinTheNoise) {
  JointNoise m;
  m.alpha = {0.01f, 0.01f, 0.01f};
  m.beta = {1e-4f, 1e-4f, 1e-4f};
  m.ymax = {1.0f, 1.0f, 1.0f};
  const std::array<float, 3> p{0.5f, 0.1f, -0.1f};
  EXPECT_EQ(distance(p, p, m), 0.0f);
  EXPECT_EQ(distance(p, {0.55f, 0.1f, -0.1f}, m), 0.0f);
  EXPECT_GT(distance(p, {0.5f, 0.4f, -0.1f}, m), 1.0f);
  // The run form: as many as the shortest run.
  const std::vector<float> y{0.5f, 0.5f, 0.5f}, u{0.1f, 0.1f, 0.4f}, v{-0.1f, -0.1f, -0.1f};
  std::vector<float> out(3, -1.0f);
  const PlaneRun a{y, u, v};
  const PlaneRun b{std::span(y).first(2), std::span(u).subspan(1), std::span(v).subspan(1)};
  EXPECT_EQ(distance(a, b, m, out), 2u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], distance(p, {0.5f, 0.4f, -0.1f}, m));
  EXPECT_EQ(out[2], -1.0f);
}

// The run form works many pixels at once; each of its results is the pixel form's, bit for bit,
// for brightnesses below, inside and above the model's cap, zeros of either sign, infinities,
// and under a cap that is not a number; a NaN comes out where the pixel form gives one.
TEST(NrcJointDistance, RunsGiveThePixelDistanceBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values{0.0f, -0.0f, 0.3f, -0.2f, 0.9f, 1.7f, 1e-6f, -1e-3f, 40.0f,
                                  inf, -inf, kNan, 0.05f, 0.31f, 0.6f, 1.0f};
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
  std::uniform_real_distribution<float> near(-0.05f, 0.05f);
  const std::size_t n = 613;
  std::vector<float> ay(n), au(n), av(n), by(n), bu(n), bv(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Mostly neighbours of similar colour, some special values.
    ay[i] = i % 7 == 0 ? values[pick(rng)] : 0.5f + near(rng);
    by[i] = i % 11 == 0 ? values[pick(rng)] : ay[i] + near(rng);
    au[i] = i % 13 == 0 ? values[pick(rng)] : near(rng);
    bu[i] = au[i] + near(rng);
    av[i] = near(rng);
    bv[i] = i % 17 == 0 ? values[pick(rng)] : av[i] + 0.1f * near(rng);
  }
  JointNoise capped;
  capped.alpha = {0.01f, 0.002f, 0.003f};
  capped.beta = {1e-4f, 2e-5f, 1e-5f};
  capped.ymax = {0.6f, 0.31f, 1.0f};
  capped.tolerance = 0.7f;
  JointNoise open = capped;
  open.ymax = {kNan, 0.0f, kNan};
  JointNoise flat;
  flat.tolerance = 1.5f;
  for (const JointNoise& m : {capped, open, flat}) {
    std::vector<float> out(n);
    ASSERT_EQ(distance({ay, au, av}, {by, bu, bv}, m, out), n);
    for (std::size_t i = 0; i < n; ++i) {
      const float want = distance({ay[i], au[i], av[i]}, {by[i], bu[i], bv[i]}, m);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(out[i])) << i;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(want))
            << i << ": " << out[i] << " against " << want;
      }
    }
  }
}

// The links' exp(-d) is std::exp's, bit for bit: over a spread of a few million distances from 0
// to 90 (through the last normal results near 87), halfway-prone ones among them, through the
// subnormal results to the zeros and beyond, and the values the run hands back to std::exp (NaN,
// infinity, negative distances, subnormal ones).
TEST(NrcJointLinks, ExpOfMinusDistanceIsStdExpBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> d{0.0f, -0.0f, 1e-45f, 1e-38f, 1e-7f, 0.5f, 1.0f, 86.99f, 87.0f, 87.01f,
                       88.7f, 103.9f, 104.0f, 200.0f, 1e30f, inf, kNan, -1e-3f, -0.7f, -50.0f,
                       -88.0f, -inf};
  const std::uint32_t top = std::bit_cast<std::uint32_t>(90.0f);
  for (std::uint32_t bits = 0; bits <= top; bits += 263) d.push_back(std::bit_cast<float>(bits));
  // Past the normal results to where they reach 0 and on (103.97), and far beyond.
  for (float x = 86.0f; x < 110.0f; x = std::nextafter(x, 200.0f) + 1e-4f) d.push_back(x);
  for (std::uint32_t bits = std::bit_cast<std::uint32_t>(104.0f); bits < 0x7f800000u; bits += 1'000'003) {
    d.push_back(std::bit_cast<float>(bits));
  }
  each_link_kernel([&] {
    std::vector<float> out(d.size() + 1, -1.0f);
    exp_neg(d, std::span(out).first(d.size()));
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
      const float want = std::exp(-d[i]);
      const bool same = std::isnan(want) ? std::isnan(out[i])
                                         : std::bit_cast<std::uint32_t>(out[i]) == std::bit_cast<std::uint32_t>(want);
      if (!same && ++wrong < 5) ADD_FAILURE() << std::hexfloat << d[i] << ": " << out[i] << " against " << want;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(out.back(), -1.0f);
  });
}

// The links' weights in one run are the pixel forms' exp(-distance) capped by the path, bit for
// bit: distances from 0 (the path itself, or 1) through those whose exp falls below the normal
// floats, runs with and without paths (some of them NaN or 0), and a NaN where the pixel form
// gives one.
TEST(NrcJointLinks, WeightsAreThePixelFormsBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values{0.0f, -0.0f, 0.3f, -0.2f, 1.7f, 40.0f, inf, -inf, kNan};
  std::mt19937 rng(9);
  std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
  std::uniform_real_distribution<float> near(-0.05f, 0.05f);
  std::uniform_real_distribution<float> far(0.0f, 0.3f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const std::size_t n = 1031;
  std::vector<float> ay(n), au(n), av(n), by(n), bu(n), bv(n), path(n);
  for (std::size_t i = 0; i < n; ++i) {
    ay[i] = i % 29 == 0 ? values[pick(rng)] : 0.5f + near(rng);
    by[i] = ay[i] + (i % 3 == 0 ? 0.0f : 0.1f * near(rng));
    au[i] = near(rng);
    // Pairs the same within the noise, and pairs far apart (distances up to several hundred).
    bu[i] = i % 5 == 0 ? au[i] : au[i] + (i % 2 == 0 ? 0.01f * near(rng) : far(rng));
    av[i] = near(rng);
    bv[i] = i % 31 == 0 ? values[pick(rng)] : av[i] + 0.2f * near(rng);
    path[i] = i % 37 == 0 ? kNan : (i % 41 == 0 ? 0.0f : unit(rng));
  }
  // Opposite infinities, whose brightness is NaN.
  for (const std::size_t i : {100, 205, 310}) {
    ay[i] = i % 2 == 0 ? inf : -inf;
    by[i] = -ay[i];
  }
  // A run of pairs the same, whose blocks of distances are all 0 (the weights the paths or 1),
  // one of them with a NaN pixel (406), a NaN path (407) and a path of 0 (410) among them.
  for (std::size_t i = 392; i < 440; ++i) {
    by[i] = ay[i];
    bu[i] = au[i];
    bv[i] = av[i];
  }
  JointNoise m;
  m.alpha = {0.001f, 0.0002f, 0.0003f};
  m.beta = {1e-5f, 2e-6f, 1e-6f};
  m.ymax = {0.6f, kNan, 1.0f};
  m.tolerance = 0.7f;
  std::size_t zero = 0, under = 0, between = 0, handed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = distance({ay[i], au[i], av[i]}, {by[i], bu[i], bv[i]}, m);
    zero += d == 0.0f;
    under += d > 87.0f;
    between += d > 0.0f && d <= 87.0f;
    // Weights the hand kernel leaves to std::exp from the lane's distance (results below the
    // normal floats).
    handed += d >= 87.0f && d <= 104.0f;
  }
  EXPECT_GT(zero, 50u);
  EXPECT_GT(under, 50u);
  EXPECT_GT(between, 150u);
  EXPECT_GT(handed, 5u);
  // Whole runs, and runs short of and around the kernels' blocks of eight.
  each_link_kernel([&] {
    for (const std::size_t length : {n, std::size_t{17}, std::size_t{16}, std::size_t{9},
                                     std::size_t{8}, std::size_t{7}, std::size_t{1}}) {
      for (const bool with_path : {false, true}) {
        SCOPED_TRACE(testing::Message() << length << (with_path ? " with paths" : " without"));
        std::vector<float> out(length + 1, -1.0f);
        const std::span<const float> p =
            with_path ? std::span<const float>(path).first(length) : std::span<const float>();
        const auto first = [&](const std::vector<float>& v) { return std::span(v).first(length); };
        ASSERT_EQ(link_weights({first(ay), first(au), first(av)}, {first(by), first(bu), first(bv)},
                               m, p, std::span(out).first(length)),
                  length);
        EXPECT_EQ(out[length], -1.0f);
        for (std::size_t i = 0; i < length; ++i) {
          const float d = distance({ay[i], au[i], av[i]}, {by[i], bu[i], bv[i]}, m);
          const float cap = with_path ? path[i] : 1.0f;
          const float want =
              d == 0.0f ? cap : (with_path ? std::min(std::exp(-d), path[i]) : std::exp(-d));
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(out[i])) << i;
          } else {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(want))
                << i << ": " << out[i] << " against " << want << " at distance " << d;
          }
        }
      }
    }
  });
}

TEST(NrcJointDespeck, Median8IsTheMeanOfTheMiddlePair) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (int k = 0; k < 200; ++k) {
    std::array<float, 8> v;
    for (float& x : v) x = d(rng);
    std::array<float, 8> s = v;
    std::sort(s.begin(), s.end());
    ASSERT_EQ(median8(v), (s[3] + s[4]) * 0.5f);
  }
}

// A flat grey Y, U, V image of w x h with one pixel's chroma set.
std::vector<float> grey_with(std::size_t w, std::size_t h, std::size_t x, std::size_t y, float u,
                             float v) {
  std::vector<float> t(3 * w * h);
  for (std::size_t i = 0; i < w * h; ++i) t[3 * i] = 0.3f;
  t[3 * (y * w + x) + 1] = u;
  t[3 * (y * w + x) + 2] = v;
  return t;
}

JointNoise unit_noise() {
  JointNoise m;
  m.beta = {1e-4f, 1e-4f, 1e-4f};
  return m;
}

TEST(NrcJointDespeck, LoneSpeckPulledByShare) {
  const auto t = grey_with(9, 9, 4, 4, 0.2f, -0.1f);  // excess 500 against threshold 25
  const auto row = despeck(t, 9, 9, 4, unit_noise(), 25.0f, 0.8f);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].index, 4u * 9u + 4u);
  EXPECT_FLOAT_EQ(row[0].u, 0.2f * 0.2f);
  EXPECT_FLOAT_EQ(row[0].v, -0.1f * 0.2f);
  EXPECT_TRUE(despeck(t, 9, 9, 3, unit_noise(), 25.0f, 0.8f).empty());
  // Too narrow, or a row without two rows on either side.
  EXPECT_TRUE(despeck(grey_with(4, 9, 2, 4, 0.2f, 0.0f), 4, 9, 4, unit_noise(), 25.0f, 1.0f).empty());
  EXPECT_TRUE(despeck(t, 9, 9, 1, unit_noise(), 25.0f, 1.0f).empty());
  EXPECT_TRUE(despeck(t, 9, 9, 7, unit_noise(), 25.0f, 1.0f).empty());
}

TEST(NrcJointDespeck, LinesAndLitPointsAreLeft) {
  // A colour line two pixels wide through the square: border pixels share the shift.
  std::vector<float> line = grey_with(9, 9, 4, 4, 0.2f, 0.0f);
  for (std::size_t y = 0; y < 9; ++y) {
    for (const std::size_t x : {4u, 5u}) line[3 * (y * 9 + x) + 1] = 0.2f;
  }
  EXPECT_TRUE(despeck(line, 9, 9, 4, unit_noise(), 25.0f, 1.0f).empty());
  // A point whose brightness jumps with its colour.
  std::vector<float> lit = grey_with(9, 9, 4, 4, 0.2f, 0.0f);
  lit[3 * (4 * 9 + 4)] = 0.6f;
  EXPECT_TRUE(despeck(lit, 9, 9, 4, unit_noise(), 25.0f, 1.0f).empty());
}

// Lone specks at the first and last inner pixels of a row and on both sides of the edges where
// the search's blocks of 32 pixels meet (from x = 2: 33 | 34, 65 | 66) and those of the 8 pixels
// the whole rule takes (9 | 10, 17 | 18, 41 | 42), with blocks between them holding none: each is
// found and pulled as a speck alone, and nothing else changes.
TEST(NrcJointDespeck, SpecksAtTheEdgesOfTheSearchsBlocks) {
  constexpr std::size_t w = 100, h = 13;
  const std::pair<std::size_t, std::vector<std::size_t>> at[] = {
      {4, {2, 33, 66, 97}}, {6, {9, 18, 42}}, {8, {34, 65}}, {10, {10, 17, 41}}};
  std::vector<float> t = grey_with(w, h, 0, 0, 0.0f, 0.0f);
  for (const auto& [y, xs] : at) {
    for (const std::size_t x : xs) {
      t[3 * (y * w + x) + 1] = 0.2f;
      t[3 * (y * w + x) + 2] = -0.1f;
    }
  }
  for (std::size_t y = 0; y < h; ++y) {
    std::vector<std::size_t> want;
    for (const auto& [row, xs] : at) {
      if (row == y) want = xs;
    }
    const std::vector<Speck> got = despeck(t, w, h, y, unit_noise(), 25.0f, 0.8f);
    ASSERT_EQ(got.size(), want.size()) << "row " << y;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].index, y * w + want[i]);
      EXPECT_FLOAT_EQ(got[i].u, 0.2f * 0.2f);
      EXPECT_FLOAT_EQ(got[i].v, -0.1f * 0.2f);
    }
  }
}

// The speck rule over row y written out plainly, pixel by pixel and test by test: the reference
// the search's staged screens (the first test over the row, the second over the blocks of pixels
// past it, the whole rule over the blocks past both) are checked against.
std::vector<Speck> plain_despeck(const std::vector<float>& t, std::size_t w, std::size_t h,
                                 std::size_t y, const JointNoise& m, float threshold, float share) {
  std::vector<Speck> out;
  if (w < 5 || y < 2 || y + 2 >= h) return out;
  // The ring, then the other pixels of the 5 x 5 square's border.
  constexpr int kBorder[16][2] = {{-2, -2}, {0, -2}, {2, -2}, {-2, 0}, {2, 0},   {-2, 2},
                                  {0, 2},   {2, 2},  {-1, -2}, {1, -2}, {-2, -1}, {2, -1},
                                  {-2, 1},  {2, 1},  {-1, 2},  {1, 2}};
  const auto median = [](std::array<float, 8> v) {
    std::sort(v.begin(), v.end());
    return (v[3] + v[4]) * 0.5f;
  };
  const auto unit = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
  for (std::size_t x = 2; x + 2 < w; ++x) {
    const auto at = [&](std::size_t j, std::size_t c) {
      return t[3 * ((y + kBorder[j][1]) * w + x + kBorder[j][0]) + c];
    };
    const float* p = &t[3 * (y * w + x)];
    std::array<float, 8> ry, ru, rv;
    float ysum = 0.0f;
    for (std::size_t j = 0; j < 8; ++j) {
      ry[j] = at(j, 0);
      ru[j] = at(j, 1);
      rv[j] = at(j, 2);
      ysum += ry[j];
    }
    const float ym = ysum * 0.125f;
    const float vu = m.var(1, ym), vv = m.var(2, ym);
    const auto [ulo, uhi] = std::minmax_element(ru.begin(), ru.end());
    const auto [vlo, vhi] = std::minmax_element(rv.begin(), rv.end());
    const float bu = std::max(std::fabs(p[1] - *ulo), std::fabs(p[1] - *uhi));
    const float bv = std::max(std::fabs(p[2] - *vlo), std::fabs(p[2] - *vhi));
    if (!(bu * bu / vu + bv * bv / vv > threshold)) continue;
    const float mu = median(ru), mv = median(rv);
    const float du = p[1] - mu, dv = p[2] - mv;
    const float excess = du * du / vu + dv * dv / vv;
    if (!(excess > threshold)) continue;
    const float dy = p[0] - median(ry);
    const float lum = dy * dy / m.var(0, ym);
    const float alone = unit((1.5f * excess - lum) / excess);
    if (!(alone > 0.0f)) continue;
    float s1 = 0.0f, s2 = 0.0f;
    for (std::size_t j = 0; j < 16; ++j) {
      const float share_j = ((at(j, 1) - mu) * du / vu + (at(j, 2) - mv) * dv / vv) / excess;
      if (share_j > s1) {
        s2 = s1;
        s1 = share_j;
      } else {
        s2 = std::max(s2, share_j);
      }
    }
    const float compact = unit((0.8f - s2) / 0.3f);
    const float tt = unit((excess - threshold) / threshold);
    const float k = share * (tt * tt) * (3.0f - 2.0f * tt) * alone * compact;
    if (k > 0.0f) out.push_back({y * w + x, p[1] + k * (mu - p[1]), p[2] + k * (mv - p[2])});
  }
  return out;
}

// Each row alone, a run of rows taken with their neighbours moving down and the same run read
// from the image's planes, against the plain rule: ranges from the top, from the middle, through
// the bottom, on noisy images with specks, one narrower than a block of the search and one several
// blocks wide.
TEST(NrcJointDespeck, RowsTogetherAndEachRowAloneAreThePlainRule) {
  JointNoise truth;
  truth.alpha = {0.0005f, 0.002f, 0.002f};
  truth.beta = {1e-5f, 1e-4f, 1e-4f};
  truth.ymax = {1.0f, 1.0f, 1.0f};
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{23, 19}, {141, 19}}) {
    SCOPED_TRACE(w);
    std::vector<float> t = noisy_yuv(w, h, truth, 5);
    // Specks, every other one with a pixel two columns on sharing most of its shift: one border
    // pixel's share that is neither small nor the whole.
    for (std::size_t y = 1; y < h; y += 3) {
      t[3 * (y * w + (5 * y) % w) + 1] += 0.4f;
      if (y % 2 == 0) t[3 * (y * w + ((5 * y) % w + 2) % w) + 1] += 0.25f;
      t[3 * (y * w + (7 * y + 3) % w) + 2] -= 0.3f;
    }
    // The same image as its Y, U and V planes.
    std::vector<float> planes(3 * w * h);
    for (std::size_t i = 0; i < w * h; ++i) {
      for (std::size_t c = 0; c < 3; ++c) planes[c * w * h + i] = t[3 * i + c];
    }
    const std::pair<std::size_t, std::size_t> ranges[] = {{0, h}, {2, 3}, {5, 17}, {1, 4}, {14, h}};
    std::size_t specks = 0;
    for (const auto& [from, to] : ranges) {
      std::vector<std::vector<Speck>> rows(to - from);
      despeck_rows(t, w, h, from, to, truth, 25.0f, 1.0f, rows);
      std::vector<std::vector<Speck>> planar(to - from);
      despeck_planes(planes.data(), planes.data() + w * h, planes.data() + 2 * w * h, w, h, from,
                     to, truth, 25.0f, 1.0f, planar);
      for (std::size_t y = from; y < to; ++y) {
        const std::vector<Speck> want = plain_despeck(t, w, h, y, truth, 25.0f, 1.0f);
        EXPECT_EQ(despeck(t, w, h, y, truth, 25.0f, 1.0f), want) << "row " << y;
        EXPECT_EQ(rows[y - from], want) << "run, row " << y;
        EXPECT_EQ(planar[y - from], want) << "planes, row " << y;
        specks += want.size();
      }
    }
    EXPECT_GT(specks, 10u);
  }
}

Rgb32f noisy_rgb(std::size_t w, std::size_t h, std::uint32_t seed) {
  JointNoise truth;
  truth.alpha = {0.0005f, 0.002f, 0.002f};
  truth.beta = {1e-5f, 1e-4f, 1e-4f};
  truth.ymax = {1.0f, 1.0f, 1.0f};
  return rgb_from_yuv(noisy_yuv(w, h, truth, seed), w, h);
}

float luminance(const float* px) { return 0.0593f * px[2] + (0.678f * px[1] + 0.2627f * px[0]); }

TEST(NrcJointDenoise, GreyImageUnchanged) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * 40 * 30, 0.25f), 40, 30};
  const Rgb32f before = img;
  denoise(img, colour_nr(60.0), 1.0f, std::nullopt);
  for (std::size_t i = 0; i < img.data.size(); ++i) ASSERT_NEAR(img.data[i], before.data[i], 1e-6f);
}

TEST(NrcJointDenoise, KeepsLuminanceAndSmoothsChroma) {
  for (const bool with_model : {false, true}) {
    Rgb32f img = noisy_rgb(96, 64, 21);
    const Rgb32f before = img;
    std::optional<JointNoise> model;
    if (with_model) model = estimate_noise(std::span(&before, 1));
    denoise(img, colour_nr(50.0), 1.0f, model);
    double spread_before = 0.0, spread_after = 0.0;
    for (std::size_t i = 0; i < 96 * 64; ++i) {
      ASSERT_NEAR(luminance(&img.data[3 * i]), luminance(&before.data[3 * i]), 1e-5f);
      const float u0 = before.data[3 * i] - luminance(&before.data[3 * i]);
      const float u1 = img.data[3 * i] - luminance(&img.data[3 * i]);
      spread_before += (u0 - 0.02) * (u0 - 0.02);
      spread_after += (u1 - 0.02) * (u1 - 0.02);
    }
    EXPECT_LT(spread_after, 0.2 * spread_before) << with_model;
  }
}

TEST(NrcJointDenoise, OffOrOldProcessVersions) {
  Rgb32f img = noisy_rgb(32, 24, 3);
  const Rgb32f before = img;
  denoise(img, colour_nr(0.0), 1.0f, std::nullopt);
  EXPECT_EQ(img, before);
  // Process 5 and below: the chroma blur instead of the joint filter.
  KernelSettings old = colour_nr(50.0);
  old.process = 5;
  Rgb32f blurred = before;
  nr::apply(blurred, nr::params(old, 1.0f), nr::params(old, 1.0f).colour());
  img = before;
  denoise(img, old, 1.0f, std::nullopt);
  EXPECT_EQ(img, blurred);
  // Tiny images, with and without a model, and an empty one.
  Rgb32f tiny{sandrel_raster::FloatBuffer{0.1f, 0.2f, 0.3f, 0.3f, 0.2f, 0.1f}, 2, 1};
  denoise(tiny, colour_nr(50.0), 1.0f, std::nullopt);
  denoise(tiny, colour_nr(50.0), 1.0f, JointNoise{});
  for (const float v : tiny.data) EXPECT_TRUE(std::isfinite(v));
  Rgb32f empty;
  denoise(empty, colour_nr(50.0), 1.0f, std::nullopt);
  EXPECT_TRUE(empty.data.empty());
}


// The filter's result on shapes where the diffusion's strides pass half the height or the width
// and the columns do not fill whole bands, pinned as the 64-bit FNV-1a hash of its floats' bits
// (as the filter gave them when it worked out of place).
TEST(NrcJointDenoise, SameBitsOnNarrowAndOddShapes) {
  struct Case {
    std::size_t w, h;
    double amount;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {260, 20, 100.0, 6305293416032353003ull},
      {20, 260, 100.0, 17623042724943099187ull},
      {131, 131, 25.0, 577495402162167348ull},
      {600, 12, 100.0, 2311942760457468356ull},
      {1500, 120, 100.0, 6548582044896761975ull},
  };
  each_link_kernel([&] {
    for (const Case& c : cases) {
      const std::vector<Pass> passes =
          diffusion_schedule(*filter_sigma(colour_nr(c.amount), 1.0f), c.w, c.h);
      ASSERT_FALSE(passes.empty());
      if (c.w != c.h) {
        ASSERT_GT(2 * passes.back().stride, std::min(c.w, c.h));
      }
      Rgb32f img = noisy_rgb(c.w, c.h, 7);
      denoise(img, colour_nr(c.amount), 1.0f, std::nullopt);
      std::uint64_t hash = 14695981039346656037ull;
      for (const float v : img.data) {
        hash ^= std::bit_cast<std::uint32_t>(v);
        hash *= 1099511628211ull;
      }
      EXPECT_EQ(hash, c.hash) << c.w << " x " << c.h;
    }
  });
}

// The column passes split the width by the threads at hand: one thread (the widest bands of
// columns, the last one narrower) gives the pool's bits, on an image with strides beyond its
// height.
TEST(NrcJointDenoise, OneThreadGivesThePoolsBits) {
  const Rgb32f img = noisy_rgb(1100, 90, 5);
  Rgb32f pool = img;
  denoise(pool, colour_nr(100.0), 1.0f, std::nullopt);
  Rgb32f one = img;
  tbb::task_arena arena(1);
  arena.execute([&] { denoise(one, colour_nr(100.0), 1.0f, std::nullopt); });
  ASSERT_EQ(one.data.size(), pool.data.size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < one.data.size(); ++i) {
    differ += std::bit_cast<std::uint32_t>(one.data[i]) != std::bit_cast<std::uint32_t>(pool.data[i]);
  }
  EXPECT_EQ(differ, 0u);
}

}  // namespace
}  // namespace tovira_develop::nrc_joint

namespace tovira_develop::nrc_joint {
namespace {

// The bands' layout: kept rows in order over the whole height, all bands of one size within the
// limit, each starting on a band of the guide's blur, with the reach beside its kept rows unless
// the image ends there.
TEST(NrcJointBands, LayoutCoversTheImageWithItsHalos) {
  struct Case {
    std::size_t height, max_rows;
    Reach reach;
    bool whole;
  };
  const Case cases[] = {
      {4000, 1864, {160, 129}, false}, {4000, 3000, {160, 129}, false},
      {6000, 2796, {160, 129}, false}, {401, 180, {64, 33}, false},
      {417, 161, {64, 33}, false},     {194, 170, {64, 33}, false},
      {700, 260, {96, 65}, false},     {1000, 1000, {160, 129}, true},
      {1000, 300, {160, 129}, true},   {0, 0, {1, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.height << " rows, at most " << c.max_rows);
    const std::vector<Band> b = bands(c.height, c.max_rows, c.reach);
    ASSERT_FALSE(b.empty());
    if (c.whole) {
      EXPECT_EQ(b, (std::vector<Band>{{0, c.height, 0, c.height}}));
      continue;
    }
    ASSERT_GT(b.size(), 1u);
    std::size_t core = 0;
    for (const Band& band : b) {
      EXPECT_EQ(band.rows, b.front().rows);
      EXPECT_LE(band.rows, c.max_rows);
      EXPECT_EQ(band.top % 32, 0u);
      EXPECT_LE(band.top + band.rows, c.height);
      EXPECT_EQ(band.core_top, core);
      EXPECT_LT(band.core_top, band.core_end);
      EXPECT_TRUE(band.top == 0 || band.core_top - band.top >= c.reach.up);
      EXPECT_TRUE(band.core_end == c.height || band.top + band.rows - band.core_end >= c.reach.down);
      core = band.core_end;
    }
    EXPECT_EQ(core, c.height);
  }
}

// 384 MiB / 36 bytes = 11,184,810 pixels a band in whole rows, or the whole image where it fits
// or where the widest reach (the strongest, smoothest setting: strides 1 to 64, 288 rows above and
// 257 below, 609 rows at least) leaves no room.
TEST(NrcJointBands, LargestBandOfAnImage) {
  struct Case {
    std::size_t w, h, pixels;
  };
  const Case cases[] = {
      {6000, 4000, 1864 * 6000}, {4000, 6000, 2796 * 4000}, {3000, 2000, 3000 * 2000},
      {20000, 600, 20000 * 600}, {18365, 641, 609 * 18365}, {18366, 641, 18366 * 641},
      {0, 10, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(band_pixels_at_most(c.w, c.h), c.pixels) << c.w << " x " << c.h;
  }
}

TEST(NrcJointBands, ReachOfTheStepsAndTheGuide) {
  // Two passes a step of d rows each; the guide's blur at 0.8 is one vertical box of radius 1,
  // read back to the first row of its band of 32; the guide's and the speck removal's own rows.
  const std::vector<Pass> worked = diffusion_schedule(20.25f, 6000, 4000);
  EXPECT_EQ(filter_reach(worked, 6000, 4000), (Reach{126 + 32 + 2, 126 + 1 + 2}));
  EXPECT_EQ(filter_reach({}, 100, 100), (Reach{32 + 2, 1 + 2}));
}

// The banded filter against the whole image's: shapes where bands end near the image's edges and
// bands overlap by most of their rows, specks near the bands' seams, a measured and a given model.
TEST(NrcJointDenoise, BandsGiveTheWholeImagesBits) {
  struct Case {
    std::size_t w, h, max_rows;
    double amount;
    float scale;
    bool given;
  };
  const Case cases[] = {
      {40, 401, 180, 25.0, 0.25f, false}, {37, 417, 161, 25.0, 0.25f, true},
      {24, 700, 260, 100.0, 0.25f, false}, {33, 194, 170, 25.0, 0.25f, false},
      {9, 900, 400, 25.0, 1.0f, true},
  };
  JointNoise model;
  model.alpha = {0.0005f, 0.002f, 0.002f};
  model.beta = {1e-5f, 1e-4f, 1e-4f};
  model.ymax = {1.0f, 1.0f, 1.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << ", bands of " << c.max_rows);
    const KernelSettings s = colour_nr(c.amount);
    const std::vector<Pass> schedule = diffusion_schedule(*filter_sigma(s, c.scale), c.w, c.h);
    ASSERT_GT(bands(c.h, c.max_rows, filter_reach(schedule, c.w, c.h)).size(), 1u);
    Rgb32f img = noisy_rgb(c.w, c.h, 11);
    for (std::size_t y = 3; y + 3 < c.h; y += 23) {
      float* px = &img.data[3 * (y * c.w + y % c.w)];
      px[0] += 0.3f;
      px[2] -= 0.2f;
    }
    const std::optional<JointNoise> m = c.given ? std::optional(model) : std::nullopt;
    Rgb32f whole = img;
    denoise(whole, s, c.scale, m, std::numeric_limits<std::size_t>::max());
    denoise(img, s, c.scale, m, c.max_rows * c.w);
    ASSERT_EQ(img.data.size(), whole.data.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < img.data.size(); ++i) {
      differ += std::bit_cast<std::uint32_t>(img.data[i]) != std::bit_cast<std::uint32_t>(whole.data[i]);
    }
    EXPECT_EQ(differ, 0u);
  }
}

}  // namespace
}  // namespace tovira_develop::nrc_joint
