/*
 * Packs the parameters of three image steps into 32-bit words and records their kernels into the
 * batch, with 3 * n values per image of n pixels. White balance and red eye are one dispatch each
 * into a fresh buffer. Defringe is a chain in which each pass reads buffers filled by earlier
 * ones, so the recording order matters.
 */
#include "sandrel/gpu/wb_steps.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "sandrel/gpu/local_planes.h"
#include "sandrel/gpu/support.h"

namespace sandrel_gpu::render {

namespace {

// Keeps the bit pattern rather than the value: 1.0f becomes 0x3F800000, not 1.
std::uint32_t bits_of(float v) { return std::bit_cast<std::uint32_t>(v); }

}  // namespace

ctx::DeviceBuffer white_balance(ctx::Batch& batch, const ctx::DeviceBuffer& image, std::uint64_t w,
                                std::uint64_t h, const std::optional<std::array<float, 9>>& matrix) {
  const std::uint64_t n = w * h;
  std::vector<std::uint32_t> words{matrix ? 1u : 0u};
  // Without a matrix, nine zeros still follow the 0 flag, so the block is 11 words long either
  // way: n, flag, matrix.
  for (std::size_t k = 0; k < 9; ++k) words.push_back(matrix ? bits_of((*matrix)[k]) : 0u);
  std::vector<std::uint32_t> all{static_cast<std::uint32_t>(n)};
  all.insert(all.end(), words.begin(), words.end());
  ctx::DeviceBuffer out = batch.ctx->alloc(3 * n);
  const std::array<const ctx::DeviceBuffer*, 4> bind{&image, nullptr, nullptr, &out};
  const auto g = groups256(n);
  batch.dispatch("wb_k", all, bind, g[0], g[1], g[2]);
  return out;
}

ctx::DeviceBuffer defringe(ctx::Batch& batch, const ctx::DeviceBuffer& image, std::uint64_t w, std::uint64_t h,
                           const sandrel_pipeline::optics::DefringeParams& params) {
  const std::uint64_t n = w * h;
  ctx::DeviceBuffer lab = batch.ctx->alloc(3 * n);
  elementwise(batch, "fringe_lab", n, {}, image, nullptr, nullptr, lab);
  ctx::DeviceBuffer lightness = batch.ctx->alloc(n);
  elementwise(batch, "subsample", n, {3}, lab, nullptr, nullptr, lightness);
  // Capped at the longer side, in 64 bits before narrowing: a radius of 500 on a 300 by 200 image
  // becomes 300.
  const auto r = static_cast<std::uint32_t>(std::min<std::uint64_t>(params.radius, std::max(w, h)));
  const auto uw = static_cast<std::uint32_t>(w), uh = static_cast<std::uint32_t>(h);
  ctx::DeviceBuffer lo = min_max(batch, lightness, n, uw, uh, r, 0);
  ctx::DeviceBuffer hi = min_max(batch, lightness, n, uw, uh, r, 1);
  // The last pass is given lab, not image, as input, so the original colours reach it through this
  // copy in its output buffer.
  ctx::DeviceBuffer out = batch.copy(image, 3 * n);
  elementwise(batch, "fringe_apply", n,
              {bits_of(params.purple.lo), bits_of(params.purple.hi), bits_of(params.green.lo),
               bits_of(params.green.hi), bits_of(params.purple.strength), bits_of(params.green.strength)},
              lab, &lo, &hi, out);
  return out;
}

std::optional<ctx::DeviceBuffer> red_eye(ctx::Batch& batch, const ctx::DeviceBuffer& image, std::uint64_t w,
                                         std::uint64_t h, std::span<const sandrel_pipeline::redeye::EyeK> eyes) {
  if (eyes.empty()) return std::nullopt;
  const std::size_t count = std::min(eyes.size(), kMaxEyes);
  const std::uint64_t n = w * h;
  // Three header words, then nine per eye, so two eyes make 21 words. Eyes past kMaxEyes are
  // dropped from the end.
  std::vector<std::uint32_t> words{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(w),
                                   static_cast<std::uint32_t>(count)};
  for (std::size_t k = 0; k < count; ++k) {
    const auto& e = eyes[k];
    const auto& l = e.catchlight;
    // A missing catchlight is written as a 0 flag and three zeros, which keeps every eye at nine
    // words.
    for (const float v : {e.cx, e.cy, e.r, e.darken, e.pet ? 1.0f : 0.0f, l ? 1.0f : 0.0f, l ? l->x : 0.0f,
                          l ? l->y : 0.0f, l ? l->r : 0.0f}) {
      words.push_back(bits_of(v));
    }
  }
  ctx::DeviceBuffer out = batch.ctx->alloc(3 * n);
  const std::array<const ctx::DeviceBuffer*, 4> bind{&image, nullptr, nullptr, &out};
  const auto g = groups256(n);
  batch.dispatch("redeye_k", words, bind, g[0], g[1], g[2]);
  return out;
}

}  // namespace sandrel_gpu::render
