// The denoise driver with the Sandrel GPU set-up: on the software adapter the program itself
// refuses the card and filters on the processor; the test hook lets the card filter the tiles.
#include "rawload/gpu_denoise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/gpu/gpu.h"
#include "platform/gpu/testing.h"
#include "sandrel/gpu/testing.h"

namespace rawload {
namespace {

// A smooth wave between 0.1 and 0.5 plus noise whose variance grows with the level: at 0.3 it is
// 0.001, a deviation of about 0.032. The fixed seed repeats the mosaic.
std::vector<float> noisy_mosaic(std::uint64_t w, std::uint64_t h) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> m(w * h);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      const float l = 0.3f + 0.2f * std::sin(float(x) * 0.02f) * std::cos(float(y) * 0.017f);
      m[y * w + x] = l + std::sqrt(0.002f * l + 0.0004f) * normal(rng);
    }
  return m;
}

// False as well when no adapter is found, so the test that relies on it is skipped then.
bool software_adapter() {
  auto a = platform_gpu::Instance::create().request_adapter(
      {platform_gpu::PowerPreference::HighPerformance, false});
  return a && a->info().device_type == platform_gpu::DeviceType::Cpu;
}

TEST(GpuDenoise, SoftwareAdapterLeavesTheMosaicToTheProcessor) {
  if (!software_adapter()) GTEST_SKIP();
  auto m = noisy_mosaic(256, 256);
  auto cpu = m;
  auto report = denoise_cfa(m, 256, 256, 0, 0, 1.0f, true, sandrel_gpu_filter);
  ASSERT_TRUE(report && report->filtered);
  EXPECT_FALSE(report->on_gpu);
  EXPECT_EQ(report->note, "sem placa de vídeo que rode o filtro");
  ASSERT_TRUE(denoise_cfa(cpu, 256, 256, 0, 0, 1.0f, false));
  // Exact equality holds because both runs end up filtering on the processor; refusing the card
  // must leave no trace in the mosaic.
  EXPECT_EQ(m, cpu);
}

TEST(GpuDenoise, HookedCardFiltersTheTilesLikeTheProcessor) {
  if (!platform_gpu::testing::wgsl_available()) GTEST_SKIP();
  // Set before denoise_cfa runs, so that the card is accepted for this call.
  sandrel_gpu::testing::set_denoiser_hook({true, std::nullopt});
  auto m = noisy_mosaic(256, 256);
  auto cpu = m;
  auto report = denoise_cfa(m, 256, 256, 0, 0, 1.0f, true, sandrel_gpu_filter);
  ASSERT_TRUE(report && report->filtered);
  // The card may still be turned down, and then there is nothing to compare; the note gives the
  // reason.
  if (!report->on_gpu) GTEST_SKIP() << report->note.value_or("");
  ASSERT_TRUE(denoise_cfa(cpu, 256, 256, 0, 0, 1.0f, false));
  double worst = 0;
  for (std::size_t i = 0; i < m.size(); ++i) worst = std::max(worst, double(std::abs(m[i] - cpu[i])));
  // Card and processor may round differently, so a small gap is allowed, far below the noise of
  // about 0.03.
  EXPECT_LT(worst, 1e-3);
}

}  // namespace
}  // namespace rawload
