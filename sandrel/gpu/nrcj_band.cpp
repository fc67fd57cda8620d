/*
 * Takes a band of rows from the RGB image to its diffused chroma pairs by recording a chain of
 * kernels in the caller's batch. The setup half makes a three-value plane, a guide from that plane
 * and its blur, and the chroma to be diffused. The second half alternates diffusion with link
 * weights recomputed from the guide for each new distance. The two halves are split by a device
 * wait, and buffers that are no longer read are dropped before each wait.
 */
#include "sandrel/gpu/nrcj_band.h"

#include <bit>
#include <utility>
#include <vector>

#include "sandrel/gpu/blur.h"
#include "sandrel/gpu/support.h"

namespace sandrel_gpu::render {

namespace {

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Binding order is two inputs, then the output; callers pass null for an input the kernel does not
// use. n counts pixels, not floats, so a buffer of 3n values is still dispatched over n.
void run(ctx::Batch& batch, std::string_view kernel, std::span<const std::uint32_t> words,
         const ctx::DeviceBuffer* a, const ctx::DeviceBuffer* b, const ctx::DeviceBuffer* dst, std::uint64_t n) {
  const std::array<const ctx::DeviceBuffer*, 3> bind{a, b, dst};
  const auto g = groups256(n);
  batch.dispatch(kernel, words, bind, g[0], g[1], g[2]);
}

}  // namespace

std::array<std::uint32_t, 13> noise_words(std::uint32_t n, std::uint32_t w, std::uint32_t rows,
                                          const NoiseWords& noise) {
  // The first three words are set and the ten noise values fill indices 3 to 12, so callers that
  // extend the array put their own words from index 13.
  std::array<std::uint32_t, 13> words{n, w, rows};
  for (std::size_t k = 0; k < noise.size(); ++k) words[3 + k] = bits(noise[k]);
  return words;
}

ctx::DeviceBuffer setup_nrcj_pass(ctx::Batch& batch, const ctx::DeviceBuffer& image, std::uint32_t w,
                                  std::uint32_t y0, std::uint32_t rows, const NoiseWords& noise,
                                  float speck_threshold, float speck_share,
                                  std::span<const DiffusionStep> steps) {
  ctx::Ctx& c = *batch.ctx;
  const std::uint32_t n = w * rows;
  const auto nw = noise_words(n, w, rows, noise);

  ctx::DeviceBuffer t = c.alloc(3ull * n);
  // y0 * w is the image index of the band's first pixel: y0 = 100 at w = 6000 gives 600000. Later
  // buffers hold the band alone, with row 0 at y0.
  const std::array<std::uint32_t, 2> yuv{n, y0 * w};
  run(batch, "nrcj_yuv", yuv, &image, nullptr, &t, n);
  if (speck_share > 0.0f) {
    ctx::DeviceBuffer u = c.alloc(3ull * n);
    std::array<std::uint32_t, 15> words{};
    std::copy(nw.begin(), nw.end(), words.begin());
    words[13] = bits(speck_threshold);
    words[14] = bits(speck_share);
    run(batch, "nrcj_speck", words, &t, nullptr, &u, n);
    t = std::move(u);
  }
  ctx::DeviceBuffer blurred = blur_passes(batch, t, w, rows, 3, 0.8f);
  ctx::DeviceBuffer guide = c.alloc(3ull * n);
  run(batch, "nrcj_pilot", nw, &t, &blurred, &guide, n);
  blurred = ctx::DeviceBuffer{};
  ctx::DeviceBuffer chroma = c.alloc(2ull * n);
  const std::array<std::uint32_t, 1> uv{n};
  run(batch, "nrcj_uv", uv, &t, nullptr, &chroma, n);
  t = ctx::DeviceBuffer{};
  batch.submit_wait();

  ctx::DeviceBuffer paths = c.alloc(2ull * n);
  run(batch, "nrcj_links1", nw, &guide, nullptr, &paths, n);
  ctx::DeviceBuffer weights = c.alloc(2ull * n);
  // This first set of weights is for distance 1 whatever the schedule says, so steps[0].delta has
  // to be 1 for weights and diffusion to agree.
  std::array<std::uint32_t, 14> links{};
  std::copy(nw.begin(), nw.end(), links.begin());
  links[13] = 1;
  run(batch, "nrcj_links", links, &guide, &paths, &weights, n);
  ctx::DeviceBuffer scratch = c.alloc(2ull * n);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const std::array<std::uint32_t, 5> step{n, w, rows, steps[k].delta, bits(steps[k].rate)};
    // Each swap makes the newest result the next input, so chroma is current after every pass and
    // scratch is free to overwrite.
    for (int twice = 0; twice < 2; ++twice) {
      run(batch, "nrcj_dh", step, &chroma, &weights, &scratch, n);
      std::swap(chroma, scratch);
      run(batch, "nrcj_dv", step, &chroma, &weights, &scratch, n);
      std::swap(chroma, scratch);
    }
    // Paths are extended with the current delta before the weights are rebuilt for the next one:
    // deltas 1, 2 run nrcj_paths with 1, then nrcj_links with 2. The last step skips this, as
    // nothing reads the weights afterwards.
    if (k + 1 < steps.size()) {
      const std::array<std::uint32_t, 4> longer{n, w, rows, steps[k].delta};
      run(batch, "nrcj_paths", longer, &paths, nullptr, &scratch, n);
      std::swap(paths, scratch);
      links[13] = steps[k + 1].delta;
      run(batch, "nrcj_links", links, &guide, &paths, &weights, n);
    }
  }
  scratch = ctx::DeviceBuffer{};
  paths = ctx::DeviceBuffer{};
  weights = ctx::DeviceBuffer{};
  guide = ctx::DeviceBuffer{};
  batch.submit_wait();
  return chroma;
}

}  // namespace sandrel_gpu::render
