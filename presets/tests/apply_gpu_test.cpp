// An imported preset developed on the GPU render when asked for, matching the CPU develop.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "presets/lib.h"
#include "presets/tests/nodes.h"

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

TEST(PresetDevelopOnGpu, BothRoadsDrawTheCorrectionsThePhotosShapeKeeps) {
  // On a portrait photo the render leaves out the last of as many of these corrections as the
  // import keeps counted on a 3:2 photo: both roads draw the preset as the ones they keep, and a
  // landscape photo draws them all. Masks of gradients alone are drawn on the GPU band by band.
  const auto preset = [](int count) {
    auto r = parse_crs_preset(testing::packet(R"(crs:Exposure2012="0.1")", testing::diagonal_gradients(count)));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? std::move(*r) : ImportedPreset{};
  };
  const int count = static_cast<int>(preset(32).preset.settings["masks"].size());
  ASSERT_LT(count, 32);
  const ImportedPreset all = preset(count);
  const auto left_out = static_cast<int>(all.left_out_at(2.0 / 3.0).size());
  ASSERT_GT(left_out, 0);
  ASSERT_LT(left_out, count);
  const ImportedPreset kept = preset(count - left_out);
  const auto develop = [](const ImportedPreset& p, std::uint32_t w, std::uint32_t h, bool gpu,
                          std::optional<double> own = std::nullopt) {
    std::vector<std::uint8_t> photo(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* px = photo.data() + (std::size_t(y) * w + x) * 4;
        px[0] = std::uint8_t(40 + 2 * x), px[1] = std::uint8_t(30 + 2 * y), px[2] = std::uint8_t(120 + x / 2), px[3] = 255;
      }
    PresetRenderOptions options;
    options.gpu = gpu;
    options.own_aspect = own;
    auto out = apply_preset_to_rgba(photo, w, h, p, options);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    if (!out) return std::vector<std::uint8_t>{};
    EXPECT_EQ(out->on_gpu, gpu) << out->gpu_reason.value_or("");
    return std::move(out->rgba);
  };
  for (const bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "GPU" : "CPU");
    EXPECT_EQ(develop(all, 64, 96, gpu), develop(kept, 64, 96, gpu));
    EXPECT_NE(develop(all, 96, 64, gpu), develop(kept, 96, 64, gpu));
  }
  // At the bound's edge on a 3:2 photo (bands just short of the height at which the import
  // leaves out the second), a rounded copy whose shape alone would leave it out draws it on both
  // roads when told the photo's own shape.
  long long lo = 1, hi = 600000;
  const auto kept_at = [](long long band) {
    const auto p = parse_crs_preset(testing::filters_and_bands(band));
    return p ? p->preset.settings["masks"].size() : 0u;
  };
  const std::size_t every = testing::kFilters + 2;
  ASSERT_EQ(kept_at(lo), every);
  ASSERT_LT(kept_at(hi), every);
  while (hi - lo > 1) (kept_at((lo + hi) / 2) == every ? lo : hi) = (lo + hi) / 2;
  const ImportedPreset edge = *parse_crs_preset(testing::filters_and_bands(lo));
  const ImportedPreset one_band = *parse_crs_preset(testing::filters_and_bands(lo, false));
  std::uint32_t w = 0, h = 0;
  for (std::uint32_t side = 95; side >= 60 && w == 0; --side) {
    const auto other = static_cast<std::uint32_t>(std::lround(side / 1.5));
    if (!edge.left_out_at(static_cast<double>(side) / other).empty()) w = side, h = other;
  }
  ASSERT_NE(w, 0u) << "no copy of a 96x64 photo whose shape leaves the band out";
  for (const bool gpu : {false, true}) {
    SCOPED_TRACE(::testing::Message() << (gpu ? "GPU " : "CPU ") << w << "x" << h);
    EXPECT_NE(develop(edge, w, h, gpu, 1.5), develop(one_band, w, h, gpu, 1.5));
    EXPECT_EQ(develop(edge, w, h, gpu), develop(one_band, w, h, gpu));
  }
  for (const auto& [w, h] : {std::pair{64u, 96u}, std::pair{96u, 64u}}) {
    const auto cpu = develop(all, w, h, false), gpu = develop(all, w, h, true);
    ASSERT_EQ(cpu.size(), gpu.size());
    int worst = 0;
    for (std::size_t i = 0; i < cpu.size(); ++i) worst = std::max(worst, std::abs(int(gpu[i]) - int(cpu[i])));
    EXPECT_LE(worst, 3) << w << "x" << h;
  }
}

}  // namespace
}  // namespace presets::lib
