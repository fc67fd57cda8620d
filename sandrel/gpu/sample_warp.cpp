/*
 * Prepares the two inputs of a warped resample: a flat block of 32-bit words and a bit mask of
 * covered output pixels. The block holds sizes and flags as integers and geometry as float bits,
 * at fixed positions that its reader must share. The mask is built in parallel bands, asking first
 * about a whole block and then, where that leaves doubt, about single pixels. Neither function
 * keeps state, but both need the same warp for their results to agree.
 */
#include "sandrel/gpu/sample_warp.h"

#include <algorithm>
#include <bit>

#include "base/parallel.h"
#include "sandrel/pipeline/optics/coverage.h"

namespace sandrel_gpu::render {

namespace {

// Narrows to float before taking the bits, so 1.0 becomes 0x3f800000.
std::uint32_t fbits(double v) { return std::bit_cast<std::uint32_t>(static_cast<float>(v)); }

}  // namespace

std::array<std::uint32_t, kSampleWarpWords> pack_sample_warp(const sandrel_pipeline::optics::Warp& warp,
                                                             std::uint32_t bw, std::uint32_t bh,
                                                             std::uint32_t w, std::uint32_t h,
                                                             const std::array<double, 6>& affine, double sx,
                                                             double sy) {
  // Starts zeroed, so without a lens warp or vignette the flags at 29 and 54 and the words they
  // govern stay 0.
  std::array<std::uint32_t, kSampleWarpWords> p{};
  p[0] = bw;
  p[1] = bh;
  p[2] = w;
  p[3] = h;
  for (std::size_t k = 0; k < 6; ++k) p[4 + k] = fbits(affine[k]);
  p[10] = fbits(sx);
  p[11] = fbits(sy);
  p[12] = fbits(warp.w);
  p[13] = fbits(warp.h);
  p[14] = warp.persp.is_identity() ? 0 : 1;
  for (std::size_t k = 0; k < 9; ++k) p[15 + k] = fbits(warp.persp_inv.m[k]);
  p[24] = fbits(warp.k1);
  for (std::size_t k = 0; k < 3; ++k) p[25 + k] = fbits(warp.ca[k]);
  p[28] = fbits(warp.lens_dist);
  if (warp.lens && warp.lens->warp) {
    const auto& e = *warp.lens->warp;
    p[29] = 1;
    for (std::size_t c = 0; c < 3; ++c) {
      // Three planes of six coefficients fill words 30 to 47; plane 2, coefficient 5 lands at 30 +
      // 12 + 5 = 47.
      for (std::size_t k = 0; k < 6; ++k) p[30 + 6 * c + k] = fbits(e.planes[c][k]);
    }
    p[48] = fbits(e.center.x);
    p[49] = fbits(e.center.y);
    p[50] = fbits(e.radius);
  }
  p[51] = fbits(warp.vig_stops);
  p[52] = fbits(warp.vig_power);
  p[53] = fbits(warp.lens_vig);
  if (warp.lens && warp.lens->vignette) {
    const auto& v = *warp.lens->vignette;
    p[54] = 1;
    for (std::size_t k = 0; k < 5; ++k) p[55 + k] = fbits(v.k[k]);
    p[60] = fbits(v.center.x);
    p[61] = fbits(v.center.y);
    p[62] = fbits(v.radius);
  }
  p[63] = warp.per_channel() ? 1 : 0;
  p[64] = warp.gain_active() ? 1 : 0;
  return p;
}

void coverage_mask(std::span<std::uint32_t> mask, std::uint64_t w, std::uint64_t row_words,
                   const sandrel_develop::Affine& affine, const sandrel_pipeline::optics::Warp& warp) {
  using sandrel_pipeline::optics::BlockCoverage;
  // Keeps the division below from dividing by zero.
  if (row_words == 0) return;
  const std::uint64_t h = mask.size() / row_words;
  const std::uint64_t bands = (h + 15) / 16;
  base::parallel::for_each(bands, [&](std::size_t band) {
    const std::uint64_t y0 = 16 * band;
    const std::uint64_t y1 = std::min<std::uint64_t>(y0 + 16, h);
    for (std::uint64_t k = 0; k < row_words; ++k) {
      const std::uint64_t x0 = 32 * k;
      const std::uint64_t x1 = std::min<std::uint64_t>(x0 + 32, w);
      const std::uint64_t n = x1 > x0 ? x1 - x0 : 0;
      // A 32-bit shift by 32 is undefined, hence the separate full-word case. With w = 70 the
      // third word has n = 6 and full = 0x3f, so bits past the row end stay clear.
      const std::uint32_t full = n >= 32 ? ~0u : (std::uint32_t{1} << n) - 1;
      const BlockCoverage block = sandrel_pipeline::optics::block_coverage(warp, affine, x0, x1, y0, y1);
      for (std::uint64_t y = y0; y < y1; ++y) {
        std::uint32_t word = 0;
        if (block == BlockCoverage::Inside) {
          word = full;
        } else if (block == BlockCoverage::Undecided) {
          for (std::uint64_t x = x0; x < x1; ++x) {
            if (sandrel_pipeline::optics::pixel_coverage(warp, affine, x, y)) word |= std::uint32_t{1} << (x - x0);
          }
        }
        // Stored for uncovered blocks too, which overwrites old contents with 0. Bands own
        // separate rows, so these writes need no lock.
        mask[y * row_words + k] = word;
      }
    }
  });
}

}  // namespace sandrel_gpu::render
