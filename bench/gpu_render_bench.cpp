// The GPU develop render of one 3000 x 2000 synthetic photo on the software Vulkan device
// (SANDREL_GPU_ALLOW_SOFTWARE is set here) against the CPU render of the same settings, on one
// thread and on the whole pool, after a warm-up: the lens warp, defringe, joint colour noise
// reduction, every prepare layer, two masks and the full finish. The counters give the times, the
// ratios of the CPU renders to the GPU render and the kernel build time; SANDREL_PROFILE set by
// the caller adds both renders' stage lines on standard error. A second case measures the joint
// noise reduction's peak device memory under NRV2_GPU_BAND_MB=256.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "sandrel/gpu/ctx.h"
#include "sandrel/gpu/fallback.h"
#include "sandrel/gpu/noise_step.h"
#include "sandrel/pipeline/render.h"

namespace {

namespace sd = sandrel_develop;
namespace ctx = sandrel_gpu::ctx;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kW = 3000, kH = 2000;

sandrel_raster::Rgb32f photo() {
  sandrel_raster::Rgb32f img{sandrel_raster::FloatBuffer(3 * kW * kH, 0.0f), kW, kH};
  std::mt19937 rng(9);
  std::normal_distribution<float> nz(0.0f, 0.01f);
  for (std::uint64_t y = 0; y < kH; ++y) {
    for (std::uint64_t x = 0; x < kW; ++x) {
      const double u = (x + 0.5) / double(kW), v = (y + 0.5) / double(kH);
      double r = 0.05 + 0.5 * u, g = 0.08 + 0.4 * v, b = 0.1 + 0.3 * (1.0 - u);
      if ((x / 60 + y / 60) % 2 == 0) r *= 1.6, g *= 1.5, b *= 1.4;
      float* p = &img.data[3 * (y * kW + x)];
      p[0] = std::max(0.0f, float(r) + nz(rng));
      p[1] = std::max(0.0f, float(g) + nz(rng));
      p[2] = std::max(0.0f, float(b) + nz(rng));
    }
  }
  return img;
}

sd::DevelopSettings settings() {
  sd::DevelopSettings s;
  s.optics.distortion = 20.0;
  s.optics.ca_red = 10.0;
  s.optics.vignetting = -30.0;
  s.optics.defringe_purple_amount = 10.0;
  s.detail.nr_luminance = 20.0;
  s.detail.nr_color = 30.0;
  s.detail.sharpen_amount = 40.0;
  s.light.highlights = -30.0;
  s.light.shadows = 30.0;
  s.light.contrast = 15.0;
  s.effects.clarity = 25.0;
  s.effects.texture = 20.0;
  s.effects.dehaze = 15.0;
  s.color.vibrance = 20.0;
  s.curve.master = {{0.0, 0.0}, {0.4, 0.35}, {1.0, 1.0}};
  s.grading.shadows = {200.0, 15.0, 0.0};
  s.vignette.amount = -20.0;
  s.grain.amount = 15.0;
  for (std::uint32_t k = 0; k < 2; ++k) {
    sd::Mask m;
    m.id = k + 1;
    sd::MaskComponent c;
    c.shape = k == 0 ? sd::MaskShape{sd::shape::Linear{{0.1, 0.1}, {0.6, 0.7}}}
                     : sd::MaskShape{sd::shape::Radial{{0.5, 0.5}, 0.3, 0.2, 10.0, 50.0, false}};
    m.components = {c};
    m.adjust.exposure = 0.5;
    m.adjust.saturation = -20.0;
    s.masks.push_back(m);
  }
  return s;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void BM_GpuRenderAgainstCpu(benchmark::State& state) {
  setenv("SANDREL_GPU_ALLOW_SOFTWARE", "1", 1);
  const auto img = photo();
  const sd::DevelopSettings s = settings();
  sandrel_pipeline::RenderRequest r;
  r.width = kW;
  r.height = kH;
  const auto built = Clock::now();
  const auto& shared = ctx::Ctx::shared();
  const double build_ms = ms_since(built);
  if (!shared) {
    state.SkipWithError(shared.error().c_str());
    return;
  }
  if (auto warm = sandrel_gpu::render_with_fallback(img, {}, s, r, nullptr, false); !warm) {
    state.SkipWithError(warm.error().value_or("the GPU render declined").c_str());
    return;
  }
  double gpu = 0, one = 0, all = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    benchmark::DoNotOptimize(sandrel_gpu::render_with_fallback(img, {}, s, r, nullptr, false));
    gpu += ms_since(t);
    t = Clock::now();
    tbb::task_arena(1).execute([&] { benchmark::DoNotOptimize(sandrel_pipeline::render(img, {}, s, r)); });
    one += ms_since(t);
    t = Clock::now();
    benchmark::DoNotOptimize(sandrel_pipeline::render(img, {}, s, r));
    all += ms_since(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["gpu_ms"] = gpu / n;
  state.counters["cpu_1thread_ms"] = one / n;
  state.counters["cpu_pool_ms"] = all / n;
  state.counters["cpu_1thread_over_gpu"] = one / gpu;
  state.counters["cpu_pool_over_gpu"] = all / gpu;
  state.counters["kernel_build_ms"] = build_ms;
}
BENCHMARK(BM_GpuRenderAgainstCpu)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_JointPassPeakMemory(benchmark::State& state) {
  setenv("SANDREL_GPU_ALLOW_SOFTWARE", "1", 1);
  setenv("NRV2_GPU_BAND_MB", "256", 1);
  const auto& shared = ctx::Ctx::shared();
  if (!shared) {
    state.SkipWithError(shared.error().c_str());
    return;
  }
  ctx::Ctx& c = **shared;
  const auto img = photo();
  sd::DevelopSettings s;
  s.detail.nr_color = 40.0;
  tovira_develop::JointNoise model;
  model.alpha = {1e-3f, 2e-4f, 2e-4f};
  model.beta = {1e-4f, 4e-4f, 4e-4f};
  model.ymax = {1.0f, 1.0f, 1.0f};
  double peak_mib = 0;
  for (auto _ : state) {
    ctx::clear_last_error();
    ctx::begin_render_scope();
    {
      ctx::Batch batch(c);
      ctx::DeviceBuffer in = c.upload(img.data.data(), img.data.size());
      batch.submit_wait();
      const std::uint64_t start = ctx::counters().live_bytes.load();
      ctx::reset_peak();
      ctx::DeviceBuffer out = sandrel_gpu::render::local_planes(batch, std::move(in), kW, kH, s, 1.0f, model);
      batch.submit_wait();
      const std::uint64_t peak = ctx::reset_peak();
      peak_mib = static_cast<double>(peak > start ? peak - start : 0) / double(1 << 20);
    }
    ctx::end_render_scope(c);
  }
  state.counters["joint_peak_over_start_MiB"] = peak_mib;
}
BENCHMARK(BM_JointPassPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// The device memory a render of gradient masks takes on the software Vulkan device (the peak of
// its buffers, the pool emptied before), over the same render without masks: a 1500 x 1000 photo (a size the device's 128 MiB buffers hold
// whole) with 0, 16 or 32 masks of one linear gradient each. `on_gpu` is 0 when the GPU render
// declined (the photo then renders on the CPU).
void BM_GradientMasksDevicePeak(benchmark::State& state) {
  setenv("SANDREL_GPU_ALLOW_SOFTWARE", "1", 1);
  const auto& shared = ctx::Ctx::shared();
  if (!shared) {
    state.SkipWithError(shared.error().c_str());
    return;
  }
  constexpr std::uint64_t w = 1500, h = 1000;
  sandrel_raster::Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::uint64_t i = 0; i < w * h; ++i) {
    for (std::uint64_t c = 0; c < 3; ++c) img.data[3 * i + c] = 0.05f + 0.6f * float((i % w) * (c + 1) % w) / float(w);
  }
  const auto with_masks = [](std::size_t n) {
    sd::DevelopSettings s;
    s.light.exposure = 0.7;
    for (std::uint32_t k = 0; k < n; ++k) {
      sd::Mask m;
      m.id = k + 1;
      sd::MaskComponent c;
      const double y = 0.02 * k;
      c.shape = sd::MaskShape{sd::shape::Linear{{0.5, y}, {0.5, y + 0.4}}};
      m.components = {c};
      m.adjust.exposure = 0.01 * (k % 7);
      m.adjust.contrast = double(k % 9);
      s.masks.push_back(m);
    }
    return s;
  };
  sandrel_pipeline::RenderRequest r;
  r.width = w;
  r.height = h;
  const auto peak_of = [&](const sd::DevelopSettings& s, bool& on_gpu) {
    // The pool emptied first, so that every buffer the render needs counts.
    (*shared)->pool.trim(**shared, 0);
    const std::uint64_t start = ctx::counters().live_bytes.load();
    ctx::reset_peak();
    on_gpu = static_cast<bool>(sandrel_gpu::render_with_fallback(img, {}, s, r, nullptr, false));
    const std::uint64_t peak = ctx::reset_peak();
    return static_cast<double>(peak > start ? peak - start : 0) / double(1 << 20);
  };
  const sd::DevelopSettings none = with_masks(0), some = with_masks(static_cast<std::size_t>(state.range(0)));
  double base = 0, peak = 0;
  bool plain = false, masked = false;
  for (auto _ : state) {
    base = peak_of(none, plain);
    peak = peak_of(some, masked);
  }
  state.counters["device_peak_MiB"] = peak;
  state.counters["over_globals_MiB"] = peak - base;
  state.counters["peak_over_globals"] = base > 0 ? peak / base : 0.0;
  state.counters["on_gpu"] = masked && plain ? 1.0 : 0.0;
}
BENCHMARK(BM_GradientMasksDevicePeak)->Arg(0)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
