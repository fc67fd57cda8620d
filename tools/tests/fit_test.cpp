// The trainer end to end on a tiny synthetic corpus and the software GPU: targets, statistics,
// one step of the fit, its independence of the thread count, and its resumption.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "engine/model.h"
#include "engine/gpu/tests/fixture.h"
#include "tools/net.h"
#include "tools/slice.h"
#include "tools/trainer.h"

namespace tools {
namespace {

namespace em = engine::model;
namespace fs = std::filesystem;

// A small photo with smooth gradients, a bright patch and a dark corner, different per seed.
Image synthetic(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Image im{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4), w, h};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
      const double u = double(x) / w, v = double(y) / h;
      // Blue shifts with seed % 3 and the dark corner with seed % 2, so the pictures repeat only
      // after six seeds. corpus() uses seeds 0 to 5, which are all different.
      double r = 0.2 + 0.6 * u, g = 0.3 + 0.4 * v, b = 0.5 - 0.3 * u * v + 0.05 * (seed % 3);
      // The patch replaces the gradient with a grey of 235, and the corner below it with 10 or 20.
      // They cover separate ranges of u, so their order does not matter.
      if (std::abs(u - 0.6) < 0.15 && std::abs(v - 0.4) < 0.2) r = g = b = 0.92;
      if (u < 0.2 && v > 0.7) r = g = b = 0.04 * (1 + seed % 2);
      im.rgba[i] = static_cast<std::uint8_t>(std::lround(std::clamp(r, 0.0, 1.0) * 255));
      im.rgba[i + 1] = static_cast<std::uint8_t>(std::lround(std::clamp(g, 0.0, 1.0) * 255));
      im.rgba[i + 2] = static_cast<std::uint8_t>(std::lround(std::clamp(b, 0.0, 1.0) * 255));
      im.rgba[i + 3] = 255;
    }
  }
  return im;
}

class FitTest : public engine::gpu::test::GpuEngineTest {
 protected:
  // Six photos with two variants each give 12 samples, ordered by photo and then by variant. The
  // function returns a value, so it cannot use ASSERT; a failed preparation is recorded and gives
  // an empty list.
  std::vector<Sample> corpus() {
    std::vector<Image> photos;
    for (std::uint32_t p = 0; p < 6; ++p) photos.push_back(synthetic(96, 64, p));
    PrepareOptions o;
    o.variants = 2;
    o.long_side = 48;
    auto s = prepare_from_images(engine, photos, o);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
    return s ? *s : std::vector<Sample>{};
  }
};

TEST_F(FitTest, TargetsAreTheHouseLookRenderedOnTheGpu) {
  const auto samples = corpus();
  ASSERT_EQ(samples.size(), 12u);
  for (const Sample& s : samples) {
    // The 96 x 64 photos must come out reduced to the requested long side, whichever side is the
    // longer one after augmentation.
    EXPECT_EQ(std::max(s.input.width, s.input.height), 48u);
    EXPECT_EQ(s.target.rgba.size(), s.input.rgba.size());
    // The house look visibly changes every photo (it lifts shadows and adds whites).
    EXPECT_GT(mean_abs_levels(s.target.rgba, s.input.rgba), 3.0) << s.photo << "/" << s.variant;
  }
  // The same photo renders to the same target.
  auto again = render_target(engine, samples[0].input);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->rgba, samples[0].target.rgba);
}

// The CPU slice the loss is measured on is the GPU's own grid develop at guide radius 0.
TEST_F(FitTest, CpuSliceMatchesTheGpuGridDevelop) {
  // With 70 x 45 pixels, most positions fall between cells, so the interpolation weights are
  // tested and not just the cell values.
  const Image photo = synthetic(70, 45, 4);
  std::vector<float> grid = em::identity_grid();
  for (std::size_t i = 0; i < grid.size(); ++i) {
    // The ripple gives neighbouring grid values different offsets, so mixing up bins, rows,
    // columns or coefficients would show in the picture. It depends only on the index and is the
    // same in each run.
    grid[i] += 0.08f * static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
  }
  auto in = engine::gpu::test::inputs(photo.rgba, photo.width, photo.height, grid);
  auto gpu = develop(in);
  ASSERT_TRUE(gpu.has_value()) << gpu.error();
  const auto cpu = slice_image(grid, photo.rgba, photo.width, photo.height);
  // One level is allowed because the two sides may round a value near a half differently.
  EXPECT_LE(engine::gpu::test::max_diff(*gpu, cpu), 1);
}

TEST_F(FitTest, StatisticsKeepTheirPinsAndLimits) {
  const auto stats = corpus_statistics(corpus());
  // Compared exactly, because these four are fixed numbers that must come through whatever the
  // corpus holds. stats[0] has the means and stats[1] the deviations.
  EXPECT_EQ(stats[0][0], 0.07444f);
  EXPECT_EQ(stats[1][0], 0.13111f);
  EXPECT_EQ(stats[0][1], 0.06911f);
  EXPECT_EQ(stats[1][1], 0.11041f);
  for (const auto& v : stats) {
    for (float x : v) {
      EXPECT_TRUE(std::isfinite(x));
      EXPECT_LE(std::abs(x), kLimit);
    }
  }
  // Strictly positive: a feature that hardly varies over this small corpus must still not end up
  // with a deviation of 0.
  for (float d : stats[1]) EXPECT_GT(d, 0.0f);
}

TEST_F(FitTest, OneStepIsTheSameOnAnyNumberOfThreadsAndResumes) {
  const auto samples = corpus();
  const auto stats = corpus_statistics(samples);
  const fs::path dir = fs::path(::testing::TempDir()) / ("tools_fit_test_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  FitOptions o;
  o.set = 'a';
  o.steps = 1;
  o.batch = 4;
  o.threads = 1;
  auto one = fit(samples, stats, o, {});
  ASSERT_TRUE(one.has_value()) << one.error();
  o.threads = 3;
  auto three = fit(samples, stats, o, {});
  ASSERT_TRUE(three.has_value()) << three.error();
  // Bit equality is intended. Floating-point sums depend on their order, so this fails if
  // gradients are added up in an order that changes with the number of threads.
  EXPECT_EQ(one->set, three->set);
  EXPECT_EQ(one->step, 1u);

  // Built from the same seed, set letter and statistics as the fit, this is the point the step
  // started from, so any difference below is the step's own work.
  const FitState start = initial_state(o.seed, 'a', stats);
  EXPECT_NE(one->set, start.set);
  std::size_t moved = 0;
  for (std::size_t i = 0; i < kValues; ++i) {
    ASSERT_TRUE(std::isfinite(one->set[i]));
    ASSERT_LE(std::abs(one->set[i]), kLimit);
    moved += one->set[i] != start.set[i];
  }
  // A step that reached only a few layers would still change the set; asking for more than half of
  // the layer values catches that.
  EXPECT_GT(moved, kLayerValues / 2);
  const auto& l0 = layout()[0];
  // These layer values are pinned: a training step must leave them at exactly these numbers
  // although their neighbours move.
  EXPECT_EQ(one->set[l0.weights_at], -0.01603f);
  EXPECT_EQ(one->set[l0.weights_at + 3], -0.185944f);
  EXPECT_EQ(one->set[l0.biases_at], 0.172383f);
  for (std::size_t i = 0; i < em::kFeatureCount; ++i) {
    // The statistics travel inside the set, at kMeansAt and kDevsAt, and must be the ones passed
    // in, bit for bit.
    EXPECT_EQ(one->set[kMeansAt + i], stats[0][i]);
    EXPECT_EQ(one->set[kDevsAt + i], stats[1][i]);
  }
  // The set loads in the engine as the variant with statistics.
  auto model = em::GridModel::from_bytes(std::as_bytes(std::span(one->set)));
  ASSERT_TRUE(model.has_value());
  EXPECT_FALSE(model->base);

  // Two steps straight, or one step, a checkpoint and a resumed second step: the same bits.
  o.threads = 2;
  o.steps = 2;
  auto straight = fit(samples, stats, o, {});
  ASSERT_TRUE(straight.has_value());
  // Set only now, so the straight run above neither reads nor leaves a checkpoint that the resumed
  // run could pick up.
  o.checkpoint = dir / "checkpoint.bin";
  o.steps = 1;
  ASSERT_TRUE(fit(samples, stats, o, {}).has_value());
  ASSERT_TRUE(fs::exists(o.checkpoint));
  // steps is the total to reach, not a number to add: the checkpoint stands at step 1, so this
  // call does one more and ends at step 2.
  o.steps = 2;
  auto resumed = fit(samples, stats, o, {});
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->step, 2u);
  EXPECT_EQ(resumed->set, straight->set);
  EXPECT_EQ(resumed->m, straight->m);

  // The two sets differ by split and seed.
  const Split a = split_for(samples, 'a'), b = split_for(samples, 'b');
  EXPECT_NE(a.train, b.train);
  // Both sets keep the same samples out of training, so their results can be compared on photos
  // neither has seen.
  EXPECT_EQ(a.held, b.held);
  for (auto i : a.held) EXPECT_TRUE(held_out(samples[i].photo));
  fs::remove_all(dir);
}

TEST_F(FitTest, ACorruptCheckpointIsRefused) {
  const fs::path file = fs::path(::testing::TempDir()) / ("tools_bad_checkpoint_" + std::to_string(getpid()) + ".bin");
  {
    // The inner block closes the stream, so the text is on disk before fit opens the file.
    std::ofstream out(file, std::ios::binary);
    out << "not a checkpoint";
  }
  FitOptions o;
  o.checkpoint = file;
  o.steps = 1;
  const auto samples = corpus();
  auto r = fit(samples, corpus_statistics(samples), o, {});
  // The fit must stop with an error here; starting afresh would silently lose the progress a
  // damaged checkpoint stood for.
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("not a checkpoint"), std::string::npos);
  fs::remove(file);
}

TEST(Augment, VariantZeroIsThePhotoAndOthersAreFixedBySeed) {
  const Augment plain = augment_for(5, 3, 0);
  EXPECT_EQ(plain.crop_w, 1.0f);
  EXPECT_EQ(plain.ev, 0.0f);
  EXPECT_FALSE(plain.flip);
  // The arguments are seed, photo and variant. Equal arguments must give equal results, and
  // changing only the seed must change them.
  const Augment a = augment_for(5, 3, 7), b = augment_for(5, 3, 7), c = augment_for(6, 3, 7);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  for (std::uint32_t v = 1; v < 50; ++v) {
    const Augment x = augment_for(1, 0, v);
    EXPECT_GE(x.ev, -2.0f);
    EXPECT_LE(x.ev, 2.0f);
    // The crop has to stay inside the photo; the extra 0.0001 covers float rounding in the sum.
    EXPECT_LE(x.crop_x + x.crop_w, 1.0001f);
    EXPECT_LE(x.crop_y + x.crop_h, 1.0001f);
  }
  const Image photo = synthetic(60, 40, 1);
  const Image out = apply_augment(photo, augment_for(1, 0, 3), 30);
  EXPECT_EQ(std::max(out.width, out.height), 30u);
  EXPECT_EQ(out.rgba.size(), static_cast<std::size_t>(out.width) * out.height * 4);
}

// Demands exactly equal channels, without a tolerance, and ignores alpha. An image without pixels
// counts as grey.
bool all_grey(const Image& im) {
  for (std::size_t i = 0; i < im.rgba.size(); i += 4) {
    if (im.rgba[i] != im.rgba[i + 1] || im.rgba[i] != im.rgba[i + 2]) return false;
  }
  return true;
}

TEST(NeutralRamps, AreGreyAtEveryLevelAndTheirVariantsStayGrey) {
  // Eight ramps make two rounds of four kinds, so ramps k and k + 4 are the same kind: 3 and 7 are
  // the flat ones compared below.
  const auto ramps = neutral_ramps(8, 96);
  ASSERT_EQ(ramps.size(), 8u);
  for (std::uint32_t k = 0; k < ramps.size(); ++k) {
    const Image& im = ramps[k];
    EXPECT_EQ(im.width, 96u);
    EXPECT_EQ(im.height, 64u);
    EXPECT_TRUE(all_grey(im)) << k;
    std::uint8_t lo = 255, hi = 0;
    for (std::size_t i = 0; i < im.rgba.size(); i += 4) {
      lo = std::min(lo, im.rgba[i]);
      hi = std::max(hi, im.rgba[i]);
    }
    // Every kind reaches deep shadows and a light grey (the flat ones through their foot ramp).
    EXPECT_LE(lo, 8) << k;
    EXPECT_GE(hi, 230) << k;
  }
  // The flat kind is mostly its level: linear 0.02 first, 0.18 in the next round.
  EXPECT_EQ(ramps[3].rgba[(10 * 96 + 10) * 4], 39);
  EXPECT_EQ(ramps[7].rgba[(10 * 96 + 10) * 4], 118);
  // Reversed in the second round.
  EXPECT_LT(ramps[0].rgba[0], ramps[0].rgba[95 * 4]);
  EXPECT_GT(ramps[4].rgba[0], ramps[4].rgba[95 * 4]);

  for (std::uint32_t v = 1; v < 24; ++v) {
    Augment photo = augment_for(1, 25, v);
    const Augment ramp = ramp_augment_for(1, 25, v);
    EXPECT_EQ(ramp.warm, 0.0f);
    EXPECT_EQ(ramp.tint, 0.0f);
    // With the two colour shifts cleared, the photo's augmentation must equal the ramp's in every
    // other field. Ramps thus get the same crops and exposures as a photo would, without the
    // changes that would tint a grey.
    photo.warm = photo.tint = 0;
    EXPECT_EQ(photo, ramp) << v;
    EXPECT_TRUE(all_grey(apply_augment(ramps[v % 8], ramp, 48))) << v;
  }
  EXPECT_EQ(ramp_augment_for(1, 25, 0), Augment{});
}

TEST(CorpusList, ReadsFourColumnsAndRefusesOthers) {
  const fs::path file = fs::path(::testing::TempDir()) / ("tools_corpus_" + std::to_string(getpid()) + ".txt");
  {
    std::ofstream out(file);
    out << "# path\tpackage\tversion\tlicence\n/x/a.jpg\tpkg\t1.0\tGPL-2+\n";
  }
  auto ok = read_corpus(file);
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].licence, "GPL-2+");
  {
    // Opening the stream again empties the file, so the two-column line stands alone and the
    // refusal cannot come from anything else.
    std::ofstream out(file);
    out << "/x/a.jpg\tpkg\n";
  }
  EXPECT_FALSE(read_corpus(file).has_value());
  fs::remove(file);
}

TEST_F(FitTest, RampSamplesComeAfterThePhotosWithNeutralTargets) {
  std::vector<Image> photos = {synthetic(96, 64, 0), synthetic(96, 64, 1)};
  PrepareOptions o;
  o.variants = 3;
  o.long_side = 48;
  o.ramps = 4;
  auto samples = prepare_from_images(engine, photos, o);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  // Two photos and four ramps with three variants each: (2 + 4) * 3 = 18.
  ASSERT_EQ(samples->size(), 18u);
  for (std::size_t i = 0; i < samples->size(); ++i) {
    const Sample& s = (*samples)[i];
    // The photos fill samples 0 to 5. The ramps carry on the photo numbering, so sample 6 is
    // variant 0 of number 2.
    EXPECT_EQ(s.ramp, i >= 6) << i;
    EXPECT_EQ(s.photo, i / 3) << i;
    if (!s.ramp) continue;
    EXPECT_TRUE(all_grey(s.input)) << i;
    // The house look's parametric develop keeps a grey grey.
    for (std::size_t p = 0; p < s.target.rgba.size(); p += 4) {
      const auto [lo, hi] = std::minmax({s.target.rgba[p], s.target.rgba[p + 1], s.target.rgba[p + 2]});
      // The target is a rendered 8-bit image, so one level between channels is accepted as
      // rounding.
      ASSERT_LE(hi - lo, 1) << i << " at " << p / 4;
    }
  }
  // The identity grid leaves a neutral sample without colour spread.
  const std::vector<std::uint32_t> ramps = {6, 9, 12, 15};
  // The indices above pick variant 0 of each ramp, three samples apart. An ensemble without models
  // stands for the identity grid.
  const em::Ensemble none;
  EXPECT_EQ(slice_errors(none, *samples, ramps).spread, 0.0);
}

TEST_F(FitTest, AWarmStartBeginsAtItsSetAndKeepsItsStatistics) {
  const auto samples = corpus();
  const auto stats = corpus_statistics(samples);
  // Seed 9 gives a starting set that can be told from the fit's own. The changed statistics show
  // whether the fit keeps those of the set or replaces them with the corpus's, which are passed in
  // as well.
  std::vector<float> init = initial_state(9, 'a', stats).set;
  init[kMeansAt + 5] += 0.25f;  // statistics of its own, not the corpus's
  init[kDevsAt + 7] += 0.125f;

  FitOptions o;
  o.set = 'a';
  o.batch = 4;
  o.threads = 2;
  o.rate = 2e-4f;
  o.init = init;
  // With no steps to do, the result must be the given set bit for bit, so nothing is altered on
  // loading it.
  o.steps = 0;
  auto none = fit(samples, stats, o, {});
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(none->set, init);
  EXPECT_EQ(none->step, 0u);

  o.steps = 1;
  auto one = fit(samples, stats, o, {});
  ASSERT_TRUE(one.has_value()) << one.error();
  // Adam's first step from fresh moments moves each value by at most the step size.
  std::size_t moved = 0;
  for (std::size_t i = 0; i < kLayerValues; ++i) {
    // The factor 1.001 leaves room for float rounding when the step is added to a value and
    // subtracted again.
    ASSERT_LE(std::abs(one->set[i] - init[i]), o.rate * 1.001f) << i;
    moved += one->set[i] != init[i];
  }
  EXPECT_GT(moved, kLayerValues / 2);
  // Covers everything from the means to the end of the set, not just the two values changed above.
  EXPECT_TRUE(std::equal(init.begin() + kMeansAt, init.end(), one->set.begin() + kMeansAt));
  const auto& l0 = layout()[0];
  EXPECT_EQ(one->set[l0.weights_at], -0.01603f);
  EXPECT_EQ(one->set[l0.biases_at], 0.172383f);
  EXPECT_EQ(set_statistics(one->set)[0][5], init[kMeansAt + 5]);

  // A starting set of the wrong length must be refused with an error.
  o.init.resize(100);
  EXPECT_FALSE(fit(samples, stats, o, {}).has_value());
}

TEST_F(FitTest, GpuErrorsAgreeWithTheCpuSliceAndMeasurePadraoApart) {
  const auto samples = corpus();
  const auto stats = corpus_statistics(samples);
  auto st = initial_state(3, 'b', stats);
  auto model = em::GridModel::from_bytes(std::as_bytes(std::span(st.set)));
  ASSERT_TRUE(model.has_value());
  engine::gpu::LockedEngine locked;
  // This takes the engine out of the fixture, so corpus(), which renders with it, has to run
  // before this line.
  locked.engine = std::move(engine);
  // Samples 0 and 2 are the unaugmented variants of the first two photos.
  const std::vector<std::uint32_t> which = {0, 2};
  auto e = gpu_errors(locked, {*model}, samples, which);
  ASSERT_TRUE(e.has_value()) << e.error();
  const auto cpu = slice_errors({*model}, samples, which);
  EXPECT_EQ(e->samples, 2u);
  // The GPU's slice stage is the trainer's CPU slice; the whole "padrao" develop adds the model
  // vector and the detail on top, so it measures something else.
  EXPECT_NEAR(e->slice, cpu.model, 0.5);
  EXPECT_NEAR(e->identity, cpu.identity, 0.5);
  EXPECT_NEAR(e->change, cpu.change, 0.5);
  // A lower bound on the gap: if the "padrao" figure were taken from the slice stage by mistake,
  // the two would agree and this would fail.
  EXPECT_GT(std::abs(e->padrao - e->slice), 0.05);
}

}  // namespace
}  // namespace tools
