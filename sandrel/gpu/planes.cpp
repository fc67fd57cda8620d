/*
 * Records the kernels that turn the wb/nr image into the planes used by local adjustments. The log
 * luminance is made first and is the input of the base, clarity, texture and sharpen planes, while
 * the dark and chroma planes start from the RGB image. Each function returns a new buffer and
 * leaves its input as it was. Work is recorded in the caller's batch, except that the dark plane
 * also has to read samples back to compute its airlight on the CPU.
 */
#include "sandrel/gpu/planes.h"

#include <array>
#include <vector>

#include "sandrel/gpu/blur.h"
#include "sandrel/gpu/local_planes.h"
#include "sandrel/gpu/support.h"
#include "sandrel/raster/blur.h"
#include "tovira/develop/stats.h"

namespace sandrel_gpu::render {

ctx::DeviceBuffer log_lum_plane(ctx::Batch& batch, const ctx::DeviceBuffer& image, std::uint64_t w,
                                std::uint64_t h) {
  ctx::DeviceBuffer out = batch.ctx->alloc(w * h);
  elementwise(batch, "log_lum_k", w * h, {}, image, nullptr, nullptr, out);
  return out;
}

ctx::DeviceBuffer base_plane(ctx::Batch& batch, const ctx::DeviceBuffer& log_l, std::uint64_t w, std::uint64_t h,
                             float radius, std::uint32_t median_radius, std::uint32_t process) {
  // A zero median radius skips the prefilter for every process version, so process matters only
  // when there is a median.
  if (median_radius == 0) return base_layer(batch, log_l, w, h, radius, 0.35f);
  const auto uw = static_cast<std::uint32_t>(w), uh = static_cast<std::uint32_t>(h);
  ctx::DeviceBuffer full = median_hv(batch, log_l, uw, uh, median_radius);
  if (process < 8) return base_layer(batch, full, w, h, radius, 0.35f);
  // Rounding up keeps a side of 1 or 2 pixels at 1 instead of 0; a width of 100 becomes 34.
  const std::uint64_t ws = (w + 2) / 3, hs = (h + 2) / 3;
  ctx::DeviceBuffer small = resize(batch, log_l, w, h, ws, hs, 1, sandrel_raster::ResampleFilter::Box);
  // The same radius on the reduced plane reaches about three times as far in the full image:
  // radius 4 covers about 12 full-size pixels each way.
  ctx::DeviceBuffer small_med = median_hv(batch, small, static_cast<std::uint32_t>(ws), static_cast<std::uint32_t>(hs),
                                          median_radius);
  ctx::DeviceBuffer back = resize(batch, small_med, ws, hs, w, h, 1, sandrel_raster::ResampleFilter::Bilinear);
  ctx::DeviceBuffer pre = batch.ctx->alloc(w * h);
  // The two medians act as per-pixel limits on the original log luminance, so a value already
  // between them passes unchanged and keeps its detail, which a plain median would lose.
  elementwise(batch, "clamp_between_k", w * h, {}, log_l, &full, &back, pre);
  return base_layer(batch, pre, w, h, radius, 0.35f);
}

ctx::DeviceBuffer clarity_plane(ctx::Batch& batch, const ctx::DeviceBuffer& log_l, std::uint64_t w,
                                std::uint64_t h, float radius) {
  return base_layer(batch, log_l, w, h, radius, 0.8f);
}

ctx::DeviceBuffer texture_plane(ctx::Batch& batch, const ctx::DeviceBuffer& log_l, std::uint64_t w,
                                std::uint64_t h, float sigma) {
  return blur_passes(batch, log_l, w, h, 1, sigma);
}

ctx::DeviceBuffer sharpen_plane(ctx::Batch& batch, const ctx::DeviceBuffer& log_l, std::uint64_t w,
                                std::uint64_t h, float sigma) {
  // The kernel words carry the tap radius, not the tap count: 7 taps give 7 / 2 = 3, the centre
  // being index 3.
  const std::vector<float> taps = sandrel_raster::blur::taps(sigma);
  ctx::DeviceBuffer tb = batch.ctx->upload(taps.data(), taps.size());
  ctx::DeviceBuffer scratch = batch.ctx->alloc(w * h);
  ctx::DeviceBuffer out = batch.ctx->alloc(w * h);
  const std::array<std::uint32_t, 3> words{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                           static_cast<std::uint32_t>(taps.size() / 2)};
  const auto g = tiles16(w, h);
  const std::array<const ctx::DeviceBuffer*, 3> first{&log_l, &tb, &scratch};
  batch.dispatch("gauss_h", words, first, g[0], g[1], g[2]);
  // The vertical pass reads what the horizontal pass wrote to scratch, so the two dispatches must
  // stay in this order.
  const std::array<const ctx::DeviceBuffer*, 3> second{&scratch, &tb, &out};
  batch.dispatch("gauss_v", words, second, g[0], g[1], g[2]);
  return out;
}

DarkPlane dark_plane(ctx::Batch& batch, const ctx::DeviceBuffer& image, std::uint64_t w, std::uint64_t h,
                     float radius) {
  const std::uint64_t n = w * h;
  ctx::DeviceBuffer dark = batch.ctx->alloc(n);
  elementwise(batch, "dark_k", n, {}, image, nullptr, nullptr, dark);
  DarkPlane out{blur_passes(batch, dark, w, h, 1, radius)};
  // Rounding up counts indices 0, 7, 14 and so on below n: 100 pixels give 15 samples, the last at
  // index 98. Plain division would give 14 and miss it.
  const std::uint64_t count = (n + 6) / 7;
  ctx::DeviceBuffer samples = batch.ctx->alloc(count);
  elementwise(batch, "subsample", count, {7}, out.plane, nullptr, nullptr, samples);
  // The samples come from the blurred plane, not from dark. Reading only a seventh of it keeps the
  // transfer small, but the caller still waits for the device here.
  out.airlight = tovira_develop::stats::quantile_995(batch.readback(samples, count));
  return out;
}

ctx::DeviceBuffer chroma_plane(ctx::Batch& batch, const ctx::DeviceBuffer& image, std::uint64_t w,
                               std::uint64_t h, float sigma) {
  // Three values a pixel, so the buffer is 3 * w * h while the dispatch stays at w * h; the blur
  // is told of the three channels.
  ctx::DeviceBuffer chroma = batch.ctx->alloc(3 * w * h);
  elementwise(batch, "chroma_k", w * h, {}, image, nullptr, nullptr, chroma);
  return blur_passes(batch, chroma, w, h, 3, sigma);
}

}  // namespace sandrel_gpu::render
