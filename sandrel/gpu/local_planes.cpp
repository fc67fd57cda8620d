/*
 * Records guided filters on a batch as chains of element-wise dispatches and blurs. Each chain
 * writes pair planes, blurs them, turns the means into coefficients and blurs those too, before an
 * apply kernel combines them with the source plane. base_layer computes its coefficients on a
 * shrunken plane when sigma is large enough, and guided_cross takes the guide and the filtered
 * plane separately.
 */
#include "sandrel/gpu/local_planes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "base/saturate.h"
#include "sandrel/gpu/blur.h"
#include "sandrel/gpu/support.h"

namespace sandrel_gpu::render {

namespace {

std::uint32_t fword(float v) { return std::bit_cast<std::uint32_t>(v); }

}  // namespace

// The words are 32 bits wide, so n saturates, and floats in extra travel as raw bits made by
// fword. The four binding slots keep their places even when b or c is null.
void elementwise(ctx::Batch& batch, std::string_view kernel, std::uint64_t n,
                 std::initializer_list<std::uint32_t> extra, const ctx::DeviceBuffer& a,
                 const ctx::DeviceBuffer* b, const ctx::DeviceBuffer* c, const ctx::DeviceBuffer& dst) {
  std::vector<std::uint32_t> words{base::saturate_cast<std::uint32_t>(n)};
  words.insert(words.end(), extra.begin(), extra.end());
  const std::array<const ctx::DeviceBuffer*, 4> bind{&a, b, c, &dst};
  const auto g = groups256(n);
  batch.dispatch(kernel, words, bind, g[0], g[1], g[2]);
}

ctx::DeviceBuffer guided_coefficients(ctx::Batch& batch, const ctx::DeviceBuffer& p, std::uint64_t w,
                                      std::uint64_t h, float sigma, float eps) {
  const std::uint64_t n = w * h;
  ctx::DeviceBuffer pairs = batch.ctx->alloc(2 * n);
  elementwise(batch, "guided_pre", n, {}, p, nullptr, nullptr, pairs);
  ctx::DeviceBuffer means = blur_passes(batch, pairs, w, h, 2, sigma);
  ctx::DeviceBuffer coefficients = batch.ctx->alloc(2 * n);
  elementwise(batch, "guided_ab", n, {fword(eps)}, means, nullptr, nullptr, coefficients);
  return blur_passes(batch, coefficients, w, h, 2, sigma);
}

ctx::DeviceBuffer guided_filter(ctx::Batch& batch, const ctx::DeviceBuffer& p, std::uint64_t w, std::uint64_t h,
                                float sigma, float eps) {
  ctx::DeviceBuffer coefficients = guided_coefficients(batch, p, w, h, sigma, eps);
  ctx::DeviceBuffer out = batch.ctx->alloc(w * h);
  elementwise(batch, "guided_apply", w * h, {}, p, &coefficients, nullptr, out);
  return out;
}

// For example, sigma 10 gives floor(3.33) = 3, sigma 2 gives 0 and is raised to 1, and sigma 60
// gives 20 and is cut to 16.
std::uint32_t base_reduction(float sigma) {
  const float f = std::floor(sigma / 3.0f);
  return std::clamp(base::saturate_cast<std::uint32_t>(f), 1u, 16u);
}

ctx::DeviceBuffer base_layer(ctx::Batch& batch, const ctx::DeviceBuffer& p, std::uint64_t w, std::uint64_t h,
                             float sigma, float eps) {
  const std::uint32_t f = base_reduction(sigma);
  if (f < 2) return guided_filter(batch, p, w, h, sigma, eps);
  // Rounds up so that a partial last block still gets a pixel: w = 1001 with f = 3 gives 334.
  const std::uint64_t ws = std::max<std::uint64_t>((w + f - 1) / f, 1);
  const std::uint64_t hs = std::max<std::uint64_t>((h + f - 1) / f, 1);
  ctx::DeviceBuffer small = resize(batch, p, w, h, ws, hs, 1, sandrel_raster::ResampleFilter::Box);
  // sigma shrinks with the plane to cover the same extent of the image: 10 becomes 3.33 at f = 3.
  ctx::DeviceBuffer coarse = guided_coefficients(batch, small, ws, hs, sigma / static_cast<float>(f), eps);
  ctx::DeviceBuffer fine = resize(batch, coarse, ws, hs, w, h, 2, sandrel_raster::ResampleFilter::Bilinear);
  ctx::DeviceBuffer out = batch.ctx->alloc(w * h);
  // p is read at full size here, so only the coefficients have gone through the reduction.
  elementwise(batch, "guided_apply", w * h, {}, p, &fine, nullptr, out);
  return out;
}

ctx::DeviceBuffer guided_cross(ctx::Batch& batch, const ctx::DeviceBuffer& guide, const ctx::DeviceBuffer& p,
                               std::uint64_t w, std::uint64_t h, float sigma, std::uint32_t mode, float amount) {
  const std::uint64_t n = w * h;
  // Four values per pixel are needed, held as two pair planes; the word 0 or 1 tells xguided_pre
  // which pair to write.
  ctx::DeviceBuffer first = batch.ctx->alloc(2 * n);
  elementwise(batch, "xguided_pre", n, {0}, guide, &p, nullptr, first);
  ctx::DeviceBuffer second = batch.ctx->alloc(2 * n);
  elementwise(batch, "xguided_pre", n, {1}, guide, &p, nullptr, second);
  ctx::DeviceBuffer means = blur_passes(batch, first, w, h, 2, sigma);
  ctx::DeviceBuffer corr = blur_passes(batch, second, w, h, 2, sigma);
  ctx::DeviceBuffer coefficients = batch.ctx->alloc(2 * n);
  elementwise(batch, "xguided_ab", n, {fword(0.02f)}, means, &corr, nullptr, coefficients);
  ctx::DeviceBuffer blurred = blur_passes(batch, coefficients, w, h, 2, sigma);
  ctx::DeviceBuffer out = batch.ctx->alloc(n);
  // An odd mode passes amount on; an even one, 0 included, sends 0.0, so the argument has no
  // effect there.
  elementwise(batch, "xguided_apply", n, {mode, fword(mode % 2 == 1 ? amount : 0.0f)}, guide, &blurred, &p, out);
  return out;
}

}  // namespace sandrel_gpu::render
