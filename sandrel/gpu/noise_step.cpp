/*
 * Reduces luminance and then colour noise of an image on the device. local_planes runs the
 * luminance step as a guided filter, then either a plain chroma blur or, from process 6 on, the
 * joint colour filter. That filter takes a given noise model or measures one, derives a memory
 * budget, and works through the image in horizontal bands that overlap by a halo. Images too small
 * for it, or budgets too tight for a band, go through the CPU twin instead. One process-wide lock
 * lets a single render run its bands at a time.
 */
#include "sandrel/gpu/noise_step.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/saturate.h"
#include "base/thread.h"
#include "sandrel/gpu/backend.h"
#include "sandrel/gpu/blur.h"
#include "sandrel/gpu/local_planes.h"
#include "sandrel/gpu/nrcj_band.h"
#include "sandrel/gpu/support.h"
#include "sandrel/gpu/vram.h"
#include "sandrel/pipeline/kernel_settings.h"
#include "sandrel/pipeline/prepare_helpers.h"
#include "tovira/develop/nr.h"

namespace sandrel_gpu::render {

namespace {

// 384 MiB are held back for each running render. The fixed budget of 2 GiB applies when the free
// memory is unknown.
constexpr std::uint64_t kReservedPerRender = 384ull << 20;
constexpr std::uint64_t kFixedBudget = 2'147'483'648ull;

std::uint32_t fbits(float v) { return std::bit_cast<std::uint32_t>(v); }

void profile_line(const std::string& line) {
  if (backend::profile_enabled()) std::fwrite(line.data(), 1, line.size(), stderr);
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

std::mutex& joint_lock() {
  static std::mutex m;
  return m;
}

// Read and written only under the mutex of vram::memory(). The default value means that no refresh
// has been started yet, and the one time serves all adapters.
std::chrono::steady_clock::time_point& last_refresh() {
  static std::chrono::steady_clock::time_point t{};
  return t;
}

// The free device memory of the context's adapter, from the answer cache when it has one.
std::optional<std::uint64_t> free_memory(const ctx::Ctx& c) {
  vram::VramKey key{c.info.vendor_id, c.info.device_id, vram::parse_bus_id(c.info.pci_bus_id)};
  auto& mem = vram::memory();
  std::optional<vram::Answer> cached;
  bool refresh = false;
  {
    std::lock_guard lock(mem.mutex);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& e : mem.entries) {
      if (e.key == key) {
        cached = e.answer;
        // An answer is due for a refresh from 3 s of age, but refreshes start at least 10 s apart:
        // a 5 s old answer is used as it is when the last refresh began 6 s ago.
        if (now - e.stored >= std::chrono::seconds(3) &&
            (last_refresh() == std::chrono::steady_clock::time_point{} ||
             now - last_refresh() >= std::chrono::seconds(10))) {
          last_refresh() = now;
          refresh = true;
        }
      }
    }
  }
  // Captures key by value because a copy of this may run on a detached thread after free_memory
  // has returned.
  auto query = [key] {
    const auto free = vram::query_free(key);
    vram::remember(key, {free.has_value(), free.value_or(0)});
    return free;
  };
  // Without an entry the caller waits for the query. Otherwise it gets the cached answer, even
  // when a refresh has just been started or, for want of a thread, run right here.
  if (!cached) return query();
  if (refresh) {
    auto spawned = base::thread::spawn({"vram-query", 0}, [query] { (void)query(); });
    if (spawned) {
      spawned->detach();
    } else {
      (void)query();
    }
  }
  // A query that found nothing is remembered too; it yields no value, which sends joint_budget to
  // its fixed default.
  if (!cached->found) return std::nullopt;
  return cached->free_bytes;
}

// words[0] must be the item count, as the group counts are derived from it.
void joint_kernel(ctx::Batch& batch, std::string_view kernel, std::span<const std::uint32_t> words,
                  const ctx::DeviceBuffer* a, const ctx::DeviceBuffer* b, const ctx::DeviceBuffer& dst) {
  const std::array<const ctx::DeviceBuffer*, 3> bind{a, b, &dst};
  const auto g = groups256(words.empty() ? 0 : words[0]);
  batch.dispatch(kernel, words, bind, g[0], g[1], g[2]);
}

// The model measured on the device from the whole image.
tovira_develop::JointNoise measure_noise(ctx::Batch& batch, const ctx::DeviceBuffer& image, std::uint64_t w,
                                         std::uint64_t h, std::chrono::steady_clock::time_point start) {
  const std::uint64_t n = w * h;
  // Rounding up keeps the count within 131072 samples, and the odd step alternates between even
  // and odd pixel indices. For 6000 x 4000, 24,000,000 / 131072 rounds up to 184, becomes 185, and
  // gives 129,730 samples.
  const std::uint64_t stride = ((n + 131071) / 131072) | 1;
  const std::uint64_t count = (n + stride - 1) / stride;
  ctx::DeviceBuffer records = batch.ctx->alloc(11 * count);
  const std::array<std::uint32_t, 4> words{static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(w),
                                           static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(stride)};
  joint_kernel(batch, "nrcj_samples", words, &image, nullptr, records);
  const std::vector<float> v = batch.readback(records, 11 * count);
  profile_line(fmt::format("  gpu joint samples + read: {:.1f} ms\n", ms_since(start)));
  std::vector<tovira_develop::nrc_joint::NoiseSample> samples;
  for (std::uint64_t k = 0; k + 1 <= v.size() / 11; ++k) {
    // A record is 11 floats: a flag that is 1.0 for a usable sample, the brightness, then nine
    // squares. One non-finite value discards the whole sample.
    const float* r = &v[11 * k];
    if (r[0] != 1.0f) continue;
    if (!std::all_of(r + 1, r + 11, [](float x) { return std::isfinite(x); })) continue;
    tovira_develop::nrc_joint::NoiseSample s;
    s.brightness = r[1];
    std::copy(r + 2, r + 11, s.squares.begin());
    samples.push_back(s);
  }
  return tovira_develop::nrc_joint::fit_noise(samples);
}

ctx::DeviceBuffer joint_on_cpu(ctx::Batch& batch, const ctx::DeviceBuffer& image, std::uint64_t w, std::uint64_t h,
                               const sandrel_develop::DevelopSettings& settings, float s,
                               const std::optional<tovira_develop::JointNoise>& model) {
  const ctx::RgbImage back = batch.readback_rgb(image, w, h);
  sandrel_raster::Rgb32f host{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::size_t i = 0; i < back.pixels.size() && 3 * i + 2 < host.data.size(); ++i) {
    std::copy(back.pixels[i].begin(), back.pixels[i].end(), host.data.begin() + static_cast<std::ptrdiff_t>(3 * i));
  }
  // The device already reduced the luminance noise; the CPU twin adds the colour part only.
  sandrel_develop::DevelopSettings colour_only = settings;
  colour_only.detail.nr_luminance = 0.0;
  sandrel_pipeline::nrc_joint::run_cpu(host, colour_only, s, model);
  return batch.ctx->upload(host.data.data(), host.data.size());
}

ctx::DeviceBuffer joint(ctx::Batch& batch, ctx::DeviceBuffer image, std::uint64_t w, std::uint64_t h,
                        const sandrel_develop::DevelopSettings& settings, const tovira_develop::KernelSettings& ks,
                        float s, const std::optional<tovira_develop::JointNoise>& given) {
  const auto sigma = tovira_develop::nrc_joint::filter_sigma(ks, s);
  if (!sigma) return image;
  if (w < 3 || h < 3) return joint_on_cpu(batch, image, w, h, settings, s, given);
  const float a = static_cast<float>(tovira_develop::nr::fraction(ks.detail.nr_color, 0.0));
  // The first quarter of a drives the strength, the rest drives hs below: a = 0.1 gives 0.4, and
  // from 0.25 on the strength is 1.
  const float strength = std::clamp(4.0f * a, 0.0f, 1.0f);
  // Written negated so that a NaN strength also leaves the colour unchanged.
  if (!(strength > 0.0f)) return batch.copy(image, 3 * w * h);
  const auto start = std::chrono::steady_clock::now();
  tovira_develop::JointNoise model = given ? *given : measure_noise(batch, image, w, h, start);
  profile_line(fmt::format("  gpu joint noise model: {:.1f} ms\n", ms_since(start)));
  const float detail = static_cast<float>(tovira_develop::nr::fraction(ks.detail.nr_color_detail, 50.0));
  // Replaces the tolerance of a given model as well: detail 0 gives 1.5, 0.5 gives 1.0 and 1 gives
  // 0.5.
  model.tolerance = std::clamp(1.5f - detail, 0.5f, 1.5f);
  const auto schedule = tovira_develop::nrc_joint::diffusion_schedule(*sigma, w, h);
  std::vector<DiffusionStep> steps;
  for (const auto& p : schedule) steps.push_back({static_cast<std::uint32_t>(p.stride), p.rate});
  const std::uint64_t halo = joint_halo(schedule);
  const std::optional<std::uint64_t> free = free_memory(*batch.ctx);

  // Held from the budget to the last band, so that two renders do not both plan with the same free
  // memory.
  std::unique_lock lock(joint_lock());
  const char* env = std::getenv("NRV2_GPU_BAND_MB");
  const std::uint32_t renders = renders_in_flight().load();
  const JointBudget budget = joint_budget(env ? std::optional<std::string_view>(env) : std::nullopt, free,
                                          ctx::counters().pooled_bytes.load(), renders);
  profile_line(fmt::format("  gpu joint budget: {} MB ({}, {} render(s) on the device)\n", budget.bytes >> 20,
                           budget.mode, renders));
  const std::uint64_t rows = band_rows(w, h, batch.ctx->thread_limit(), budget.bytes);
  std::uint64_t core = h;
  const bool one = rows >= h;
  if (!one) {
    // With no more rows than two halos, core would be zero or wrap around. The lock is dropped
    // first so that the CPU pass does not hold up other renders.
    if (rows <= 2 * halo) {
      lock.unlock();
      return joint_on_cpu(batch, image, w, h, settings, s, given);
    }
    core = rows - 2 * halo;
  }
  // a = 0.25 gives hs 0, threshold 64 and share 0.5; a = 0.625 gives 0.5, 44.5 and 0.75; a = 1
  // gives 1, 25 and 1.
  const float hs = std::clamp((a - 0.25f) / 0.75f, 0.0f, 1.0f);
  const float threshold = 64.0f - 39.0f * hs;
  const float share = 0.5f + 0.5f * hs;
  const NoiseWords words{model.alpha[0], model.alpha[1], model.alpha[2], model.beta[0], model.beta[1],
                         model.beta[2], model.ymax[0], model.ymax[1], model.ymax[2], model.tolerance};
  ctx::DeviceBuffer out = batch.ctx->alloc(3 * w * h);
  // Each band writes rows z to end but reads a halo more on both sides, cut at the image edges.
  // With h = 4000, rows = 1500 and halo = 100, core is 1300: the second band writes 1300 to 2600
  // from rows 1200 to 2700, and the fourth writes the last 100 rows.
  for (std::uint64_t z = 0; z < h; z += core) {
    const std::uint64_t end = std::min(z + core, h);
    const std::uint64_t lo = one ? 0 : (z >= halo ? z - halo : 0);
    const std::uint64_t hi = one ? h : std::min(end + halo, h);
    ctx::DeviceBuffer chroma = setup_nrcj_pass(batch, image, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(lo),
                                               static_cast<std::uint32_t>(hi - lo), words, threshold, share, steps);
    // The third word is the first output pixel, the fourth the image pixel at which chroma begins,
    // because chroma holds only rows lo to hi.
    const std::array<std::uint32_t, 4> recon{static_cast<std::uint32_t>((end - z) * w), fbits(strength),
                                             static_cast<std::uint32_t>(z * w), static_cast<std::uint32_t>(lo * w)};
    joint_kernel(batch, "nrcj_recon", recon, &image, &chroma, out);
    // The budget covers the working planes of one band, so this band's plane is let go and its
    // work finished before the next one is set up.
    chroma = ctx::DeviceBuffer{};
    batch.submit_wait();
  }
  return out;
}

}  // namespace

std::atomic<std::uint32_t>& renders_in_flight() {
  static std::atomic<std::uint32_t> count{0};
  return count;
}

std::optional<std::uint64_t> parse_band_mb(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tests whether v * 10 + d would pass the 64-bit maximum before computing it, so an overlong
    // number gives none instead of wrapping.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A readable switch text wins, even "0"; an unreadable one is ignored. Otherwise idle pooled bytes
// count as available, and the reserve is taken off for at least one render: 3072 MiB free, 512 MiB
// idle and 2 renders give 3584 - 768 = 2816 MiB. A reserve larger than that leaves 0 rather than
// wrapping.
JointBudget joint_budget(std::optional<std::string_view> switch_text, std::optional<std::uint64_t> free_bytes,
                         std::uint64_t idle_bytes, std::uint32_t renders) {
  if (switch_text) {
    if (const auto mb = parse_band_mb(*switch_text)) return {base::sat_mul(*mb, 1ull << 20), "NRV2_GPU_BAND_MB"};
  }
  if (free_bytes) {
    const std::uint64_t have = base::sat_add(*free_bytes, idle_bytes);
    const std::uint64_t reserve = base::sat_mul(std::max<std::uint64_t>(renders, 1), kReservedPerRender);
    return {have > reserve ? have - reserve : 0, "free device memory"};
  }
  return {kFixedBudget, "fixed default"};
}

// Strides 1, 2 and 4 give 10 + 2 * 7 + 4 = 28 rows; an empty schedule gives 10.
std::uint64_t joint_halo(std::span<const tovira_develop::nrc_joint::Pass> schedule) {
  std::uint64_t sum = 0, largest = 0;
  for (const auto& p : schedule) {
    sum += p.stride;
    largest = std::max<std::uint64_t>(largest, p.stride);
  }
  return 10 + 2 * sum + largest;
}

// A row costs 12 bytes per pixel against the binding limit and 48 against the budget, after the
// full-size output is paid for. For 6000 x 4000, a 128 MiB limit allows 1864 rows and a 2 GiB
// budget 6456, so the result is 1864. A budget that does not exceed the output gives 0, which
// joint answers with the CPU path.
std::uint64_t band_rows(std::uint64_t w, std::uint64_t h, std::uint64_t binding_limit, std::uint64_t budget) {
  if (w == 0) return h;
  const std::uint64_t by_limit = std::max<std::uint64_t>(binding_limit / base::sat_mul(12, w), 1);
  const std::uint64_t out_bytes = base::sat_mul(12, base::sat_mul(w, h));
  const std::uint64_t by_budget = (budget > out_bytes ? budget - out_bytes : 0) / base::sat_mul(48, w);
  return std::min(by_limit, by_budget);
}

ctx::DeviceBuffer local_planes(ctx::Batch& batch, ctx::DeviceBuffer image, std::uint64_t w, std::uint64_t h,
                               const sandrel_develop::DevelopSettings& settings, float s,
                               const std::optional<tovira_develop::JointNoise>& model) {
  const tovira_develop::KernelSettings ks = sandrel_pipeline::kernel_settings(settings);
  const tovira_develop::nr::NrParams p = tovira_develop::nr::params(ks, s);
  const std::uint64_t n = w * h;
  if (p.luminance_on != 0) {
    ctx::DeviceBuffer l = batch.ctx->alloc(n);
    elementwise(batch, "log_lum_k", n, {}, image, nullptr, nullptr, l);
    ctx::DeviceBuffer f = guided_filter(batch, l, w, h, p.luminance_radius, p.luminance_eps);
    ctx::DeviceBuffer next = batch.ctx->alloc(3 * n);
    elementwise(batch, "nr_lum", n, {fbits(p.luminance_strength)}, image, &l, &f, next);
    // The colour step starts from this result, and joint_on_cpu relies on it when it sets the
    // luminance amount to zero.
    image = std::move(next);
  }
  if (p.colour_on == 0) return image;
  if (settings.process < 6) {
    ctx::DeviceBuffer chroma = batch.ctx->alloc(3 * n);
    elementwise(batch, "chroma_k", n, {}, image, nullptr, nullptr, chroma);
    ctx::DeviceBuffer blurred = blur_passes(batch, chroma, w, h, 3, p.colour_sigma);
    ctx::DeviceBuffer next = batch.ctx->alloc(3 * n);
    elementwise(batch, "nr_col", n, {fbits(p.colour_blend)}, image, &chroma, &blurred, next);
    return next;
  }
  return joint(batch, std::move(image), w, h, settings, ks, s, model);
}

}  // namespace sandrel_gpu::render
