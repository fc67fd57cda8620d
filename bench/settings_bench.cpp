// The settings record's whole-record operations: a patch merged onto the default record, and a
// preset blended with its masks appended onto a record that already holds as many.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "sandrel/develop/preset.h"
#include "sandrel/develop/settings.h"

namespace {

using nlohmann::json;
using sandrel_develop::DevelopSettings;

// Forty keys over eleven sections, some outside their slider ranges so the re-clamp works.
json forty_key_patch() {
  return json::parse(R"({
    "light": {"exposure": 7.0, "contrast": 20.0, "highlights": -30.0, "shadows": 25.0, "whites": 5.0, "blacks": -8.0},
    "curve": {"highlights": 10.0, "lights": -10.0, "darks": 5.0, "shadows": -5.0, "split_shadows": 30.0,
              "split_mid": 55.0, "split_highlights": 70.0, "refine_saturation": 90.0},
    "color": {"vibrance": 150.0, "saturation": -10.0},
    "mixer": {"red": {"hue": 5.0, "sat": -5.0, "lum": 10.0}, "blue": {"hue": 7.0, "sat": 3.0, "lum": -2.0}},
    "effects": {"texture": 10.0, "clarity": 20.0, "dehaze": 5.0},
    "vignette": {"amount": -20.0, "midpoint": 40.0, "feather": 60.0},
    "grain": {"amount": 20.0, "size": 30.0, "roughness": 40.0},
    "detail": {"sharpen_amount": 40.0, "sharpen_radius": 1.2, "nr_luminance": 20.0, "nr_color": 25.0},
    "wb": {"temp": 5200.0, "tint": 12.0},
    "grading": {"blending": 60.0, "balance": -10.0},
    "calibration": {"red_hue": 1.0}
  })");
}

json masks_named(const std::string& prefix, int count) {
  json masks = json::array();
  for (int i = 0; i < count; ++i) {
    masks.push_back({{"id", i + 1},
                     {"name", prefix + std::to_string(i)},
                     {"components", json::array({{{"shape", {{"kind", "subject"}}}}})},
                     {"adjust", {{"exposure", 0.5}, {"amount", 80.0}}}});
  }
  return masks;
}

void BM_MergedWith40KeyPatch(benchmark::State& state) {
  const DevelopSettings base;
  const json patch = forty_key_patch();
  for (auto _ : state) {
    auto merged = DevelopSettings::merged_with(base, patch);
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_MergedWith40KeyPatch);

// n masks in the record and n distinctly named masks in the preset: the append indexes names and
// ids, so ten times the masks costs about ten times as much.
void BM_BlendPresetAppendingMasks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto base = DevelopSettings::merged_with(DevelopSettings{}, json{{"masks", masks_named("Base ", n)}});
  const json preset = {{"light", {{"exposure", 0.5}}}, {"masks", masks_named("Preset ", n)}};
  for (auto _ : state) {
    DevelopSettings blended = DevelopSettings::blend_preset(preset, *base, *base, 0.8);
    benchmark::DoNotOptimize(blended);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_BlendPresetAppendingMasks)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);

}  // namespace
