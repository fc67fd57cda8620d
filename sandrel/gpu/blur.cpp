/*
 * Blurs and resizes images of interleaved float channels, on the graphics card where the kernels'
 * loops stay within kLoopBudget and on the host otherwise. Both drivers first answer the unchanged
 * case with a copy, then hold the longest loop against the budget, and then record horizontal work
 * followed by vertical work into the batch. The host path reads the source back, splits it into
 * planes, runs the raster code on them and uploads the joined result.
 */
#include "sandrel/gpu/blur.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/saturate.h"
#include "sandrel/raster/blur.h"

namespace sandrel_gpu::render {

namespace {

std::uint32_t blur_u32(std::uint64_t v) { return base::saturate_cast<std::uint32_t>(v); }
// Rounds a / b up, so blur_ceil(130, 64) is 3; b must not be 0.
std::uint32_t blur_ceil(std::uint64_t a, std::uint64_t b) { return blur_u32((a + b - 1) / b); }

// Splits interleaved channels into planes and joins them again.
std::vector<sandrel_raster::Plane32f> split(const std::vector<float>& v, std::uint64_t w, std::uint64_t h,
                                            std::uint32_t nc) {
  std::vector<sandrel_raster::Plane32f> planes(nc, sandrel_raster::Plane32f{std::vector<float>(w * h), w, h});
  for (std::uint64_t i = 0; i < w * h; ++i) {
    for (std::uint32_t c = 0; c < nc; ++c) planes[c].data[i] = v[i * nc + c];
  }
  return planes;
}

std::vector<float> join(const std::vector<sandrel_raster::Plane32f>& planes) {
  // The cell count comes from the first plane, not from the source size, so a host resize may
  // change it as long as all planes end up equally large.
  const std::size_t n = planes.empty() ? 0 : planes[0].data.size();
  std::vector<float> v(n * planes.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < planes.size(); ++c) v[i * planes.size() + c] = planes[c].data[i];
  }
  return v;
}

// The buffer read back, changed plane by plane on the host and uploaded again.
template <class F>
ctx::DeviceBuffer on_host(ctx::Batch& batch, const ctx::DeviceBuffer& src, std::uint64_t w, std::uint64_t h,
                          std::uint32_t nc, F&& change) {
  const std::vector<float> v = batch.readback(src, base::sat_mul(base::sat_mul(w, h), nc));
  std::vector<sandrel_raster::Plane32f> planes = split(v, w, h, nc);
  for (auto& p : planes) p = change(p);
  const std::vector<float> out = join(planes);
  return batch.ctx->upload(out.data(), out.size());
}

}  // namespace

// Radius 7 gives 16 rows, 8 gives 17, 63 gives 127, and from 64 on the count stays at 128.
std::uint32_t box_rows(std::uint32_t r) {
  if (r <= 7) return 16;
  if (r <= 63) return 2 * r + 1;
  return 128;
}

ctx::DeviceBuffer blur_passes(ctx::Batch& batch, const ctx::DeviceBuffer& src, std::uint64_t w, std::uint64_t h,
                              std::uint32_t nc, float sigma) {
  const std::uint64_t n = base::sat_mul(base::sat_mul(w, h), nc);
  // Written as a negated test so that a NaN sigma lands here too; sigma <= 0.3f would be false for
  // it.
  if (w == 0 || h == 0 || !(sigma > 0.3f)) return batch.copy(src, n);
  const auto radii = sandrel_raster::blur::box_radii(sigma, w, h);
  if (radii[0] == 0 && radii[1] == 0 && radii[2] == 0) return batch.copy(src, n);
  // The widest radius decides for the whole blur. At 32,435 a thread needs 64,871 + 128 = 64,999
  // iterations and the passes stay on the card; at 32,436 it needs 65,001 and all planes go to the
  // host.
  const std::uint64_t widest = *std::max_element(radii.begin(), radii.end());
  if (2 * widest + 1 + box_rows(blur_u32(widest)) > kLoopBudget) {
    return on_host(batch, src, w, h, nc,
                   [sigma](const sandrel_raster::Plane32f& p) { return sandrel_raster::blur::gaussian(p, sigma); });
  }
  ctx::DeviceBuffer a = batch.ctx->alloc(n);
  ctx::DeviceBuffer b = batch.ctx->alloc(n);
  // The passes alternate between two scratch buffers: src to a, a to b, b to a. Three non-zero
  // radii make six passes, and the last one writes b. The early return above leaves at least one
  // non-zero radius, so from no longer points at src after the loops.
  const ctx::DeviceBuffer* from = &src;
  ctx::DeviceBuffer* to = &a;
  for (const bool vertical : {false, true}) {
    for (const std::size_t radius : radii) {
      if (radius == 0) continue;
      const std::uint32_t r = blur_u32(radius);
      const std::uint32_t ch = box_rows(r);
      const std::array<std::uint32_t, 5> words{blur_u32(w), blur_u32(h), nc, r, ch};
      const std::array<const ctx::DeviceBuffer*, 2> bind{from, to};
      if (vertical) {
        // With h = 1080 and r = 10, ch is 21, so 52 runs of rows cover the height and 13 groups
        // take them four at a time.
        batch.dispatch("box_v", words, bind, blur_ceil(w, 64), std::max<std::uint32_t>(1, blur_ceil(blur_ceil(h, ch), 4)));
      } else {
        batch.dispatch("box_h", words, bind, blur_ceil(w, 64), blur_ceil(h, 4));
      }
      from = to;
      to = to == &a ? &b : &a;
    }
  }
  return std::move(from == &a ? a : b);
}

std::vector<std::uint32_t> resample_table(std::size_t src_len, std::size_t dst_len,
                                          sandrel_raster::ResampleFilter filter) {
  const sandrel_raster::ResampleWeights weights = sandrel_raster::resample::weights(src_len, dst_len, filter);
  std::vector<std::uint32_t> table(3 * weights.size());
  std::uint64_t appended = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    table[3 * i] = blur_u32(weights[i].first);
    table[3 * i + 1] = blur_u32(weights[i].weights.size());
    // Offsets count from the start of the whole table, header included. Two outputs with 3 and 2
    // taps get offsets 6 and 9 in a table of 11 words, which holds only because the weights are
    // appended below in the same order.
    table[3 * i + 2] = blur_u32(3 * weights.size() + appended);
    appended += weights[i].weights.size();
  }
  table.reserve(table.size() + appended);
  for (const auto& e : weights) {
    for (const float v : e.weights) table.push_back(std::bit_cast<std::uint32_t>(v));
  }
  return table;
}

ctx::DeviceBuffer resize(ctx::Batch& batch, const ctx::DeviceBuffer& src, std::uint64_t sw, std::uint64_t sh,
                         std::uint64_t dw, std::uint64_t dh, std::uint32_t nc,
                         sandrel_raster::ResampleFilter filter) {
  dw = std::max<std::uint64_t>(dw, 1);
  dh = std::max<std::uint64_t>(dh, 1);
  if (sw == dw && sh == dh) return batch.copy(src, base::sat_mul(base::sat_mul(sw, sh), nc));
  auto most_taps = [](const std::vector<std::uint32_t>& table, std::uint64_t len) {
    std::uint64_t most = 0;
    for (std::uint64_t i = 0; i < len; ++i) most = std::max<std::uint64_t>(most, table[3 * i + 1]);
    return most;
  };
  const std::vector<std::uint32_t> th = resample_table(sw, dw, filter);
  const std::vector<std::uint32_t> tv = resample_table(sh, dh, filter);
  // With four channels, 16,249 taps cost exactly 65,000 and stay on the card; one tap more sends
  // both directions to the host.
  if (nc * (std::max(most_taps(th, dw), most_taps(tv, dh)) + 1) > kLoopBudget) {
    return on_host(batch, src, sw, sh, nc, [&](const sandrel_raster::Plane32f& p) {
      return p.resize_h(dw, filter).resize_v(dh, filter);
    });
  }
  ctx::DeviceBuffer table_h = batch.ctx->upload(th.data(), th.size());
  // The first stage changes the width alone, so the intermediate image is dw x sh, and the second
  // stage must be given dw as its source width.
  ctx::DeviceBuffer tmp = batch.ctx->alloc(base::sat_mul(base::sat_mul(dw, sh), nc));
  const std::array<std::uint32_t, 4> wh{blur_u32(sw), blur_u32(sh), blur_u32(dw), nc};
  const std::array<const ctx::DeviceBuffer*, 3> bh{&src, &table_h, &tmp};
  batch.dispatch("resize_h", wh, bh, std::max<std::uint32_t>(1, blur_ceil(dw, 16)),
                 std::max<std::uint32_t>(1, blur_ceil(sh, 16)));
  ctx::DeviceBuffer table_v = batch.ctx->upload(tv.data(), tv.size());
  ctx::DeviceBuffer out = batch.ctx->alloc(base::sat_mul(base::sat_mul(dw, dh), nc));
  const std::array<std::uint32_t, 4> wv{blur_u32(dw), blur_u32(sh), blur_u32(dh), nc};
  const std::array<const ctx::DeviceBuffer*, 3> bv{&tmp, &table_v, &out};
  batch.dispatch("resize_v", wv, bv, std::max<std::uint32_t>(1, blur_ceil(dw, 16)),
                 std::max<std::uint32_t>(1, blur_ceil(dh, 16)));
  return out;
}

}  // namespace sandrel_gpu::render
