// The CPU slider passes of client presets on a 24-megapixel photo. Every pass cuts its work into
// independent chunks, so its pool rate should reach 0.6 x threads x its one-thread rate (each
// pass runs on the pool and in a one-thread arena, same run). The white-balance pass is three
// byte lookups per pixel: it should stay within twice a parallel memcpy of the same buffer on the
// same number of threads, and so should the HDR table of the finish. The sharpening and the blend of
// a local light region run rows on the pool as well. The segmentation's network input reads a few samples per cell, so
// building it for the whole 6000 x 4000 photo should cost at most 1.5 times a 1000 x 700 box.
// The whole faithful render at a long side of 1,500 reports its time and its peak memory beside
// the batch's estimate for the photo.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include <tbb/task_arena.h>

#include "base/parallel.h"
#include "bench/test_photo.h"
#include "engine/clar_lr.h"
#include "engine/luz_lr.h"
#include "engine/partes.h"
#include "engine/preset_norvel.h"
#include "engine/xmp/xmp.h"
#include "peak_rss.h"
#include "engine/vig_lr.h"
#include "engine/wb_lr.h"

namespace {

using namespace engine;

constexpr std::uint32_t kW = 6000;
constexpr std::uint32_t kH = 4000;

// A smooth gradient with some texture, so every table region is visited.
const std::vector<std::uint8_t>& photo() {
  static const std::vector<std::uint8_t> px = bench::gradient_rgba(kW, kH);
  return px;
}

// A clarity grid with a seam along the diagonal: lift above the base, lower below it.
const clar_lr::ClarityGrid& seam_grid() {
  static const clar_lr::ClarityGrid g = [] {
    clar_lr::ClarityGrid out{50, {}};
    for (int r = 0; r < 24; ++r)
      for (int c = 0; c < 24; ++c) out.deltas[r * 24 + c] = 0.2f * static_cast<float>(r - c) / 23.0f;
    return out;
  }();
  return g;
}

template <class Pass>
void run(benchmark::State& state, Pass pass) {
  std::vector<std::uint8_t> px = photo();
  for (auto _ : state) {
    pass(px);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(px.size()));
  state.counters["threads"] = static_cast<double>(base::parallel::concurrency());
}

template <class Pass>
void one_thread(benchmark::State& state, Pass pass) {
  tbb::task_arena one(1);
  one.execute([&] { run(state, pass); });
}

void wb(std::vector<std::uint8_t>& px) { wb_lr::apply(px, 30.0f, 0.0f); }
void light(std::vector<std::uint8_t>& px) { luz_lr::apply(px, {.exposure = 0.5f, .whites = -40.0f, .blacks = -60.0f}); }
void vignette(std::vector<std::uint8_t>& px) { vig_lr::apply(px, kW, kH, -40.0f); }
void clarity(std::vector<std::uint8_t>& px) { clar_lr::apply_with(std::span(&seam_grid(), 1), px, kW, kH, 40.0f); }

void hdr(std::vector<std::uint8_t>& px) { preset_norvel::apply_hdr(px); }
void sharpen(std::vector<std::uint8_t>& px) { preset_norvel::sharpen_at(px, kW, kH, 0.3); }
void blend(std::vector<std::uint8_t>& px) {
  static const std::vector<std::uint8_t> copy(photo().rbegin(), photo().rend());
  static const std::vector<float> plane = [] {
    std::vector<float> p(static_cast<std::size_t>(kW) * kH);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<float>(i % kW) / kW;
    return p;
  }();
  preset_norvel::blend_region(px, copy, photo(), plane, kW);
}

void copy_pool(benchmark::State& state) {
  const auto& src = photo();
  std::vector<std::uint8_t> dst(src.size());
  constexpr std::size_t chunk = 65536;
  for (auto _ : state) {
    base::parallel::for_range((src.size() + chunk - 1) / chunk, [&](std::size_t a, std::size_t b) {
      const std::size_t begin = a * chunk, end = std::min(src.size(), b * chunk);
      std::memcpy(dst.data() + begin, src.data() + begin, end - begin);
    });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(src.size()));
}

void BM_WbPool(benchmark::State& s) { run(s, wb); }
void BM_WbOneThread(benchmark::State& s) { one_thread(s, wb); }
void BM_MemcpyPool(benchmark::State& s) { copy_pool(s); }
void BM_LightWhitesBlacksPool(benchmark::State& s) { run(s, light); }
void BM_LightWhitesBlacksOneThread(benchmark::State& s) { one_thread(s, light); }
void BM_VignettePool(benchmark::State& s) { run(s, vignette); }
void BM_VignetteOneThread(benchmark::State& s) { one_thread(s, vignette); }
void BM_ClaritySeamPool(benchmark::State& s) { run(s, clarity); }
void BM_ClaritySeamOneThread(benchmark::State& s) { one_thread(s, clarity); }

void crop(benchmark::State& state, partes::Box box) {
  const auto& px = photo();
  for (auto _ : state) benchmark::DoNotOptimize(partes::crop_input(px, kW, box));
}
constexpr partes::Box kWholePhoto{0, 0, kW, kH}, kBox1000x700{2000, 1500, 3000, 2200};
void BM_CropInputWholePhoto(benchmark::State& s) { crop(s, kWholePhoto); }
void BM_CropInputBox1000x700(benchmark::State& s) { crop(s, kBox1000x700); }
void BM_CropInputWholePhotoOneThread(benchmark::State& s) {
  tbb::task_arena(1).execute([&] { crop(s, kWholePhoto); });
}
void BM_CropInputBox1000x700OneThread(benchmark::State& s) {
  tbb::task_arena(1).execute([&] { crop(s, kBox1000x700); });
}

// What no network input of the whole photo can beat: one pooled read of every byte of the rows
// its cells sample. A cell is 23 or 24 pixels wide, sampled every fifth or sixth pixel, so no
// cache line of such a row goes unread; the box's rows stay in cache between rounds, the photo's
// do not.
void BM_ReadSampledRowsWholePhotoPool(benchmark::State& state) {
  const auto& px = photo();
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < partes::kGrid; ++r) {
    const std::uint32_t first = kH * r / partes::kGrid;
    const std::uint32_t end = std::min(kH, std::max(first + 1, kH * (r + 1) / partes::kGrid));
    const std::uint32_t step = std::max<std::uint32_t>(1, (end - first) / 4);
    for (std::uint32_t y = first; y < end; y += step) rows.push_back(y);
  }
  std::vector<std::uint64_t> sums(rows.size());
  for (auto _ : state) {
    base::parallel::for_range(rows.size(), [&](std::size_t a, std::size_t b) {
      for (std::size_t i = a; i < b; ++i) {
        const std::uint8_t* line = px.data() + static_cast<std::size_t>(rows[i]) * kW * 4;
        std::uint64_t sum = 0;
        for (std::size_t j = 0; j < static_cast<std::size_t>(kW) * 4; j += 8) {
          std::uint64_t v;
          std::memcpy(&v, line + j, 8);
          sum += v;
        }
        sums[i] = sum;
      }
    });
    benchmark::DoNotOptimize(sums.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(rows.size()) * kW * 4);
}

// Pooled, so timed by the wall clock.
BENCHMARK(BM_CropInputWholePhoto)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CropInputBox1000x700)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CropInputWholePhotoOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CropInputBox1000x700OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadSampledRowsWholePhotoPool)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_HdrPool(benchmark::State& s) { run(s, hdr); }
void BM_HdrOneThread(benchmark::State& s) { one_thread(s, hdr); }
void BM_SharpenPool(benchmark::State& s) { run(s, sharpen); }
void BM_SharpenOneThread(benchmark::State& s) { one_thread(s, sharpen); }
void BM_BlendPool(benchmark::State& s) { run(s, blend); }
void BM_BlendOneThread(benchmark::State& s) { one_thread(s, blend); }

BENCHMARK(BM_HdrPool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HdrOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SharpenPool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SharpenOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlendPool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlendOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WbPool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WbOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyPool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LightWhitesBlacksPool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LightWhitesBlacksOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VignettePool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VignetteOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClaritySeamPool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClaritySeamOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The whole faithful render of a 24 MP photo at a long side of 1,500 with two linear gradients
// (light to the CPU pass, local light regions, the develop on the CPU, the finish). Each round
// reports the peak resident growth against the batch's memory estimate for the same photo
// (14 x pixels for the decoded JPEG, 180 x output pixels and 32 x photo pixels for the render).
void BM_FaithfulRender24MPTwoGradients(benchmark::State& state) {
  const std::string xmp =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
      "crs:Exposure2012=\"+0.40\" crs:Contrast2012=\"+20\" crs:Blacks2012=\"-30\">"
      "<crs:MaskGroupBasedCorrections><rdf:Seq>"
      "<rdf:li><rdf:Description crs:What=\"Correction\" crs:CorrectionActive=\"true\" crs:LocalExposure2012=\"+0.50\">"
      "<crs:CorrectionMasks><rdf:Seq><rdf:li crs:What=\"Mask/Gradient\" crs:ZeroX=\"0.5\" crs:ZeroY=\"0.6\" "
      "crs:FullX=\"0.5\" crs:FullY=\"0.1\"/></rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li>"
      "<rdf:li><rdf:Description crs:What=\"Correction\" crs:CorrectionActive=\"true\" crs:LocalExposure2012=\"-0.30\">"
      "<crs:CorrectionMasks><rdf:Seq><rdf:li crs:What=\"Mask/Gradient\" crs:ZeroX=\"0.2\" crs:ZeroY=\"0.5\" "
      "crs:FullX=\"0.9\" crs:FullY=\"0.5\"/></rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li>"
      "</rdf:Seq></crs:MaskGroupBasedCorrections></rdf:Description></rdf:RDF></x:xmpmeta>";
  const Recipe recipe = xmp::parse_recipe(xmp);
  preset_norvel::faithful_switch().store(true);
  const auto& px = photo();
  std::uint64_t peak_kib = 0;
  for (auto _ : state) {
    peak_kib = std::max(peak_kib, bench_rss::peak_growth_kib([&] {
      auto out = preset_norvel::render_client_preset(px, kW, kH, 1, recipe, 1500);
      if (!std::holds_alternative<preset_norvel::ClientImage>(out)) state.SkipWithError("not rendered");
      benchmark::DoNotOptimize(out);
    }));
  }
  const double pixels = double(kW) * kH, out_pixels = 1500.0 * 1000.0;
  state.counters["peak_MiB"] = double(peak_kib) / 1024.0;
  state.counters["estimate_MiB"] = (14.0 * pixels + 180.0 * out_pixels + 32.0 * pixels) / 1048576.0;
}
BENCHMARK(BM_FaithfulRender24MPTwoGradients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
