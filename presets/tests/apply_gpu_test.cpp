// An imported preset developed on the GPU render when asked for, matching the CPU develop.
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "presets/lib.h"

namespace presets::lib {
namespace {

TEST(PresetDevelopOnGpu, TheGpuRendersWhatTheCpuRenders) {
  ImportedPreset preset;
  preset.name = "P";
  preset.preset = SettingsPreset{"dravik.preset", "P", "",
                                 Json::parse(R"({"light":{"exposure":0.7,"contrast":25.0},"color":{"saturation":20.0}})"),
                                 {false, false}};
  const std::uint32_t w = 96, h = 64;
  std::vector<std::uint8_t> photo(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = photo.data() + (std::size_t(y) * w + x) * 4;
      p[0] = std::uint8_t(40 + 2 * x), p[1] = std::uint8_t(30 + 3 * y), p[2] = std::uint8_t(120 + x / 2), p[3] = 255;
    }
  PresetRenderOptions options;
  options.gpu = true;
  const auto gpu = apply_preset_to_rgba(photo, w, h, preset, options);
  ASSERT_TRUE(gpu) << gpu.error();
  ASSERT_TRUE(gpu->on_gpu) << gpu->gpu_reason.value_or("");
  EXPECT_FALSE(gpu->gpu_reason);
  options.gpu = false;
  const auto cpu = apply_preset_to_rgba(photo, w, h, preset, options);
  ASSERT_TRUE(cpu) << cpu.error();
  EXPECT_FALSE(cpu->on_gpu);
  ASSERT_EQ(gpu->width, cpu->width);
  ASSERT_EQ(gpu->height, cpu->height);
  ASSERT_EQ(gpu->rgba.size(), cpu->rgba.size());
  int worst = 0;
  for (std::size_t i = 0; i < cpu->rgba.size(); ++i) worst = std::max(worst, std::abs(int(gpu->rgba[i]) - int(cpu->rgba[i])));
  EXPECT_LE(worst, 3);
  // The preset changed the photo at all.
  EXPECT_NE(cpu->rgba, photo);
}

}  // namespace
}  // namespace presets::lib
