// The faithful road's light pass and whole render of local-correction presets on a 24 MP photo
// (6000 x 4000, Garden.jpg of mate-backgrounds scaled up and encoded at quality 92), on 8 threads.
// `BM_LightPass` times the light pass alone (the global light and every local light region,
// before the develop); `BM_Render` the whole faithful render at full size and at a long side of
// 1,500, as a ratio to the same photo under the global settings alone (`ratio`, `cpu_ratio`).
// Labels end with the picture's hash, so a change that must not move the picture shows it.
//
//   dravik_light_bench --write DIR   writes DIR/photo/garden24.jpg, DIR/portrait/garden24_r6.jpg
//                                    (the same pixels, EXIF orientation 6) and DIR/presets/*.xmp
//                                    for the export worker, then exits.
//   dravik_light_bench --kept FILE...  prints, for each preset file, its masks and how many of them
//                                    a 3:2 photo draws within the masks' bound, then exits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "bench/garden24.h"
#include "bench/local_presets.h"
#include "bench/render_ratio.h"
#include "engine/luz_lr.h"
#include "engine/preset_norvel.h"
#include "engine/xmp/xmp.h"
#include "presets/lib.h"
#include "sandrel/pipeline/masks/cost.h"

namespace {

using bench::garden24::decode;
using bench::garden24::encode;
using bench::garden24::garden_24mp;
using bench::garden24::kH;
using bench::garden24::kW;
using bench::garden24::Rgb;

const std::vector<std::uint8_t>& photo_jpeg() {
  static const std::vector<std::uint8_t> bytes = encode(garden_24mp(), 92, 1);
  return bytes;
}

// The JPEG's pixels as RGBA.
const std::vector<std::uint8_t>& photo() {
  static const std::vector<std::uint8_t> px = [] {
    const auto rgb = decode(photo_jpeg());
    std::vector<std::uint8_t> out;
    if (!rgb || rgb->w != kW || rgb->h != kH) return out;
    out.resize(std::size_t{kW} * kH * 4);
    for (std::size_t i = 0; i < std::size_t{kW} * kH; ++i) {
      std::memcpy(out.data() + i * 4, rgb->px.data() + i * 3, 3);
      out[i * 4 + 3] = 255;
    }
    return out;
  }();
  return px;
}

// The same size of noise: every pixel's colour drawn anew, so that neighbours share none.
const std::vector<std::uint8_t>& noise() {
  static const std::vector<std::uint8_t> px = [] {
    std::vector<std::uint8_t> out(std::size_t{kW} * kH * 4);
    std::uint64_t s = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < out.size(); ++i) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      out[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(s >> 56);
    }
    return out;
  }();
  return px;
}

using bench::render_ratio::picture_hash;

const bench::local_presets::Case& case_at(std::int64_t i) {
  return bench::local_presets::cases()[static_cast<std::size_t>(i)];
}

// The light pass over the photo `px`: the regions of the preset's masks whose light the tables
// cover over the global light `light` (when `due`), or that light alone without regions; the
// number of regions.
std::size_t light_pass(std::vector<std::uint8_t>& px, const presets::lib::ImportedPreset& preset,
                       const engine::luz_lr::LightSliders& light, bool due) {
  namespace pn = engine::preset_norvel;
  const auto app = preset.apply_masks(kW, kH, std::nullopt, std::nullopt, false, pn::takes_local_light);
  if (app && !app->regions.empty()) {
    pn::apply_light_regions(px, kW, kH, *app, light, due);
    return app->regions.size();
  }
  if (due) engine::luz_lr::apply(px, light);
  return 0;
}

// The light pass as the faithful road runs it: the global light sliders its tables cover, and
// the regions of the masks whose light they cover.
void BM_LightPass(benchmark::State& state) {
  namespace pn = engine::preset_norvel;
  const auto& c = case_at(state.range(0));
  const engine::Recipe recipe = engine::xmp::parse_recipe(c.xmp());
  const auto imported = pn::imported_preset(recipe);
  if (!imported || photo().empty()) {
    state.SkipWithError("no preset or photo");
    return;
  }
  const auto values = (*imported)->light_values();
  engine::luz_lr::LightSliders light;
  float* slots[6] = {&light.exposure, &light.contrast, &light.highlights, &light.shadows, &light.whites, &light.blacks};
  bool due = false;
  for (std::size_t i = 0; i < 6; ++i)
    if (pn::takes_global_light(i, values[i])) {
      *slots[i] = values[i];
      due = true;
    }
  tbb::task_arena eight(8);
  std::uint64_t hash = 0;
  std::size_t regions = 0;
  double cpu = 0.0;
  for (auto _ : state) {
    std::vector<std::uint8_t> px = photo();
    const auto cpu0 = std::clock();
    const auto wall0 = std::chrono::steady_clock::now();
    eight.execute([&] { regions = light_pass(px, **imported, light, due); });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count());
    cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    hash = picture_hash(px);
  }
  state.counters["regions"] = static_cast<double>(regions);
  state.counters["cpu_s"] = cpu;
  state.SetLabel(fmt::format("{}, pixels {:016x}", c.name, hash));
}

// What one light region costs per frame it weighs: `n` regions each weighing 1 over the whole
// frame (arg 1: 0 exposure alone, a per-channel table; 1 exposure and whites, the per-pixel gain;
// 2 the nine sliders; 3 exposure alone over a frame-sized box whose middle weighs 0), against
// the same light pass without regions (arg 3: 1 on noise, where no two neighbours share a colour,
// the worst photo for the gain); and one whole-frame gradient
// evaluation (a feathered radial whose weight is above 0 and not constant at every pixel), its
// rows folded and nothing done with them, as the unit (`BM_GradientFrame`).
void BM_RegionCost(benchmark::State& state) {
  namespace pn = engine::preset_norvel;
  static constexpr std::string_view kSliders[] = {R"(crs:LocalExposure2012="0.10")",
                                                  R"(crs:LocalExposure2012="0.10" crs:LocalWhites2012="-0.20")",
                                                  bench::local_presets::kNineSliders};
  const auto n = static_cast<std::size_t>(state.range(1));
  const std::string xmp = state.range(0) == 3 ? bench::local_presets::hollow_regions(n, kSliders[0])
                                              : bench::local_presets::whole_frame_regions(n, kSliders[state.range(0)]);
  const auto imported = pn::imported_preset(engine::xmp::parse_recipe(xmp));
  if (!imported || photo().empty()) {
    state.SkipWithError("no preset or photo");
    return;
  }
  // The globals' exposure and contrast, which the tables cover.
  const engine::luz_lr::LightSliders light{.exposure = 0.7f, .contrast = 20.0f};
  tbb::task_arena eight(8);
  std::size_t regions = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> px = state.range(2) != 0 ? noise() : photo();
    const auto wall0 = std::chrono::steady_clock::now();
    eight.execute([&] { regions = light_pass(px, **imported, light, true); });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count());
  }
  state.counters["regions"] = static_cast<double>(regions);
}
BENCHMARK(BM_RegionCost)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 8}, {0}})
    ->ArgsProduct({{1}, {0, 8}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

void BM_GradientFrame(benchmark::State& state) {
  namespace pn = engine::preset_norvel;
  const auto imported =
      pn::imported_preset(engine::xmp::parse_recipe(bench::local_presets::one_feathered_whole_frame_radial()));
  if (!imported) {
    state.SkipWithError("no preset");
    return;
  }
  const auto app = (*imported)->apply_masks(kW, kH, std::nullopt, std::nullopt, false);
  if (!app || app->regions.size() != 1) {
    state.SkipWithError("no region");
    return;
  }
  tbb::task_arena eight(8);
  std::atomic<std::size_t> rows{0};
  for (auto _ : state) {
    const auto wall0 = std::chrono::steady_clock::now();
    eight.execute([&] {
      app->each_row(0, [&](std::size_t, std::size_t, std::span<const float> w) {
        if (!w.empty()) rows.fetch_add(1, std::memory_order_relaxed);
      });
    });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count());
  }
  state.counters["rows"] = static_cast<double>(rows.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GradientFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_Render(benchmark::State& state) {
  const auto& c = case_at(state.range(0));
  const auto long_side = static_cast<std::uint32_t>(state.range(1));
  const engine::Recipe plain = engine::xmp::parse_recipe(bench::local_presets::globals_alone());
  const engine::Recipe recipe = engine::xmp::parse_recipe(c.xmp());
  if (photo().empty()) state.SkipWithError("no photo");  // made before the floor is timed
  bench::render_ratio::time_as_ratio(state, photo(), kW, kH, plain, recipe, long_side, c.name);
}

void all_cases(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < bench::local_presets::cases().size(); ++i) b->Args({static_cast<std::int64_t>(i)});
}
void all_cases_and_sizes(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < bench::local_presets::cases().size(); ++i)
    for (const std::int64_t side : {0, 1500}) b->Args({static_cast<std::int64_t>(i), side});
}

BENCHMARK(BM_LightPass)->Apply(all_cases)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Render)->Apply(all_cases_and_sizes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

bool write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

int write_inputs(const std::filesystem::path& dir) {
  const Rgb img = garden_24mp();
  if (img.px.empty()) return 1;
  bool ok = write_file(dir / "photo" / "garden24.jpg", encode(img, 92, 1)) &&
            write_file(dir / "portrait" / "garden24_r6.jpg", encode(img, 92, 6));
  for (const auto& c : bench::local_presets::cases()) {
    const std::string text = c.xmp();
    ok = ok && write_file(dir / "presets" / (std::string(c.name) + ".xmp"),
                          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  return ok ? 0 : 1;
}

int print_kept(std::span<char*> files) {
  for (const char* f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto imported = engine::preset_norvel::imported_preset(engine::xmp::parse_recipe(text));
    if (!imported) {
      std::printf("%s: not imported\n", f);
      continue;
    }
    const auto all = (*imported)->reshaped_for_aspect(1.0f, 1.5).masks;
    const auto drawn = (*imported)->settings_for_aspect(1.0f, 1.5).masks;
    const auto count = [](const auto& masks) {
      return std::count_if(masks.begin(), masks.end(), [](const auto& m) { return m.visible && !m.components.empty(); });
    };
    std::printf("%s: %td of %td masks drawn; work at 3:2", f, count(drawn), count(all));
    for (const auto& m : all) std::printf(" %.2f", sandrel_pipeline::masks::mask_cost(m, 1.5, (*imported)->counted_light()).work);
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) return write_inputs(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--kept") == 0) return print_kept(std::span(argv + 2, argv + argc));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
