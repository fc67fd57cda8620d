// The camera look fit's two costliest pieces on the proxies of a 6000 x 4000 raw (375 x 250
// binned by 16, 96 x 64 on the fitting grid): the per-photo fit without a colour model (its
// 1,800 table cells on the pool) and the framing search (at most 2,592 framings, one thread).
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>

#include "rawload/camera_preview/framing.h"
#include "rawload/camera_preview/look_fit.h"

namespace {

using namespace rawload::camera_preview;

struct Pair {
  Rgb32f raw;
  Rgb32f jpeg;
};

// A textured scene of varied colours; the JPEG is the raw through a colour matrix and a smooth
// tone, shown one proxy pixel to the right.
Pair proxies(std::size_t w, std::size_t h, double shift) {
  std::array<CameraTone::Knot, 32> k{};
  for (std::size_t i = 0; i < 32; ++i) {
    const double x = 0.005 * std::pow(400.0, static_cast<double>(i) / 31.0);
    k[i] = {static_cast<float>(x), static_cast<float>(0.95 * x / (x + 0.35))};
  }
  const ToneLut table = tone_table(*CameraTone::from_knots(k));
  const Mat3 m{{1.08, -0.05, 0.02, -0.04, 1.02, 0.0, 0.10, 0.06, 0.88}};
  Pair p;
  p.raw.width = p.jpeg.width = w;
  p.raw.height = p.jpeg.height = h;
  p.raw.data.resize(3 * w * h);
  p.jpeg.data.resize(3 * w * h);
  const auto scene = [](double x, double y, int c) {
    return 0.2 + 0.08 * std::sin(0.61 * x + 0.23 * y + c) + 0.07 * std::sin(0.37 * y - 0.41 * x) +
           0.05 * std::cos(0.83 * x + 0.71 * y - 2 * c);
  };
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      Rgb raw{}, seen{};
      for (int c = 0; c < 3; ++c) {
        raw[c] = scene(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5, c);
        seen[c] = scene(static_cast<double>(x) + 0.5 - shift, static_cast<double>(y) + 0.5, c);
      }
      const Rgb o = tovira_develop::tone::apply_tone(multiply(m, seen), table);
      for (int c = 0; c < 3; ++c) {
        p.raw.data[3 * i + c] = static_cast<float>(raw[c]);
        p.jpeg.data[3 * i + c] = static_cast<float>(o[c]);
      }
    }
  }
  return p;
}

void BM_FitCameraTone(benchmark::State& state) {
  const Pair p = proxies(96, 64, 0.0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fit_camera_tone(p.raw, p.jpeg, std::nullopt, false, false, false, ToneCheck{}));
  }
}
BENCHMARK(BM_FitCameraTone)->Unit(benchmark::kMillisecond);

void BM_FindFraming(benchmark::State& state) {
  const Pair p = proxies(375, 250, 3.9);
  tbb::task_arena one(1);
  for (auto _ : state) {
    one.execute([&] { benchmark::DoNotOptimize(find_framing(p.raw, p.jpeg)); });
  }
}
BENCHMARK(BM_FindFraming)->Unit(benchmark::kMillisecond);

}  // namespace
