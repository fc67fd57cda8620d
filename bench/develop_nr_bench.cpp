// The joint colour noise reduction and the three-box blur on a 24 MP frame. Joint NR runs at
// nr_color 25 and smoothness 50 (sigma 20.25, six diffusion steps), measuring its own noise model
// or given one; its single-core twin runs on a 3072 x 3072 crop in a one-thread arena, so
// parallel efficiency = (single-core time per pixel) / (threads x parallel time per pixel). Even
// one f32 plane of the crop (36 MiB) is larger than anything the C library serves again from its
// heap, so the crop's runs, like the full frame's, write freshly mapped buffers and pay their
// first touch. The peak-memory benchmark reports the rise of the process's peak RSS during one
// call, in bytes a pixel (run it alone). The joint runs also report the process's user and system
// CPU seconds a call (every thread's, the image's copy left out). The blur runs at sigma 2, 10 and 50 beside a plain Rgb32f copy.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/task_arena.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "sandrel/raster/blur.h"
#include "sandrel/raster/image.h"
#include "tovira/develop/nrc_joint/nrc_joint.h"
#include "tovira/develop/raster/raster.h"

namespace {

using sandrel_raster::Rgb32f;

constexpr std::size_t kWidth = 6000;
constexpr std::size_t kHeight = 4000;
constexpr std::size_t kCropWidth = 3072;
constexpr std::size_t kCropHeight = 3072;

// A smooth scene with per-channel noise that grows with brightness, from a fixed hash.
Rgb32f scene(std::size_t w, std::size_t h) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  base::parallel::for_each(h, [&](std::size_t y) {
    std::uint64_t s = 0x9e3779b97f4a7c15ULL * (y + 1);
    for (std::size_t x = 0; x < w; ++x) {
      const float base = 0.05f + 0.6f * static_cast<float>(x) / static_cast<float>(w);
      for (std::size_t c = 0; c < 3; ++c) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        const float u = static_cast<float>(s >> 40) / 16777216.0f - 0.5f;
        img.data[3 * (y * w + x) + c] = base * (1.0f + 0.1f * static_cast<float>(c)) +
                                        0.08f * std::sqrt(base) * u;
      }
    }
  });
  return img;
}

const Rgb32f& frame() {
  static const Rgb32f img = scene(kWidth, kHeight);
  return img;
}

const Rgb32f& crop() {
  static const Rgb32f img = scene(kCropWidth, kCropHeight);
  return img;
}

tovira_develop::KernelSettings settings() {
  tovira_develop::KernelSettings s;
  s.detail.nr_color = 25.0;
  s.detail.nr_color_smoothness = 50.0;
  return s;
}

const tovira_develop::JointNoise& model() {
  static const tovira_develop::JointNoise m = tovira_develop::nrc_joint::estimate_noise(
      std::span(&frame(), 1));
  return m;
}

void reset_peak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double peak_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0.0;
}

// The process's user and system CPU seconds so far.
std::array<double, 2> cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  return {s(u.ru_utime), s(u.ru_stime)};
}

void run_joint(benchmark::State& state, const Rgb32f& src, bool with_model) {
  const tovira_develop::KernelSettings s = settings();
  std::optional<tovira_develop::JointNoise> m;
  if (with_model) m = model();
  double user = 0.0, sys = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    Rgb32f img = src;
    const std::array<double, 2> before = cpu_seconds();
    state.ResumeTiming();
    tovira_develop::nrc_joint::denoise(img, s, 1.0f, m);
    benchmark::DoNotOptimize(img.data.data());
    state.PauseTiming();
    const std::array<double, 2> after = cpu_seconds();
    user += after[0] - before[0];
    sys += after[1] - before[1];
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(src.width * src.height));
  const double calls = static_cast<double>(state.iterations());
  state.counters["user_s"] = user / calls;
  state.counters["sys_s"] = sys / calls;
  state.counters["threads"] = static_cast<double>(base::parallel::concurrency());
}

void BM_DevelopNrJointMeasured(benchmark::State& state) { run_joint(state, frame(), false); }
BENCHMARK(BM_DevelopNrJointMeasured)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DevelopNrJointModel(benchmark::State& state) {
  model();
  run_joint(state, frame(), true);
}
BENCHMARK(BM_DevelopNrJointModel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DevelopNrJointCropParallel(benchmark::State& state) { run_joint(state, crop(), true); }
BENCHMARK(BM_DevelopNrJointCropParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DevelopNrJointCropOneThread(benchmark::State& state) {
  model();
  tbb::task_arena one(1);
  one.execute([&] { run_joint(state, crop(), true); });
}
BENCHMARK(BM_DevelopNrJointCropOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DevelopNrJointPeakMemory(benchmark::State& state) {
  const tovira_develop::KernelSettings s = settings();
  double rise = 0.0;
  for (auto _ : state) {
    Rgb32f img = frame();
    reset_peak();
    const double before = peak_bytes();
    tovira_develop::nrc_joint::denoise(img, s, 1.0f, std::nullopt);
    rise = peak_bytes() - before;
    benchmark::DoNotOptimize(img.data.data());
  }
  state.counters["peak_rise_B_per_px"] = rise / static_cast<double>(kWidth * kHeight);
}
BENCHMARK(BM_DevelopNrJointPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_DevelopBlurCopy(benchmark::State& state) {
  const Rgb32f& src = frame();
  for (auto _ : state) {
    Rgb32f out = src;
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.data.size() * 4));
}
BENCHMARK(BM_DevelopBlurCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DevelopBlur(benchmark::State& state) {
  const Rgb32f& src = frame();
  const auto sigma = static_cast<float>(state.range(0));
  for (auto _ : state) {
    Rgb32f out = tovira_develop::raster::blur::gaussian(src, sigma);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.data.size() * 4));
}
BENCHMARK(BM_DevelopBlur)->Arg(2)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// The colour noise reduction's guide blur (sigma 0.8: one box of radius 1 on each axis).
void BM_DevelopGuideBlur(benchmark::State& state) {
  const Rgb32f& src = frame();
  for (auto _ : state) {
    Rgb32f out = tovira_develop::raster::blur::gaussian(src, 0.8f);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.data.size() * 4));
}
BENCHMARK(BM_DevelopGuideBlur)->Unit(benchmark::kMillisecond)->UseRealTime();

// The exact Gaussian of the sharpening layer on a 24 MP plane (sigma 1: seven taps).
void BM_DevelopExactGaussian(benchmark::State& state) {
  static const sandrel_raster::Plane32f plane = [] {
    const Rgb32f& src = frame();
    sandrel_raster::Plane32f p{std::vector<float>(src.width * src.height), src.width, src.height};
    for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = src.data[3 * i + 1];
    return p;
  }();
  const std::vector<float> taps = sandrel_raster::blur::taps(1.0f);
  for (auto _ : state) {
    sandrel_raster::Plane32f out = sandrel_raster::blur::gaussian_taps(plane, taps);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plane.data.size() * 4));
}
BENCHMARK(BM_DevelopExactGaussian)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
