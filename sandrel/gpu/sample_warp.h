// The warped sample of the GPU render: the 65 parameter words of the `sample_warp` kernel packed
// from the frame's warp, and the coverage bit mask that says, decided on the CPU in double
// precision, which output pixels take their colour from inside the source.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sandrel/develop/geometry.h"
#include "sandrel/pipeline/optics/warp.h"

namespace sandrel_gpu::render {

inline constexpr std::size_t kSampleWarpWords = 65;

// bw x bh the base (source) image, w x h the output; `affine` maps an output pixel centre to the
// warp frame and (sx, sy) scales warp-frame positions to base pixels.
std::array<std::uint32_t, kSampleWarpWords> pack_sample_warp(const sandrel_pipeline::optics::Warp& warp,
                                                             std::uint32_t bw, std::uint32_t bh,
                                                             std::uint32_t w, std::uint32_t h,
                                                             const std::array<double, 6>& affine, double sx,
                                                             double sy);

// Words of one row of the coverage mask.
inline std::uint64_t coverage_row_words(std::uint64_t w) { return (w + 31) / 32; }

// Fills `mask` (coverage_row_words(w) x h words, bit x mod 32 of word x / 32 for pixel x) with
// one set bit for every output pixel whose source position lies inside the source; bands of 16
// rows run on the shared pool, whole 32 x 16 blocks decided at once where the bound allows.
void coverage_mask(std::span<std::uint32_t> mask, std::uint64_t w, std::uint64_t row_words,
                   const sandrel_develop::Affine& affine, const sandrel_pipeline::optics::Warp& warp);

}  // namespace sandrel_gpu::render
