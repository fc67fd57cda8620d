// What the export's colour maths adds to the grid slice on the software Vulkan device: k_grid
// over a 24-megapixel photo (6000 x 4000) in one dispatch, with the inputs an export of the
// house look gives it (calibration on with the model's vector for this photo, the house look's
// ten values, its fine-detail and local-contrast gains, the delta texture carrying the local mean
// and the delivery-size luma of a 1,500 px delivery), with a look that is not neutral (so the
// look's own Lab round trip runs too), and with calibration off, a neutral look and no detail
// (the plain slice). Each round runs the trivial texture kernel over the same photo and then
// k_grid, so every line's `x_trivial` is a ratio of two figures taken side by side and the shared
// machine's load cancels in it; `trivial_ms` is the trivial kernel's own mean. `cpu_ms` and
// `cpu_x_trivial` give the processor time the software device spent (all of its threads), which
// swings much less with the load than the wall clock; LP_NUM_THREADS=2 steadies it further on a
// busy machine. Each configuration runs on the pipeline a batch makes for its stage switches,
// the stages it does not use compiled out.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/gpu_rig.h"
#include "bench/trivial_kernel.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/grid.h"
#include "engine/looks/looks.h"
#include "engine/model.h"
#include "engine/pipeline/develop.h"
#include "engine/recipe.h"

namespace {

namespace eg = engine::gpu;
namespace pg = platform_gpu;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 6000, kH = 4000;
constexpr std::uint32_t kLumaW = 1500, kLumaH = 1000;  // a 1,500 px delivery
constexpr std::uint32_t kQw = kW / 4, kQh = kH / 4;     // the delta texture's size

enum Config : int { kExport, kExportLook, kPlain, kConfigs };
constexpr const char* kConfigNames[] = {
    "export: calibration, house look, detail, delivery luma",
    "export with the look \"vivo\" (look's Lab round trip)",
    "plain slice: no calibration, neutral look, no detail"};

// A photo-like image: smooth hue and lightness ramps (every hue, dark to light, saturated to
// grey) with mild grain, so neighbouring pixels take the same branches as in a photograph.
std::vector<std::uint8_t> photo_like() {
  std::vector<std::uint8_t> p(std::size_t{kW} * kH * 4);
  std::mt19937 rng(5);
  for (std::uint32_t y = 0; y < kH; ++y) {
    const double v = 0.04 + 0.92 * y / (kH - 1.0);
    for (std::uint32_t x = 0; x < kW; ++x) {
      const double h = 6.0 * (x % 1500) / 1500.0;
      const double s = (x / 1500) / 3.0;
      const double c = v * s, m = v - c;
      const double f = c * (1.0 - std::fabs(std::fmod(h, 2.0) - 1.0));
      double rgb[3] = {0, 0, 0};
      const int sector = static_cast<int>(h) % 6;
      const int idx[6][2] = {{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 0}, {0, 2}};
      rgb[idx[sector][0]] = c;
      rgb[idx[sector][1]] = f;
      std::uint8_t* q = p.data() + (std::size_t{y} * kW + x) * 4;
      for (int k = 0; k < 3; ++k) {
        const double n = static_cast<double>(rng() % 9) - 4.0;
        q[k] = static_cast<std::uint8_t>(std::lround(std::clamp((rgb[k] + m) * 255.0 + n, 0.0, 255.0)));
      }
      q[3] = 255;
    }
  }
  return p;
}

struct Rig {
  eg::GpuEngine engine;
  pg::Texture photo_t, out_t, delta_t, luma_t;
  pg::ComputePipeline trivial;
  pg::BindGroup trivial_g;
  std::array<pg::Buffer, kConfigs> grids;
  std::array<eg::GridStrips, kConfigs> strips;
  std::array<pg::BindGroup, kConfigs> groups;
  std::array<pg::ComputePipeline, kConfigs> pipelines;
};

// One submission of one dispatch over the whole photo (of the grid kernel over its strips, as the
// develop runs it, when `strips` is given), waited for; milliseconds, -1 on failure.
double submit(Rig& r, const pg::ComputePipeline& pipeline, const pg::BindGroup& group,
              std::uint32_t w, std::uint32_t h, int strips = -1) {
  pg::CommandEncoder enc = r.engine.device.create_command_encoder("bench");
  if (strips >= 0) {
    eg::record_strips(enc, r.engine, r.strips[strips], pipeline, r.groups[strips], 0, h);
  } else {
    pg::ComputePassEncoder pass = enc.begin_compute_pass("bench");
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.dispatch_workgroups((w + 15) / 16, (h + 15) / 16);
    pass.end();
  }
  const pg::CommandBuffer cb = enc.finish();
  const auto t0 = Clock::now();
  r.engine.queue.submit({cb});
  if (!eg::wait_idle(r.engine)) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

Rig* rig() {
  static std::unique_ptr<Rig> kept = []() -> std::unique_ptr<Rig> {
    auto opened = eg::open_mode(eg::gpu_adapter_options().back(), 3.0f, 12.0f);
    if (!opened) return nullptr;
    auto r = std::make_unique<Rig>();
    r->engine = std::move(*opened);
    const pg::Device& dev = r->engine.device;
    const std::vector<std::uint8_t> photo = photo_like();

    // The export's inputs, as the batch's develop step makes them for the house look.
    const engine::LookSpec& house = *engine::looks::find("padrao");
    const engine::LookSpec& vivo = *engine::looks::find("vivo");
    const float a = std::clamp(0.07222f * engine::recipe::lstar_spread(photo, kW, kH) - 0.35f,
                               0.0f, 1.6f);
    const std::array<float, 53> calibration = engine::recipe::model_vector(a, 1.0f);
    const auto [fine, local] = engine::looks::detail_gains(house);
    std::vector<float> coefficients(eg::kGridCoefficients);
    const float m[12] = {0.9f, 0.05f, 0, 0.02f, 0, 1.05f, 0, -0.01f, 0.03f, 0, 0.95f, 0};
    for (std::size_t k = 0; k < 12; ++k) {
      std::fill(coefficients.begin() + k * 2048, coefficients.begin() + (k + 1) * 2048, m[k]);
    }
    const std::vector<std::uint8_t> reduced = engine::model::shrink_rgba(photo, kW, kH, kQw, kQh);
    std::vector<std::uint8_t> delta(std::size_t{kQw} * kQh * 4, 128);
    const std::uint32_t radius = static_cast<std::uint32_t>(std::lround(kW * 3.0 / 3504.0));
    const std::vector<std::uint8_t> mean = engine::model::summed_area_table(reduced, kQw, kQh, radius);
    for (std::size_t i = 0; i < mean.size(); ++i) delta[i * 4 + 3] = mean[i];

    using TU = pg::TextureUsage;
    constexpr auto k8 = pg::TextureFormat::Rgba8Unorm;
    r->photo_t = eg::texture_2d(dev, "photo", kW, kH, k8, TU::CopyDst | TU::TextureBinding);
    r->out_t = eg::texture_2d(dev, "out", kW, kH, k8, TU::CopySrc | TU::StorageBinding);
    r->delta_t = eg::texture_2d(dev, "delta", kQw, kQh, k8, TU::CopyDst | TU::TextureBinding);
    r->luma_t = eg::texture_2d(dev, "luma", kLumaW, kLumaH, pg::TextureFormat::Rgba16Float,
                         TU::TextureBinding | TU::StorageBinding);
    r->engine.queue.write_texture({r->photo_t, 0, {}}, std::as_bytes(std::span(photo)),
                                  {0, kW * 4, kH}, {kW, kH, 1});
    r->engine.queue.write_texture({r->delta_t, 0, {}}, std::as_bytes(std::span(delta)),
                                  {0, kQw * 4, kQh}, {kQw, kQh, 1});

    auto bind = [&](eg::Kernel k, std::vector<pg::BindGroupEntry> e) {
      return dev.create_bind_group({std::string(eg::kEntryPoints[k]),
                                    r->engine.pipelines[k].get_bind_group_layout(0),
                                    std::move(e)});
    };
    for (int c = 0; c < kConfigs; ++c) {
      eg::GridInputs in;
      in.photo = photo;
      in.width = kW;
      in.height = kH;
      in.coefficients = coefficients;
      in.look = engine::pipeline::develop_values(c == kExportLook ? vivo : house);
      if (c != kPlain) {
        in.calibration = calibration;
        in.fine = fine;
        in.local = local;
        in.delivery = {true, kLumaW, kLumaH};
      }
      const std::vector<float> g = eg::grid_buffer(in, eg::delivery_detail_on(in));
      r->pipelines[c] =
          eg::make_pipeline(dev, r->engine.module, "k_grid",
                            eg::stage_constants(eg::grid_stages(in, eg::delivery_detail_on(in))));
      r->grids[c] = dev.create_buffer_init({"grid", std::as_bytes(std::span<const float>(g)),
                                            pg::BufferUsage::Storage | pg::BufferUsage::Uniform |
                                                pg::BufferUsage::CopyDst});
      const pg::TextureView photo_v = r->photo_t.create_view();
      r->strips[c] = eg::make_grid_strips(r->engine, kW, photo_v, r->grids[c]);
      r->groups[c] =
          eg::strip_slice_group(r->engine, r->engine.pipelines[eg::kGrid], r->strips[c], "k_grid",
                                 {{1, photo_v},
                                  {3, r->out_t.create_view()},
                                  {4, r->engine.sampler},
                                  {5, r->delta_t.create_view()},
                                  {6, r->luma_t.create_view()},
                                  {7, pg::BufferBinding{r->grids[c], 0, pg::kWholeSize}}});
    }
    const pg::ShaderModule module =
        dev.create_shader_module({"trivial", bench_gpu::kTrivialTextureWgsl});
    r->trivial = eg::make_pipeline(dev, module, "main");
    r->trivial_g = dev.create_bind_group({"trivial",
                                          r->trivial.get_bind_group_layout(0),
                                          {{0, r->photo_t.create_view()},
                                           {1, r->out_t.create_view()}}});
    // The delivery-size luma, once, as the first band of an export makes it.
    const pg::BindGroup ydown = bind(eg::kYdown, {{1, r->photo_t.create_view()},
                                                  {2, r->luma_t.create_view()},
                                                  {4, r->engine.sampler}});
    if (submit(*r, r->engine.pipelines[eg::kYdown], ydown, kLumaW, kLumaH) < 0) return nullptr;
    return r;
  }();
  return kept.get();
}

void BM_GridLook(benchmark::State& state) {
  const auto c = static_cast<Config>(state.range(0));
  state.SetLabel(kConfigNames[c]);
  Rig* r = rig();
  if (r == nullptr) return state.SkipWithError("no software Vulkan device");
  const pg::ComputePipeline& grid = r->pipelines[c];
  // Warm-up of both kernels.
  if (submit(*r, r->trivial, r->trivial_g, kW, kH) < 0 ||
      submit(*r, grid, r->trivial_g, kW, kH, c) < 0) {
    return state.SkipWithError("GPU failure");
  }
  double trivial = 0, total = 0, trivial_cpu = 0, total_cpu = 0;
  for (auto _ : state) {
    const double c0 = bench_gpu::cpu_now_ms();
    const double t = submit(*r, r->trivial, r->trivial_g, kW, kH);
    const double c1 = bench_gpu::cpu_now_ms();
    const double g = submit(*r, grid, r->trivial_g, kW, kH, c);
    const double c2 = bench_gpu::cpu_now_ms();
    if (t < 0 || g < 0) return state.SkipWithError("GPU failure");
    trivial += t;
    total += g;
    trivial_cpu += c1 - c0;
    total_cpu += c2 - c1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms"] = total / n;
  state.counters["trivial_ms"] = trivial / n;
  state.counters["x_trivial"] = total / trivial;
  state.counters["cpu_ms"] = total_cpu / n;
  state.counters["cpu_x_trivial"] = total_cpu / trivial_cpu;
  state.counters["ns_per_px"] = total / n * 1e6 / (double(kW) * kH);
}

BENCHMARK(BM_GridLook)->DenseRange(0, kConfigs - 1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(5);

}  // namespace
