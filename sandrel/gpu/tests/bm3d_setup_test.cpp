/*
 * Checks how the program obtains a GPU filter: a fixed test tile is compared with a recomputed
 * start and a noiseless base, the comparison of CPU and GPU results is probed at its tolerances,
 * and the filter offers are followed over repeated calls. An offer carries either a filter or a
 * note with the reason for having none. Offers depend on state kept between calls, so the number
 * and order of calls matter, and the hook must be set before the first one that needs a device.
 */
#include "sandrel/gpu/bm3d_setup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/gpu/testing.h"
#include "sandrel/gpu/testing.h"

namespace {

namespace sg = sandrel_gpu;
namespace dn = sandrel_denoise;
using sg::bm3d::gpu_bm3d_filter;

TEST(GpuSetup, TestTileStartsFromTheSeed) {
  auto tile = sg::bm3d::test_tile();
  ASSERT_EQ(tile.size(), 4u);
  ASSERT_EQ(tile[3].size(), 65'536u);
  // The generator is advanced twice by hand, first for u1 and then for u2, in the order the tile
  // draws them. The top 24 bits fit a float exactly, and adding 0.5 keeps u1 above 0, where the
  // logarithm would be infinite.
  std::uint64_t s = 2'685'821'657'736'338'717ull;
  s = s * 6'364'136'223'846'793'005ull + 1'442'695'040'888'963'407ull;
  const float u1 = (static_cast<float>(s >> 40) + 0.5f) / 16777216.0f;
  s = s * 6'364'136'223'846'793'005ull + 1'442'695'040'888'963'407ull;
  const float u2 = (static_cast<float>(s >> 40) + 0.5f) / 16777216.0f;
  const float noise = std::sqrt(std::log(u1) * -2.0f) * std::cos(u2 * 6.2831855f);
  EXPECT_EQ(tile[0][0], noise + 28.0f);  // checker 8, ramp 28, wave 0
  // Every value lies near its noiseless base: checker blocks of 37 x 29, ramp, wave.
  double worst = 0;
  for (std::uint32_t p = 0; p < 4; ++p) {
    for (std::uint32_t k = 0; k < 65'536; ++k) {
      const std::uint32_t x = k % 256, y = k / 256;
      const double base = ((x / 37 + y / 29) % 2 == 0 ? 8.0 : 0.0) + 20.0 + 10.0 * x / 256.0 +
                          2.0 * std::sin((x + 4.0 * p) * 0.7);
      worst = std::max(worst, std::abs(tile[p][k] - base));
    }
  }
  // The smallest u1 is 0.5 / 2^24, so the noise cannot exceed sqrt(2 ln 2^25), about 5.89; the
  // rest is room for rounding.
  EXPECT_LT(worst, 6.5);  // a few sigmas of unit noise
}

dn::Planes filled(float v, std::size_t n = 65'536) {
  return dn::Planes(4, std::vector<float>(n, v));
}

TEST(GpuSetup, AgreementTolerances) {
  const float just_over_mean = std::nextafter(0.001f, 1.0f);
  struct Case {
    dn::Planes gpu;
    bool agrees;
  };
  auto one = [](float v) {
    auto p = filled(0.0f);
    p[2][77] = v;
    return p;
  };
  // Two limits apply. A single cell may be off by 0.3, which hardly moves the mean, while an
  // offset of 0.001 in every cell is the largest mean allowed and the next float above it fails.
  // NaN makes ordered comparisons false, so it must not pass as "not too large".
  const Case cases[] = {
      {filled(0.0f), true},
      {one(0.3f), true},
      {one(0.30001f), false},
      {one(std::nanf("")), false},
      {filled(0.001f), true},
      {filled(just_over_mean), false},
      {filled(0.0f, 65'535), false},
  };
  const auto cpu = filled(0.0f);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(sg::bm3d::results_agree(cpu, cases[i].gpu), cases[i].agrees) << i;
  }
}

TEST(GpuSetup, SwitchedOffIsFinal) {
  setenv("SANDREL_GPU", "0", 1);
  // Twelve calls go past the eight refusals after which a failed set-up is tried again.
  for (int i = 0; i < 12; ++i) {
    auto offer = gpu_bm3d_filter({});
    EXPECT_FALSE(offer.filter);
    EXPECT_EQ(offer.note, sg::bm3d::kNoCard);
  }
}

TEST(GpuSetup, WithoutTheHookTheProgramDenoisesOnTheCpu) {
  auto a = platform_gpu::Instance::create().request_adapter({platform_gpu::PowerPreference::HighPerformance, false});
  if (!a || a->info().device_type != platform_gpu::DeviceType::Cpu) GTEST_SKIP();
  EXPECT_EQ(gpu_bm3d_filter({}).note, sg::bm3d::kNoCard);
}

TEST(GpuSetup, AcceptedOnceAndShared) {
  if (!platform_gpu::testing::wgsl_available()) GTEST_SKIP();
  sg::testing::set_denoiser_hook({true, std::nullopt});
  auto first = gpu_bm3d_filter({});
  // Only a missing device skips the test; a refusal for another reason fails at the ASSERT below
  // and prints its note.
  if (!first.filter && first.note == sg::bm3d::kNoCard) GTEST_SKIP() << "no denoiser device";
  ASSERT_TRUE(first.filter) << *first.note;
  EXPECT_EQ(gpu_bm3d_filter({}).filter, first.filter);
  dn::Bm3dConfig other;
  other.strength = 0.5f;
  EXPECT_NE(gpu_bm3d_filter(other).filter, first.filter);
}

TEST(GpuSetup, RetryLadderAfterFailedSetUps) {
  if (!platform_gpu::testing::wgsl_available()) GTEST_SKIP();
  sg::testing::set_denoiser_hook({true, std::nullopt});
  const auto& dev = sg::nn::DenoiseDevice::shared();
  if (!dev) GTEST_SKIP() << dev.error();
  // The count of 1 makes the fault hit one set-up only. The eight calls after each failure run
  // without a fault, so an attempt among them could build the filter and change the note. Attempts
  // therefore fall on calls 1, 10 and 19.
  auto fail_next = [&] {
    platform_gpu::testing::inject((*dev)->device, platform_gpu::testing::Fault::OutOfMemory, 1);
  };
  fail_next();
  EXPECT_EQ(gpu_bm3d_filter({}).note, sg::bm3d::kNotSetUp);  // attempt 1
  for (int i = 0; i < 8; ++i) EXPECT_EQ(gpu_bm3d_filter({}).note, sg::bm3d::kNotSetUp);
  fail_next();
  EXPECT_EQ(gpu_bm3d_filter({}).note, sg::bm3d::kNotSetUp);  // attempt 2
  for (int i = 0; i < 8; ++i) EXPECT_EQ(gpu_bm3d_filter({}).note, sg::bm3d::kNotSetUp);
  fail_next();
  EXPECT_EQ(gpu_bm3d_filter({}).note, sg::bm3d::kNotSetUp);  // attempt 3: final
  // A final refusal never tries again, though the device would now build the filter.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(gpu_bm3d_filter({}).filter);
}

}  // namespace
