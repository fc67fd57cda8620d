// The raw loader's stages on a 24-megapixel photo (6000 x 4000):
// - the output bands with a fitted camera look: the banded form against the general form (the
//   banded form is meant to be at least twice as fast);
// - the binned decode by 2 against two plain passes over the same mosaic (meant to stay within
//   three times of them);
// - a portrait photo's plain finish and quarter turn: the finish as a pass of its own and then
//   the turn, against the turn that finishes each row as it writes it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/parallel.h"
#include "rawload/binned.h"
#include "rawload/camera_preview.h"
#include "rawload/finish.h"
#include "rawload/raster.h"

namespace {

constexpr std::size_t kWidth = 6000, kHeight = 4000;

sandrel_raster::Rgb32f camera_image() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  sandrel_raster::Rgb32f img{sandrel_raster::FloatBuffer(3 * kWidth * kHeight, 0.0f), kWidth, kHeight};
  for (float& v : img.data) v = d(rng);
  return img;
}

// A look table of 90 hues, 30 saturations and 1 value, as the look fit makes them.
sandrel_raw::HsvTable look_table() {
  sandrel_raw::HsvTable t;
  t.hue_divisions = 90;
  t.sat_divisions = 30;
  t.val_divisions = 1;
  for (std::size_t i = 0; i < 90 * 30; ++i)
    t.entries.push_back({float(int(i % 13) - 6), 0.9f + 0.01f * float(i % 20), 1.0f});
  return t;
}

template <bool kBanded>
void BM_OutputBandsWithLook(benchmark::State& state) {
  const sandrel_raster::Rgb32f source = camera_image();
  const sandrel_raw::HsvTable table = look_table();
  const auto look = *rawload::camera_preview::prophoto_to_rec2020(table);
  rawload::files::FinishInputs in;
  in.wb = {2.0f, 1.0f, 1.6f};
  in.matrix = {1.6f, -0.4f, -0.2f, -0.2f, 1.5f, -0.3f, 0.0f, -0.5f, 1.5f};
  in.exposure_gain = 1.2f;
  in.look = &look;
  sandrel_raster::Rgb32f img = source;
  for (auto _ : state) {
    state.PauseTiming();
    img.data = source.data;
    state.ResumeTiming();
    if constexpr (kBanded) {
      rawload::files::finish_rows_with_look(img, in);
    } else {
      rawload::files::finish_rows(img, in);
    }
    benchmark::DoNotOptimize(img.data.data());
  }
}
BENCHMARK(BM_OutputBandsWithLook<false>)->Name("finish_rows/24MP")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OutputBandsWithLook<true>)->Name("finish_rows_with_look/24MP")->Unit(benchmark::kMillisecond)->UseRealTime();

template <bool kTogether>
void BM_FinishAndTurn(benchmark::State& state) {
  const sandrel_raster::Rgb32f source = camera_image();
  rawload::files::FinishInputs in;
  in.wb = {2.0f, 1.0f, 1.6f};
  in.matrix = {1.6f, -0.4f, -0.2f, -0.2f, 1.5f, -0.3f, 0.0f, -0.5f, 1.5f};
  in.exposure_gain = 1.2f;
  sandrel_raster::Rgb32f img = source;
  for (auto _ : state) {
    state.PauseTiming();
    img.data = source.data;
    state.ResumeTiming();
    sandrel_raster::Rgb32f out;
    if constexpr (kTogether) {
      out = rawload::orient_then(img, rawload::Orientation::Rotate90, [&](float* row, std::size_t n) {
        rawload::files::finish_row(row, n, in, false);
      });
    } else {
      rawload::files::finish_rows(img, in);
      out = rawload::orient(std::move(img), rawload::Orientation::Rotate90);
    }
    benchmark::DoNotOptimize(out.data.data());
  }
}
BENCHMARK(BM_FinishAndTurn<false>)->Name("finish_then_turn/24MP")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_FinishAndTurn<true>)->Name("turn_finishing/24MP")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

std::vector<std::uint16_t> mosaic() {
  std::mt19937 rng(11);
  std::vector<std::uint16_t> m(kWidth * kHeight);
  for (auto& v : m) v = static_cast<std::uint16_t>(512 + rng() % 12000);
  return m;
}

void BM_DecodeBinned2(benchmark::State& state) {
  const std::vector<std::uint16_t> samples = mosaic();
  rawload::files::binned::BinnedInput in;
  in.samples = std::span<const std::uint16_t>(samples);
  in.stride = kWidth;
  in.active = {0, 0, kWidth, kHeight};
  in.crop = in.active;
  in.factor = 2;
  in.pattern = {0, 1, 1, 2};
  const std::vector<float> black{512.0f};
  in.black_cells = black;
  in.white_level = 16383.0f;
  in.wb = {2.0f, 1.0f, 1.6f};
  sandrel_raster::Rgb32f out{sandrel_raster::FloatBuffer(3 * (kWidth / 2) * (kHeight / 2), 0.0f), kWidth / 2,
                             kHeight / 2};
  std::vector<std::uint8_t> flags((kWidth / 2) * (kHeight / 2));
  for (auto _ : state) {
    rawload::files::binned::decode_binned(in, out, flags);
    benchmark::DoNotOptimize(out.data.data());
  }
}
BENCHMARK(BM_DecodeBinned2)->Name("decode_binned/F2/24MP")->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor the binned decode is held against: two passes over the mosaic, each levelling every
// sample and summing it per row, rows spread over the same pool.
void BM_TwoPlainPasses(benchmark::State& state) {
  const std::vector<std::uint16_t> samples = mosaic();
  std::vector<float> row_sums(kHeight);
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      base::parallel::for_range(kHeight, [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
          float sum = 0.0f;
          const std::uint16_t* row = samples.data() + y * kWidth;
          for (std::size_t x = 0; x < kWidth; ++x)
            sum += (static_cast<float>(row[x]) - 512.0f) * (1.0f / 15871.0f);
          row_sums[y] += sum;
        }
      });
    }
    benchmark::DoNotOptimize(row_sums.data());
  }
}
BENCHMARK(BM_TwoPlainPasses)->Name("two_plain_passes/24MP")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
