// Where the fast engine's time goes on the software Vulkan device, kernel by kernel, on a
// 24-megapixel photo (6000 x 4000): each of the colour program's kernels dispatched alone over
// its whole output in one submission, the grid develop's kernels (k_ydown, and k_grid and
// k_grid_night over all their strips at once after k_grid_columns, as the develop runs them) and
// the parametric develop's (k_prep, k_down, the blur pairs, k_final), k_grid again with every
// optional stage off (as the 24-megapixel develop benchmark runs it) and with the stages an export
// with the house look and the defaults runs (BM_HouseLookGrid; at full size, as a raw export runs
// it, BM_HouseLookFullSize), then the parametric develop's three submissions as passes, both
// whole develops and a small photo's whole develop (BM_SmallPhotoDevelop). Every line also gives
// its time as a multiple of a trivial texture kernel over the same photo measured first in the
// same run (`x_trivial`), so that the shared machine's load cancels in the ratios, and the
// processor time the software device spent on it (`cpu_ms`, all of its threads, with
// `cpu_x_trivial`): on a machine shared with other work the wall-clock figures swing with the
// load, the processor time much less.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/gpu/develop.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/grid.h"
#include "engine/gpu/params.h"
#include "engine/looks/looks.h"
#include "engine/pipeline/develop.h"
#include "engine/recipe.h"
#include "bench/gpu_rig.h"
#include "bench/trivial_kernel.h"

namespace {

namespace eg = engine::gpu;
namespace pg = platform_gpu;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 6000, kH = 4000;
constexpr std::uint32_t kFactor = 4;  // the blurs' reduction of a preset render
constexpr std::uint32_t kDw = (kW + kFactor - 1) / kFactor, kDh = (kH + kFactor - 1) / kFactor;
constexpr std::uint32_t kLumaW = 1500, kLumaH = 1000;  // a 1,500 px delivery

const char* const kTrivialWgsl = bench_gpu::kTrivialTextureWgsl;

struct KernelRig {
  eg::GpuEngine engine;
  std::vector<std::uint8_t> photo;
  std::vector<float> coefficients;
  pg::Texture photo_t, out_t, linear_t, reduced_t, scratch_t, medium_t, large_t, delta_t, luma_t;
  pg::Buffer params, grid_day, grid_night, grid_plain, grid_house, grid_house_full;

  pg::ComputePipeline trivial;
  // k_grid and k_grid_night made for their inputs' stages, as a batch makes them; the plain
  // slice runs on the engine's own k_grid, whose overrides' defaults switch every stage off.
  pg::ComputePipeline grid_p, night_p, house_p, house_full_p;
  pg::BindGroup trivial_g, prep_g, down_g, blur_g[8], final_g, ydown_g;
  // The strips of each grid buffer and the slice's groups over them.
  eg::GridStrips day_s, night_s, plain_s, house_s, house_full_s;
  pg::BindGroup grid_g, night_g, plain_g, house_g, house_full_g;
  double trivial_ms = 0;      // mean of BM_TrivialKernel, 0 until it ran
  double trivial_cpu_ms = 0;  // its processor time
};

// A mild affine look in every cell with calibration, fine detail and local contrast on, so the
// slice runs its whole body; the night variant adds both noise filters.
eg::GridInputs grid_inputs(const KernelRig& r, bool night) {
  static const std::vector<float> calibration = [] {
    std::vector<float> c;
    for (int i = 0; i <= 20; ++i) c.push_back(5.0f * static_cast<float>(i) + (i % 3 - 1) * 0.5f);
    for (int j = 0; j < 16; ++j) {
      c.push_back(static_cast<float>(j % 5) - 2.0f);
      c.push_back(1.0f + 0.01f * static_cast<float>(j % 4));
    }
    return c;
  }();
  eg::GridInputs in;
  in.photo = r.photo;
  in.width = kW;
  in.height = kH;
  in.coefficients = r.coefficients;
  in.fine = 0.4f;
  in.local = 0.3f;
  in.calibration = calibration;
  in.look = {0.8f, 2, 1.05f, 1.1f, 1, 0.5f, -0.5f, 0.3f, 0.2f, 0.5f, night ? 0.6f : 0.0f,
             night ? 0.5f : 0.0f};
  return in;
}

// The day slice as the 24-megapixel develop benchmark runs it: a neutral look, no calibration,
// no detail and no delta texture, so that every optional stage is off.
eg::GridInputs plain_grid_inputs(const KernelRig& r) {
  eg::GridInputs in;
  in.photo = r.photo;
  in.width = kW;
  in.height = kH;
  in.coefficients = r.coefficients;
  in.look = {1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  return in;
}

// The slice as a JPEG export with the house look and the defaults runs it at a 1,500 px delivery:
// the calibration, fine detail and local contrast at the house look's strengths with the luma at
// delivery size, a neutral look, and the delta texture read for its local mean only (gain 0).
eg::GridInputs house_grid_inputs(const KernelRig& r) {
  eg::GridInputs in = grid_inputs(r, false);
  const engine::LookSpec* house = engine::looks::find("padrao");
  const auto [fine, local] = engine::looks::detail_gains(*house);
  in.fine = fine;
  in.local = local;
  in.look = engine::pipeline::develop_values(*house);
  in.delivery = {true, kLumaW, kLumaH};
  return in;
}

KernelRig* kernel_rig() {
  static std::unique_ptr<KernelRig> rig = []() -> std::unique_ptr<KernelRig> {
    auto opened = eg::open_mode(eg::gpu_adapter_options().back(), 3.0f, 12.0f);
    if (!opened) return nullptr;
    auto r = std::make_unique<KernelRig>();
    r->engine = std::move(*opened);
    const pg::Device& dev = r->engine.device;
    r->photo.resize(std::size_t{kW} * kH * 4);
    std::mt19937 rng(5);
    for (std::size_t i = 0; i < r->photo.size(); ++i) {
      r->photo[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(rng());
    }
    r->coefficients.resize(eg::kGridCoefficients);
    const float m[12] = {0.9f, 0.05f, 0, 0.02f, 0, 1.05f, 0, -0.01f, 0.03f, 0, 0.95f, 0};
    for (std::size_t k = 0; k < 12; ++k) {
      std::fill(r->coefficients.begin() + k * 2048, r->coefficients.begin() + (k + 1) * 2048,
                m[k]);
    }
    using TU = pg::TextureUsage;
    constexpr auto k8 = pg::TextureFormat::Rgba8Unorm;
    constexpr auto k16 = pg::TextureFormat::Rgba16Float;
    constexpr TU work = TU::TextureBinding | TU::StorageBinding;
    r->photo_t = eg::texture_2d(dev, "photo", kW, kH, k8, TU::CopyDst | TU::TextureBinding);
    r->out_t = eg::texture_2d(dev, "out", kW, kH, k8, TU::CopySrc | TU::StorageBinding);
    r->linear_t = eg::texture_2d(dev, "linear", kW, kH, k16, work);
    r->reduced_t = eg::texture_2d(dev, "reduced", kDw, kDh, k16, work);
    r->scratch_t = eg::texture_2d(dev, "scratch", kDw, kDh, k16, work);
    r->medium_t = eg::texture_2d(dev, "medium", kDw, kDh, k16, work);
    r->large_t = eg::texture_2d(dev, "large", kDw, kDh, k16, work);
    r->delta_t = eg::texture_2d(dev, "delta", kW / 4, kH / 4, k8, TU::CopyDst | TU::TextureBinding);
    r->luma_t = eg::texture_2d(dev, "luma", kLumaW, kLumaH, k16, work);
    r->engine.queue.write_texture({r->photo_t, 0, {}}, std::as_bytes(std::span(r->photo)),
                                  {0, kW * 4, kH}, {kW, kH, 1});
    std::vector<std::uint8_t> delta(std::size_t{kW / 4} * (kH / 4) * 4);
    for (std::size_t i = 0; i < delta.size(); ++i) {
      delta[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(118 + rng() % 21);
    }
    r->engine.queue.write_texture({r->delta_t, 0, {}}, std::as_bytes(std::span(delta)),
                                  {0, kW, kH / 4}, {kW / 4, kH / 4, 1});

    engine::Recipe recipe;
    recipe.exposure = 0.3f;
    recipe.contrast = 20;
    recipe.highlights = -40;
    recipe.shadows = 35;
    const eg::Params params = eg::build_params(recipe, kW, kH, eg::kPresetStrengths);
    r->params = dev.create_buffer_init(
        {"params", eg::bytes(params), pg::BufferUsage::Uniform | pg::BufferUsage::CopyDst});
    auto grid_buffer = [&](const eg::GridInputs& in, bool delivery) {
      const std::vector<float> g = eg::grid_buffer(in, delivery);
      return dev.create_buffer_init({"grid", std::as_bytes(std::span<const float>(g)),
                                     pg::BufferUsage::Storage | pg::BufferUsage::Uniform |
                                         pg::BufferUsage::CopyDst});
    };
    r->grid_day = grid_buffer(grid_inputs(*r, false), true);
    r->grid_night = grid_buffer(grid_inputs(*r, true), true);
    r->grid_plain = grid_buffer(plain_grid_inputs(*r), false);
    const eg::GridInputs house = house_grid_inputs(*r);
    r->grid_house = grid_buffer(house, eg::delivery_detail_on(house));
    r->house_p = eg::make_pipeline(
        dev, r->engine.module, "k_grid",
        eg::stage_constants(eg::grid_stages(house, eg::delivery_detail_on(house))));
    eg::GridInputs house_full = house;
    house_full.delivery = {};
    r->grid_house_full = grid_buffer(house_full, false);
    r->house_full_p = eg::make_pipeline(dev, r->engine.module, "k_grid",
                                        eg::stage_constants(eg::grid_stages(house_full, false)));
    for (const bool night : {false, true}) {
      const eg::GridInputs in = grid_inputs(*r, night);
      (night ? r->night_p : r->grid_p) =
          eg::make_pipeline(dev, r->engine.module, night ? "k_grid_night" : "k_grid",
                            eg::stage_constants(eg::grid_stages(in, true)));
    }

    const pg::ShaderModule module = dev.create_shader_module({"trivial", kTrivialWgsl});
    r->trivial = eg::make_pipeline(dev, module, "main");
    r->trivial_g = dev.create_bind_group({"trivial",
                                          r->trivial.get_bind_group_layout(0),
                                          {{0, r->photo_t.create_view()},
                                           {1, r->out_t.create_view()}}});
    auto bind = [&](eg::Kernel k, std::vector<pg::BindGroupEntry> e) {
      return dev.create_bind_group({std::string(eg::kEntryPoints[k]),
                                    r->engine.pipelines[k].get_bind_group_layout(0),
                                    std::move(e)});
    };
    const pg::BufferBinding pb{r->params, 0, pg::kWholeSize};
    const pg::Sampler& smp = r->engine.sampler;
    r->prep_g = bind(eg::kPrep, {{0, pb}, {1, r->photo_t.create_view()},
                                 {2, r->linear_t.create_view()}});
    r->down_g = bind(eg::kDown, {{1, r->linear_t.create_view()}, {2, r->reduced_t.create_view()}});
    for (int i = 0; i < 8; ++i) {
      const auto k = static_cast<eg::Kernel>(eg::kBlurHM + i);
      const bool horizontal = i % 2 == 0;
      const pg::Texture& blurred = i % 4 == 1 ? r->medium_t : r->large_t;
      r->blur_g[i] = bind(k, {{1, (horizontal ? r->reduced_t : r->scratch_t).create_view()},
                              {2, (horizontal ? r->scratch_t : blurred).create_view()}});
    }
    r->final_g = bind(eg::kFinal, {{0, pb},
                                   {1, r->linear_t.create_view()},
                                   {3, r->out_t.create_view()},
                                   {4, smp},
                                   {5, r->medium_t.create_view()},
                                   {6, r->large_t.create_view()}});
    r->ydown_g = bind(eg::kYdown, {{1, r->photo_t.create_view()},
                                   {2, r->luma_t.create_view()},
                                   {4, smp}});
    const pg::TextureView photo_v = r->photo_t.create_view();
    auto strips = [&](eg::Kernel k, const pg::Buffer& g, eg::GridStrips& s, pg::BindGroup& out) {
      s = eg::make_grid_strips(r->engine, kW, photo_v, g);
      out = eg::strip_slice_group(r->engine, r->engine.pipelines[k], s,
                                   std::string(eg::kEntryPoints[k]),
                                   {{1, photo_v},
                                    {3, r->out_t.create_view()},
                                    {4, smp},
                                    {5, r->delta_t.create_view()},
                                    {6, r->luma_t.create_view()},
                                    {7, pg::BufferBinding{g, 0, pg::kWholeSize}}});
    };
    strips(eg::kGrid, r->grid_day, r->day_s, r->grid_g);
    strips(eg::kGridNight, r->grid_night, r->night_s, r->night_g);
    strips(eg::kGrid, r->grid_plain, r->plain_s, r->plain_g);
    strips(eg::kGrid, r->grid_house, r->house_s, r->house_g);
    strips(eg::kGrid, r->grid_house_full, r->house_full_s, r->house_full_g);
    r->engine.queue.submit({});
    if (!eg::wait_idle(r->engine)) return nullptr;
    return r;
  }();
  return rig.get();
}

struct Dispatch {
  const pg::ComputePipeline* pipeline;
  const pg::BindGroup* group;
  std::uint32_t w, h;
};

// One submission of the dispatches in turn, waited for; milliseconds.
double submit(KernelRig& r, std::initializer_list<Dispatch> list) {
  pg::CommandEncoder enc = r.engine.device.create_command_encoder("bench");
  for (const Dispatch& d : list) {
    pg::ComputePassEncoder pass = enc.begin_compute_pass("bench");
    pass.set_pipeline(*d.pipeline);
    pass.set_bind_group(0, *d.group);
    pass.dispatch_workgroups((d.w + 15) / 16, (d.h + 15) / 16);
    pass.end();
  }
  const pg::CommandBuffer cb = enc.finish();
  const auto t0 = Clock::now();
  r.engine.queue.submit({cb});
  if (!eg::wait_idle(r.engine)) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

Dispatch kernel(KernelRig& r, eg::Kernel k, const pg::BindGroup& g, std::uint32_t w,
                std::uint32_t h) {
  return {&r.engine.pipelines[k], &g, w, h};
}

// One submission of a grid kernel over the whole photo in one band as the develop runs it
// (k_grid_columns before it); milliseconds.
double submit_strips(KernelRig& r, const pg::ComputePipeline& slice, const eg::GridStrips& s,
                     const pg::BindGroup& group) {
  pg::CommandEncoder enc = r.engine.device.create_command_encoder("bench");
  eg::record_strips(enc, r.engine, s, slice, group, 0, kH);
  const pg::CommandBuffer cb = enc.finish();
  const auto t0 = Clock::now();
  r.engine.queue.submit({cb});
  if (!eg::wait_idle(r.engine)) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void report(benchmark::State& state, const KernelRig& r, double total_ms, double total_cpu_ms) {
  const double n = static_cast<double>(state.iterations());
  const double ms = total_ms / n, cpu = total_cpu_ms / n;
  state.counters["ms"] = ms;
  state.counters["cpu_ms"] = cpu;
  if (r.trivial_ms > 0) state.counters["x_trivial"] = ms / r.trivial_ms;
  if (r.trivial_cpu_ms > 0) state.counters["cpu_x_trivial"] = cpu / r.trivial_cpu_ms;
}

// Runs `body` (milliseconds of one round, negative on failure) and reports its mean.
template <class F>
void run(benchmark::State& state, F&& body) {
  KernelRig* r = kernel_rig();
  if (r == nullptr) return state.SkipWithError("no software Vulkan device");
  if (body(*r) < 0) return state.SkipWithError("GPU failure");  // warm-up
  double total = 0, total_cpu = 0;
  for (auto _ : state) {
    const double cpu0 = bench_gpu::cpu_now_ms();
    const double ms = body(*r);
    total_cpu += bench_gpu::cpu_now_ms() - cpu0;
    if (ms < 0) return state.SkipWithError("GPU failure");
    total += ms;
  }
  report(state, *r, total, total_cpu);
}

void BM_TrivialKernel(benchmark::State& state) {
  run(state, [](KernelRig& r) { return submit(r, {{&r.trivial, &r.trivial_g, kW, kH}}); });
  if (KernelRig* r = kernel_rig(); r != nullptr && state.iterations() > 0) {
    r->trivial_ms = state.counters["ms"];
    r->trivial_cpu_ms = state.counters["cpu_ms"];
    state.counters["x_trivial"] = 1;
    state.counters["cpu_x_trivial"] = 1;
  }
}

void BM_Kernel(benchmark::State& state) {
  const auto k = static_cast<eg::Kernel>(state.range(0));
  state.SetLabel(std::string(eg::kEntryPoints[k]));
  run(state, [k](KernelRig& r) {
    switch (k) {
      case eg::kPrep: return submit(r, {kernel(r, k, r.prep_g, kW, kH)});
      case eg::kDown: return submit(r, {kernel(r, k, r.down_g, kDw, kDh)});
      case eg::kFinal: return submit(r, {kernel(r, k, r.final_g, kW, kH)});
      case eg::kGrid:
        return submit_strips(r, r.grid_p, r.day_s, r.grid_g);
      case eg::kGridNight:
        return submit_strips(r, r.night_p, r.night_s, r.night_g);
      case eg::kYdown: return submit(r, {kernel(r, k, r.ydown_g, kLumaW, kLumaH)});
      default: return submit(r, {kernel(r, k, r.blur_g[k - eg::kBlurHM], kDw, kDh)});
    }
  });
}

// k_grid with every optional stage off (plain_grid_inputs).
void BM_PlainGrid(benchmark::State& state) {
  state.SetLabel("k_grid, optional stages off");
  run(state, [](KernelRig& r) {
    return submit_strips(r, r.engine.pipelines[eg::kGrid], r.plain_s, r.plain_g);
  });
}

// k_grid with the house look's stages at a 1,500 px delivery (house_grid_inputs).
void BM_HouseLookGrid(benchmark::State& state) {
  state.SetLabel("k_grid, house look at 1500 px");
  run(state, [](KernelRig& r) { return submit_strips(r, r.house_p, r.house_s, r.house_g); });
}

// The same at full size, as a raw export delivered at the photo's own size runs it: the detail
// takes its luma from the photo's own 3 x 3 texels.
void BM_HouseLookFullSize(benchmark::State& state) {
  state.SetLabel("k_grid, house look at full size");
  run(state, [](KernelRig& r) {
    return submit_strips(r, r.house_full_p, r.house_full_s, r.house_full_g);
  });
}

// The parametric develop's three submissions, as it makes them.
void BM_ParametricPass(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  static constexpr const char* kNames[] = {"prep", "blurs (k_down + 2 pairs)", "final"};
  state.SetLabel(kNames[which]);
  run(state, [which](KernelRig& r) {
    if (which == 0) return submit(r, {kernel(r, eg::kPrep, r.prep_g, kW, kH)});
    if (which == 2) return submit(r, {kernel(r, eg::kFinal, r.final_g, kW, kH)});
    return submit(r, {kernel(r, eg::kDown, r.down_g, kDw, kDh),
                      kernel(r, eg::kBlurHM, r.blur_g[0], kDw, kDh),
                      kernel(r, eg::kBlurVM, r.blur_g[1], kDw, kDh),
                      kernel(r, eg::kBlurHL, r.blur_g[2], kDw, kDh),
                      kernel(r, eg::kBlurVL, r.blur_g[3], kDw, kDh)});
  });
}

template <class F>
double timed(F&& f) {
  const auto t0 = Clock::now();
  if (!f()) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The whole develops, upload and readback included, as a batch runs them.
void BM_WholeGridDevelop(benchmark::State& state) {
  const bool night = state.range(0) != 0;
  state.SetLabel(night ? "night" : "day");
  run(state, [night](KernelRig& r) {
    const eg::GridInputs in = grid_inputs(r, night);
    return timed([&] { return eg::run_passes_checked(r.engine, in).has_value(); });
  });
}

void BM_WholeParametricDevelop(benchmark::State& state) {
  run(state, [](KernelRig& r) {
    engine::Recipe recipe;
    recipe.exposure = 0.3f;
    recipe.shadows = 35;
    const eg::Params params = eg::build_params(recipe, kW, kH, eg::kPresetStrengths);
    return timed([&] {
      return eg::run_passes(r.engine, r.photo, kW, kH, params, eg::BlurSet::Full, kFactor)
          .has_value();
    });
  });
}

// A small photo's whole develop, as a batch with DRAVIK_REDUZIR_ANTES=1 runs it: the house
// look's stages at the photo's own size (no delivery luma), a 1,500 x 938 photo (1.4 MP, the
// top rows of the benchmark's photo) with its quarter-size delta texture. Arg 1 alternates with
// 1,500 x 844, so that every develop makes its textures, buffers and bind groups anew, as a
// batch of photos of several sizes does. Set against BM_HouseLookFullSize per pixel, the
// difference is what a photo costs beyond its pixels: the photo's upload and the output's copy
// on the driver's queue thread, k_grid_columns, and each dispatch's end, where threads that
// finished their fixed run of workgroups wait for the slowest.
void BM_SmallPhotoDevelop(benchmark::State& state) {
  const bool alternate = state.range(0) != 0;
  state.SetLabel(alternate ? "1500 x 938 and 1500 x 844 in turn" : "1500 x 938");
  run(state, [alternate, turn = 0](KernelRig& r) mutable {
    constexpr std::uint32_t w = 1500;
    const std::uint32_t h = alternate && turn++ % 2 != 0 ? 844 : 938;
    const auto [qw, qh] = engine::pipeline::delta_size(w, h);
    static const std::vector<std::uint8_t> delta(std::size_t{375} * 234 * 4, 128);
    eg::GridInputs in = house_grid_inputs(r);
    in.delivery = {};
    in.width = w;
    in.height = h;
    in.photo = std::span<const std::uint8_t>(r.photo).first(std::size_t{w} * h * 4);
    in.delta = eg::DeltaImage{std::span(delta).first(std::size_t{qw} * qh * 4), qw, qh, 0.0f};
    return timed([&] { return eg::run_passes_checked(r.engine, in).has_value(); });
  });
}

void kernel_args(benchmark::internal::Benchmark* b) {
  for (eg::Kernel k : {eg::kYdown, eg::kGrid, eg::kGridNight, eg::kPrep, eg::kDown, eg::kBlurHM,
                       eg::kBlurVM, eg::kBlurHL, eg::kBlurVL, eg::kBlurHMD, eg::kBlurVMD,
                       eg::kBlurHLD, eg::kBlurVLD, eg::kFinal}) {
    b->Arg(k);
  }
}

BENCHMARK(BM_TrivialKernel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_Kernel)->Apply(kernel_args)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_PlainGrid)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HouseLookGrid)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HouseLookFullSize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ParametricPass)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_WholeGridDevelop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_SmallPhotoDevelop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(10);
BENCHMARK(BM_WholeParametricDevelop)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(3);

}  // namespace
