// The GPU block-matching filter on the software adapter, reached through the test hook, against
// the CPU filter it mirrors.
#include "sandrel/gpu/bm3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/gpu/testing.h"
#include "sandrel/gpu/testing.h"

namespace {

namespace sg = sandrel_gpu;
namespace dn = sandrel_denoise;

// Builds four t x t planes holding a checkerboard of 8-cell squares at 8 and 28, raised by 0.1 per
// plane, plus noise. The fixed seed makes each call with the same t return the same tile, and the
// generator runs on across planes, so their noise differs.
dn::Planes noisy_tile(std::size_t t) {
  dn::Planes planes(4, std::vector<float>(t * t));
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    // Dropping the low 8 bits leaves 24, which a float holds exactly; dividing by 2^24 and
    // subtracting 0.5 gives a value from -0.5 up to but not including 0.5. The caller doubles it,
    // so the noise stays within 1 of the base.
    return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
  };
  for (std::size_t ch = 0; ch < 4; ++ch) {
    for (std::size_t y = 0; y < t; ++y) {
      for (std::size_t x = 0; x < t; ++x) {
        float base = ((x / 8 + y / 8) % 2 == 0 ? 8.0f : 28.0f) + 0.1f * static_cast<float>(ch);
        planes[ch][y * t + x] = base + 2.0f * next();
      }
    }
  }
  return planes;
}

// Returns null when the filter cannot be made, dropping the reason. The cap argument limits the
// device in bytes and is unrelated to config.cap, which bounds the blocks in a group.
std::shared_ptr<sg::bm3d::GpuBm3d> open_filter(const dn::Bm3dConfig& config, std::uint64_t t,
                                               std::optional<std::uint64_t> cap = std::nullopt) {
  // Must come before create, which otherwise refuses a software adapter.
  sg::testing::set_denoiser_hook({true, cap});
  auto f = sg::bm3d::GpuBm3d::create(config, t);
  return f ? *f : nullptr;
}

// Runs one tile through both filters with the same settings and compares them cell by cell. A skip
// or a failed ASSERT here leaves only this helper, so a caller that loops over cases goes on to
// the next one.
void expect_agreement(const dn::Bm3dConfig& config, std::size_t t = 64) {
  if (!platform_gpu::testing::wgsl_available()) GTEST_SKIP();
  auto filter = open_filter(config, t);
  if (!filter) {
    // open_filter dropped the error, so create is called once more just to get the text for the
    // skip message.
    auto again = sg::bm3d::GpuBm3d::create(config, t);
    GTEST_SKIP() << (again ? "" : again.error());
  }
  dn::Planes tile = noisy_tile(t);
  auto gpu = filter->filter_tile(tile, 4, t, 0.01f);
  ASSERT_TRUE(gpu) << gpu.error().message;
  dn::Planes cpu = dn::bm3d::filter_planes(tile, t, config, 0.01f);
  ASSERT_EQ(gpu->size(), 4u);
  double worst = 0.0;
  for (std::size_t ch = 0; ch < 4; ++ch) {
    ASSERT_EQ((*gpu)[ch].size(), t * t);
    for (std::size_t i = 0; i < t * t; ++i) {
      worst = std::max(worst, std::abs(static_cast<double>((*gpu)[ch][i]) - cpu[ch][i]));
    }
  }
  EXPECT_LT(worst, 1e-3) << "tile of " << t << ", search " << config.search << ", cap "
                         << config.cap;
}

TEST(GpuBm3d, AgreesWithTheCpuFilterHardThreshold) {
  // 37 cells on a side: the last group start is one cell from the one before, and the rows end
  // part-way through a run of the aggregation's four cells. The kernels are built for the search
  // radius and the group size.
  dn::Bm3dConfig near;
  near.search = 2;
  near.cap = 4;
  const std::pair<dn::Bm3dConfig, std::size_t> cases[] = {{{}, 64}, {{}, 37}, {near, 64}};
  for (const auto& [config, t] : cases) expect_agreement(config, t);
}

TEST(GpuBm3d, AgreesWithTheCpuFilterWiener) {
  dn::Bm3dConfig c;
  c.wiener = true;
  // The largest group the kernels accept.
  c.cap = 16;
  expect_agreement(c);
}

// No hook is set and no device is asked for, yet the exact messages are expected: the
// configuration and the tile size have to be checked before an adapter is looked for. 513 is one
// cell past the largest tile, and 3 is one short of a 4 x 4 block.
TEST(GpuBm3d, RefusesWhatTheKernelsDoNotDo) {
  struct Case {
    dn::Bm3dConfig config;
    std::uint64_t t;
    const char* message;
  };
  dn::Bm3dConfig big_block;
  big_block.block = 8;
  dn::Bm3dConfig big_cap;
  big_cap.cap = 32;
  dn::Bm3dConfig no_step;
  no_step.step = 0;
  const Case cases[] = {
      {big_block, 256, "the kernels do 4 x 4 blocks in groups of at most 16"},
      {big_cap, 256, "the kernels do 4 x 4 blocks in groups of at most 16"},
      {no_step, 256, "the kernels do 4 x 4 blocks in groups of at most 16"},
      {{}, 3, "the tile is smaller than a block"},
      {{}, 513, "tiles of more than 512 cells on a side are not done on the GPU"},
  };
  for (const auto& c : cases) {
    auto f = sg::bm3d::GpuBm3d::create(c.config, c.t);
    ASSERT_FALSE(f) << c.message;
    EXPECT_EQ(f.error(), c.message);
  }
}

TEST(GpuBm3d, WithoutTheHookTheSoftwareAdapterIsRefused) {
  // The refusal can be seen only where the adapter the system offers is a software one; elsewhere
  // the test is skipped.
  auto a = platform_gpu::Instance::create().request_adapter({platform_gpu::PowerPreference::HighPerformance, false});
  if (!a || a->info().device_type != platform_gpu::DeviceType::Cpu) GTEST_SKIP();
  auto f = sg::bm3d::GpuBm3d::create({}, 256);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "software adapter (" + a->info().name + ") skipped: the CPU is faster");
}

TEST(GpuBm3d, CappedDeviceCannotHoldTheBlocks) {
  if (!platform_gpu::testing::wgsl_available()) GTEST_SKIP();
  // 8u << 20 is 8 MiB, half of the 16 MB that the blocks of a 256-cell tile need. A 512-cell tile
  // has four times the cells, so it is refused as well.
  sg::testing::set_denoiser_hook({true, 8u << 20});
  auto f = sg::bm3d::GpuBm3d::create({}, 256);
  ASSERT_FALSE(f);
  // Read only after the hook is set and create has run, so that it refers to the device opened
  // under the cap. Its name is needed for the expected message.
  const auto& dev = sg::nn::DenoiseDevice::shared();
  if (!dev) GTEST_SKIP() << dev.error();
  EXPECT_EQ(f.error(), (*dev)->info.name + " cannot hold a tile's filtered blocks (16 MB)");
  auto big = sg::bm3d::GpuBm3d::create({}, 512);
  EXPECT_FALSE(big);
}

// The same size that the capped device refuses is accepted when no cap is set.
TEST(GpuBm3d, LargestTileFitsOnTheAdaptersOwnLimits) {
  if (!platform_gpu::testing::wgsl_available()) GTEST_SKIP();
  auto f = open_filter({}, 512);
  if (!f) GTEST_SKIP() << "no denoiser device";
  EXPECT_EQ(f->nr(), 128u);
}

TEST(GpuBm3d, DeclinesTilesOfAnotherShape) {
  if (!platform_gpu::testing::wgsl_available()) GTEST_SKIP();
  auto f = open_filter({}, 32);
  if (!f) GTEST_SKIP();
  // These planes are consistent in themselves, 31 x 31, but the filter was made for 32.
  dn::Planes small = noisy_tile(31);
  EXPECT_EQ(f->filter_tile(small, 4, 31, 0.01f).error().message,
            "the tile is not the size the filter was made for");
  dn::Planes tile = noisy_tile(32);
  EXPECT_EQ(f->filter_tile(tile, 3, 32, 0.01f).error().message, "the tile is not four square planes");
  // Leaves one plane with 1023 of its 1024 values while the count and side passed in are still
  // right, so each plane's length has to be checked too. A declined tile does not stop the GPU:
  // the three calls in this test are each judged on their own shape.
  tile[2].pop_back();
  EXPECT_EQ(f->filter_tile(tile, 4, 32, 0.01f).error().kind, sg::bm3d::TileError::Kind::Declined);
}

// The tile is only read, so the three threads can share it. All three must succeed with at most
// two sets, which means a set has to be used again. The bound is not an equality because threads
// that happen to run one after another may need just one.
TEST(GpuBm3d, ThreeTilesShareTwoSets) {
  if (!platform_gpu::testing::wgsl_available()) GTEST_SKIP();
  auto f = open_filter({}, 32);
  if (!f) GTEST_SKIP();
  dn::Planes tile = noisy_tile(32);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (f->filter_tile(tile, 4, 32, 0.01f)) ok.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_LE(f->sets(), 2u);
}

// One good run comes first so that a set exists before the fault is injected. The failure is then
// remembered beyond this filter: a later tile and a new create are both refused, so no other test
// can use the GPU in the same process afterwards.
TEST(GpuBm3d, ALostDeviceGivesUpAndStopsEveryLaterTile) {
  if (!platform_gpu::testing::wgsl_available()) GTEST_SKIP();
  auto f = open_filter({}, 32);
  if (!f) GTEST_SKIP();
  dn::Planes tile = noisy_tile(32);
  ASSERT_TRUE(f->filter_tile(tile, 4, 32, 0.01f));
  EXPECT_EQ(f->sets(), 1u);
  platform_gpu::testing::inject(f->device().device, platform_gpu::testing::Fault::LoseDevice);
  auto lost = f->filter_tile(tile, 4, 32, 0.01f);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, sg::bm3d::TileError::Kind::Failed);
  EXPECT_EQ(lost.error().message, "the GPU runner gave up");
  EXPECT_EQ(f->sets(), 0u);  // the set of the failed run was destroyed
  auto later = f->filter_tile(tile, 4, 32, 0.01f);
  ASSERT_FALSE(later);
  // rfind with position 0 looks only at the start of the text, so this is a prefix check; the
  // cause that follows is left open.
  EXPECT_EQ(later.error().message.rfind("the GPU is not used any more: ", 0), 0u);
  EXPECT_EQ(sg::bm3d::GpuBm3d::create({}, 32).error().rfind("stopped after a GPU failure: ", 0), 0u);
}

TEST(GpuBm3d, AFaultingRunStopsTheGpuDenoiser) {
  if (!platform_gpu::testing::wgsl_available()) GTEST_SKIP();
  auto f = open_filter({}, 32);
  if (!f) GTEST_SKIP();
  dn::Planes tile = noisy_tile(32);
  sg::testing::set_tile_fault(true);
  EXPECT_EQ(f->filter_tile(tile, 4, 32, 0.01f).error().message, "the GPU runner gave up");
  // Switching the fault off before the next tile shows that the refusal comes from the remembered
  // failure and not from a second fault.
  sg::testing::set_tile_fault(false);
  EXPECT_EQ(f->filter_tile(tile, 4, 32, 0.01f).error().message,
            "the GPU is not used any more: a denoise tile panicked");
  EXPECT_EQ(sg::bm3d::GpuBm3d::create({}, 32).error(),
            "stopped after a GPU failure: a denoise tile panicked");
}

TEST(GpuBm3d, SourceAssembly) {
  EXPECT_EQ(sg::bm3d::build_params("a{{A}}b{{A}}", "{{A}}", "buf"), "abufbbuf");
  // A line holding {{i}} is repeated for each index below the second argument, here 0 and 1. A
  // line tagged with the variant's name is kept without its tag, blanks included, and a line
  // tagged for the other variant is dropped.
  EXPECT_EQ(sg::bm3d::expand_kernel("x{{i}};\n{{hard}}  h;\n{{wiener}}  w;\n", 2, "hard", 0),
            "x0;\nx1;\n  h;\n");
  // With radius 1, ox runs from -1 to 1 while k numbers the copies from 0.
  EXPECT_EQ(sg::bm3d::expand_kernel("a;\n{{each ox}}\no{{ox}} k{{k}} r{{radius}};\n{{end}}\nb;\n",
                                    1, "", 1),
            "a;\no-1 k0 r1;\no0 k1 r1;\no1 k2 r1;\nb;\n");
  // In place, the finest pairs first going forward and last going back, each step only in
  // groups of at least twice its distance.
  auto pair = [](int a, int b, int size) {
    const std::string x = "b" + std::to_string(a), y = "b" + std::to_string(b);
    const std::string when = "m >= " + std::to_string(size) + "u";
    // The generated line copies both values into a and d first, because it overwrites the first
    // variable before it computes the second from the same pair.
    return "{ let a = " + x + "; let d = " + y + "; " + x + " = pick(a, haar_sum(a, d), " + when +
           "); " + y + " = pick(d, haar_diff(a, d), " + when + "); }\n";
  };
  // Four blocks give pairs (0, 1) and (2, 3) at distance 1, needing groups of 2, then (0, 2) at
  // distance 2, needing groups of 4. The inverse swaps the two levels but keeps the order inside a
  // level, and a single block has no pairs at all.
  const std::string p01 = pair(0, 1, 2), p23 = pair(2, 3, 2), p02 = pair(0, 2, 4);
  EXPECT_EQ(sg::bm3d::expand_kernel("{{haar_fwd b}}\n", 4, "", 0), p01 + p23 + p02);
  EXPECT_EQ(sg::bm3d::expand_kernel("{{haar_inv b}}\n", 4, "", 0), p02 + p01 + p23);
  EXPECT_EQ(sg::bm3d::expand_kernel("{{haar_fwd b}}\n", 1, "", 0), "");
  // The bound is rounded down to a power of two, as the pairwise steps need.
  EXPECT_EQ(sg::bm3d::group_bound(12), 8u);
  EXPECT_EQ(sg::bm3d::group_bound(16), 16u);

  // Groups of at most 12 blocks hold 8: b0 .. b7.
  dn::bm3d::Params params;
  // 12 is not a power of two, so it shows where the bound of 8 applies and where all 12 entries
  // are kept.
  params.cap = 12;
  params.radius = 3;
  auto filter = sg::bm3d::kernel_source("bm3d filter", params);
  auto wiener = sg::bm3d::kernel_source("bm3d wiener", params);
  for (const auto& text : {filter, wiener}) {
    EXPECT_NE(text.find("var b7 = dct_fwd(noisy_block(at7), c, ct);"), std::string::npos);
    EXPECT_EQ(text.find("b8"), std::string::npos);
    EXPECT_EQ(text.find("m >= 16u"), std::string::npos);
    EXPECT_EQ(text.find("{{"), std::string::npos);
  }
  // The hard-threshold kernel must not read the pilot, and the Wiener kernel must not threshold
  // with kept; each variant's lines have to be absent from the other.
  EXPECT_EQ(filter.find("pilot_block(at0)"), std::string::npos);
  EXPECT_NE(filter.find("kept(b7, p.lambda)"), std::string::npos);
  EXPECT_NE(wiener.find("var q7 = dct_fwd(pilot_block(at7), c, ct);"), std::string::npos);
  EXPECT_EQ(wiener.find("kept(b0"), std::string::npos);
  // The grouping keeps all 12 entries, and reads rows of 10 values for the column offsets -3 .. 3.
  auto match = sg::bm3d::kernel_source("bm3d match", params);
  EXPECT_NE(match.find("c11 = select(select(c10, word, stays10), c11, stays11);"),
            std::string::npos);
  EXPECT_EQ(match.find("c12"), std::string::npos);
  // Seven column offsets and blocks 4 wide span 7 + 4 - 1 = 10 values, numbered 0 to 9; row 3 is
  // the last of a block's four rows.
  EXPECT_NE(match.find("let v3_9 = src[row + 3u * p.t + 9u];"), std::string::npos);
  EXPECT_EQ(match.find("v3_10"), std::string::npos);
  EXPECT_NE(match.find("let ox = 3;"), std::string::npos);
  EXPECT_EQ(match.find("let ox = 4;"), std::string::npos);
  EXPECT_EQ(match.find("{{"), std::string::npos);
  EXPECT_EQ(match.find("dct_fwd"), std::string::npos);
  // Two rows of two use four values, and the fifth is dropped.
  EXPECT_EQ(sg::bm3d::tile_grid(std::vector<float>{1, 2, 3, 4, 5}, 2),
            (std::vector<std::vector<float>>{{1, 2}, {3, 4}}));
}

}  // namespace
