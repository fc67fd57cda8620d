// The preset import's cost: one whole import of a preset of 150 Camera Raw properties, against
// the unit its report is built from (one patch building, two merges onto the defaults and two
// settings comparisons, repeated once per probed property plus once for the import itself).
// The import should stay within 1.5 times that unit times (probes + 1). The colour conversion of
// the develop is measured beside a plain copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "presets/crs.h"
#include "presets/lib.h"
#include "sandrel/develop/settings.h"
#include "tovira/metadata/xmp_packet.h"

namespace {

using presets::crs::Json;
using sandrel_develop::DevelopSettings;

// 150 properties that the mapping reads: light, presence, colour, the mixer, grading, detail,
// vignette, grain, optics, calibration and transform, with a few numbers written as fractions.
std::string preset_150() {
  static const char* const kNames[] = {
      "Exposure2012", "Contrast2012", "Highlights2012", "Shadows2012", "Whites2012", "Blacks2012", "Texture",
      "Clarity2012", "Dehaze", "Vibrance", "Saturation", "ParametricShadows", "ParametricDarks",
      "ParametricLights", "ParametricHighlights", "ParametricShadowSplit", "ParametricMidtoneSplit",
      "ParametricHighlightSplit", "SplitToningShadowHue", "SplitToningShadowSaturation", "ColorGradeShadowLum",
      "SplitToningHighlightHue", "SplitToningHighlightSaturation", "ColorGradeHighlightLum",
      "ColorGradeMidtoneHue", "ColorGradeMidtoneSat", "ColorGradeMidtoneLum", "ColorGradeGlobalHue",
      "ColorGradeGlobalSat", "ColorGradeGlobalLum", "ColorGradeBlending", "SplitToningBalance", "Sharpness",
      "SharpenRadius", "SharpenDetail", "SharpenEdgeMasking", "LuminanceSmoothing",
      "LuminanceNoiseReductionDetail", "LuminanceNoiseReductionContrast", "ColorNoiseReduction",
      "ColorNoiseReductionDetail", "ColorNoiseReductionSmoothness", "PostCropVignetteAmount",
      "PostCropVignetteMidpoint", "PostCropVignetteRoundness", "PostCropVignetteFeather",
      "PostCropVignetteHighlightContrast", "GrainAmount", "GrainSize", "GrainFrequency",
      "LensManualDistortionAmount", "VignetteAmount", "VignetteMidpoint", "DefringePurpleAmount",
      "DefringePurpleHueLo", "DefringePurpleHueHi", "DefringeGreenAmount", "DefringeGreenHueLo",
      "DefringeGreenHueHi", "ShadowTint", "RedHue", "RedSaturation", "GreenHue", "GreenSaturation", "BlueHue",
      "BlueSaturation", "PerspectiveVertical", "PerspectiveHorizontal", "PerspectiveRotate", "PerspectiveScale",
      "PerspectiveAspect", "PerspectiveX", "PerspectiveY", "CurveRefineSaturation"};
  std::string attrs;
  int count = 0;
  for (const char* name : kNames) {
    attrs += "crs:" + std::string(name) + "=\"" + std::to_string(count % 7 + 1) + "\" ";
    ++count;
  }
  static const char* const kColours[] = {"Red", "Orange", "Yellow", "Green", "Aqua", "Blue", "Purple", "Magenta"};
  for (const char* kind : {"HueAdjustment", "SaturationAdjustment", "LuminanceAdjustment", "GrayMixer"}) {
    for (const char* colour : kColours) {
      attrs += "crs:" + std::string(kind) + colour + "=\"" + std::to_string(count % 9 - 4) + "/2\" ";
      ++count;
    }
  }
  // Properties nothing maps, reported as left out, fill the count to 150.
  while (count < 150) {
    attrs += "crs:Unmapped" + std::to_string(count) + "=\"1\" ";
    ++count;
  }
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" " +
         attrs + "/></rdf:RDF></x:xmpmeta>";
}

void BM_ParseCrsPreset150(benchmark::State& state) {
  const std::string text = preset_150();
  for (auto _ : state) {
    auto imported = presets::lib::parse_crs_preset(text);
    benchmark::DoNotOptimize(imported);
  }
  // The properties the report probes: every top-level name the patch building read.
  const auto packet = tovira_metadata::parse_xmp_packet(text);
  const auto read = presets::crs::build_settings_patch(packet->properties, packet->tree).read_keys;
  std::size_t probes = 0;
  for (const auto& entry : packet->properties) probes += read.contains(entry.first) ? 1 : 0;
  state.counters["probes"] = static_cast<double>(probes);
}
BENCHMARK(BM_ParseCrsPreset150)->Unit(benchmark::kMillisecond);

// One probe's work: the patch built again, two merges onto the defaults and two comparisons.
void BM_PatchBuildTwoMergesTwoComparisons(benchmark::State& state) {
  const std::string text = preset_150();
  const auto packet = tovira_metadata::parse_xmp_packet(text);
  const DevelopSettings reference = DevelopSettings::defaults();
  for (auto _ : state) {
    Json patch = presets::crs::build_settings_patch(packet->properties, packet->tree).patch;
    const auto full = DevelopSettings::merged_with(DevelopSettings::defaults(), patch);
    const auto applied = DevelopSettings::merged_with(DevelopSettings::defaults(), presets::crs::clean_patch(patch));
    const bool a = full && *full == reference;
    const bool b = applied && *applied == reference;
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_PatchBuildTwoMergesTwoComparisons)->Unit(benchmark::kMicrosecond);

// The develop's colour conversion of a 24 MP photo into linear Rec.2020 floats, against a plain
// copy of a float image of that size on the same pool: the conversion should stay within twice
// the copy.
constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;

void BM_Rgba8ToWorking24MP(benchmark::State& state) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 37 + i / 4096);
  for (auto _ : state) {
    auto image = presets::lib::rgba8_to_working(pixels, kWidth, kHeight);
    benchmark::DoNotOptimize(image->data.data());
  }
}
BENCHMARK(BM_Rgba8ToWorking24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyFloatImage24MP(benchmark::State& state) {
  const std::vector<float> source(static_cast<std::size_t>(kWidth) * kHeight * 3, 0.5f);
  for (auto _ : state) {
    std::vector<float> copy(source.size());
    base::parallel::for_range(kHeight, [&](std::size_t y0, std::size_t y1) {
      const std::size_t row = static_cast<std::size_t>(kWidth) * 3;
      std::memcpy(copy.data() + y0 * row, source.data() + y0 * row, (y1 - y0) * row * sizeof(float));
    });
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_MemcpyFloatImage24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
