// Joint colour noise reduction: the image goes to luminance and two colour differences
// (Y, R - Y, B - Y); compact colour specks are pulled to their surroundings; a lightly smoothed
// guide decides how strongly neighbouring pixels are linked, relative to the noise expected at
// their brightness (the noise model, measured here or given); the colour differences then
// diffuse along those links at doubling strides and go back on the image's own luminance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sandrel/raster/image.h"
#include "tovira/develop/settings.h"

namespace tovira_develop {

// Per component (Y, U = R - Y, V = B - Y): the noise variance grows by alpha per unit of
// brightness from beta, up to the brightness ymax; tolerance scales the distance's allowance.
struct JointNoise {
  std::array<float, 3> alpha{0.0f, 0.0f, 0.0f};
  std::array<float, 3> beta{1e-14f, 1e-14f, 1e-14f};
  std::array<float, 3> ymax{0.0f, 0.0f, 0.0f};
  float tolerance = 1.0f;

  // The expected variance of component c at brightness y (a NaN ymax leaves y unclamped).
  float var(std::size_t c, float y) const;

  friend bool operator==(const JointNoise&, const JointNoise&) = default;
};

using NoiseModel = JointNoise;

}  // namespace tovira_develop

namespace tovira_develop::nrc_joint {

using sandrel_raster::Rgb32f;

// One measurement: brightness, then the squared residuals of scales 0, 1, 2 (Y, U, V each).
struct NoiseSample {
  float brightness = 0.0f;
  std::array<float, 9> squares{};
  friend bool operator==(const NoiseSample&, const NoiseSample&) = default;
};

struct Tile {
  std::uint64_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Tile&, const Tile&) = default;
};

// One diffusion step: two three-tap passes per axis at this stride.
struct Pass {
  std::uint64_t stride = 0;
  float rate = 0.0f;
  friend bool operator==(const Pass&, const Pass&) = default;
};

// A despeck change: pixel index and its new U and V.
struct Speck {
  std::size_t index = 0;
  float u = 0.0f;
  float v = 0.0f;
  friend bool operator==(const Speck&, const Speck&) = default;
};

// Three separate Y, U, V runs of pixels.
struct PlaneRun {
  std::span<const float> y, u, v;
};

// The whole filter, in place: the luminance noise reduction first, then the chroma blur (process
// version 5 or lower) or the joint filter. A given model supplies alpha, beta and ymax; without
// one the model is measured on the image.
void denoise(Rgb32f& image, const KernelSettings& settings, float scale,
             const std::optional<JointNoise>& model);
// The same with the joint filter run in row bands of at most `band_pixels` pixels each (its
// halos included) where the image is larger; the result is the same to the bit.
void denoise(Rgb32f& image, const KernelSettings& settings, float scale,
             const std::optional<JointNoise>& model, std::size_t band_pixels);

// The rows of the image the joint filter reads above and below a row to give that row's result.
struct Reach {
  std::size_t up = 0, down = 0;
  friend bool operator==(const Reach&, const Reach&) = default;
};
Reach filter_reach(std::span<const Pass> schedule, std::size_t width, std::size_t height);

// A band of the joint filter: the rows [top, top + rows) filtered as an image of their own, of
// which the rows [core_top, core_end) are kept.
struct Band {
  std::size_t top = 0, rows = 0, core_top = 0, core_end = 0;
  friend bool operator==(const Band&, const Band&) = default;
};
// Bands of at most max_rows rows whose kept rows cover the height in order, each with the rows of
// `reach` beside its kept ones (or the image's edge), all of one size, each starting on a band of
// the guide's box blur; the whole image as one band where it fits in max_rows or the halos leave
// no room.
std::vector<Band> bands(std::size_t height, std::size_t max_rows, const Reach& reach);
// The most pixels one band of the joint filter holds on an image of this size, whatever the
// settings (its blocks take 36 bytes a pixel).
std::size_t band_pixels_at_most(std::size_t width, std::size_t height);
// The most bytes the joint filter keeps beside its bands (its diffusion steps' rows) on an image
// this wide, whatever the settings and the threads.
std::size_t step_scratch_at_most(std::size_t width);

// The reach of the joint filter; none when the colour noise reduction is off.
std::optional<float> filter_sigma(const KernelSettings& settings, float scale);

// (Y, R - Y, B - Y) with Y the Rec.2020 luminance; -0 comes out as +0.
std::array<float, 3> yuv(float r, float g, float b);
// The same for n interleaved pixels from rgb into out.
void yuv_run(const float* rgb, std::size_t n, float* out);
// The same into the rows of three planes.
void yuv_run_planes(const float* rgb, std::size_t n, float* y, float* u, float* v);

// Where to measure the noise of an image of this size: the whole of it, or 144 tiles of 128.
std::vector<Tile> noise_tiles(std::uint64_t width, std::uint64_t height);
// The model of a set of RGB pieces of any sizes.
JointNoise estimate_noise(std::span<const Rgb32f> pieces);
// The same in steps, for pieces made one at a time: the stride of the samples on pieces of
// `pixels` pixels in all, one piece's samples at that stride, and the model of every piece's
// samples in the pieces' order.
std::uint64_t piece_stride(std::uint64_t pixels);
void piece_samples(const Rgb32f& piece, std::uint64_t stride, std::vector<NoiseSample>& samples);
JointNoise fit_pieces(std::span<const std::vector<NoiseSample>> each);
// Appends the samples of an image already in Y, U, V form, every stride-th pixel.
void collect_samples(std::span<const float> yuv, std::size_t width, std::size_t height,
                     std::uint64_t stride, std::vector<NoiseSample>& samples);
// The same for an RGB image, its pixels taken to Y, U, V as they are read.
void collect_samples(const Rgb32f& image, std::uint64_t stride, std::vector<NoiseSample>& samples);
// The robust fit of the model to samples; the last fit is remembered by a hash of its input.
JointNoise fit_noise(std::span<const NoiseSample> samples);
// Weighted least squares over the first `count` points (x, y, weight), never a negative slope or
// intercept; (0, 0) without points.
std::array<double, 2> fit_line(std::span<const std::array<double, 3>> points, std::size_t count);

// The noise-normalised distance of two (Y, U, V) pixels; 0 while every difference stays within
// the noise.
float distance(const std::array<float, 3>& p, const std::array<float, 3>& q, const JointNoise& m);
// The distances of the pixel pairs (a[i], b[i]) into out; returns how many (the shortest run).
std::size_t distance(const PlaneRun& a, const PlaneRun& b, const JointNoise& m,
                     std::span<float> out);

// The links' weights of the pixel pairs (a[i], b[i]): exp(-distance) as std::exp gives it, 1 where
// the distance is 0; with paths, capped by path[i] (the path itself where the distance is 0).
// Returns how many (the shortest run; an empty path means none).
std::size_t link_weights(const PlaneRun& a, const PlaneRun& b, const JointNoise& m,
                         std::span<const float> path, std::span<float> out);

// exp(-d[i]) into out[i], bit for bit as std::exp gives it (the links' weights); as many as the
// shorter span.
void exp_neg(std::span<const float> d, std::span<float> out);

// Which form of the links' kernels (link_weights, exp_neg) runs: by default the AVX2 one written
// out by hand on processors with AVX2 and FMA but not AVX-512, the compiler's instruction-set
// clones elsewhere; the tests take each form in turn (the hand form only where the processor has
// AVX2 and FMA). Every form gives the same bits. Returns the previous choice.
enum class LinkKernel { automatic, hand_avx2, compiled };
LinkKernel choose_link_kernel(LinkKernel kernel);

// The changes of row y of a Y, U, V image of width w and height h; reads, never writes.
std::vector<Speck> despeck(std::span<const float> yuv, std::size_t w, std::size_t h,
                           std::size_t y, const JointNoise& m, float threshold, float share);
// The same for rows [from, to), row y's changes appended to out[y - from] (out holds to - from
// lists).
void despeck_rows(std::span<const float> yuv, std::size_t w, std::size_t h, std::size_t from,
                  std::size_t to, const JointNoise& m, float threshold, float share,
                  std::span<std::vector<Speck>> out);
// despeck_rows on an image held as its Y, U and V planes (w * h floats each).
void despeck_planes(const float* y, const float* u, const float* v, std::size_t w,
                    std::size_t h, std::size_t from, std::size_t to, const JointNoise& m,
                    float threshold, float share, std::span<std::vector<Speck>> out);
// The mean of the fourth and fifth smallest of eight values.
float median8(std::array<float, 8> v);

// The diffusion steps that make up a blur of sigma on an image of this size.
std::vector<Pass> diffusion_schedule(float sigma, std::uint64_t width, std::uint64_t height);

// The normalised taps of the sampled Gaussian (sigma clamped to 0.05..64, NaN read as 0.05).
std::vector<float> gaussian_taps(float sigma);

}  // namespace tovira_develop::nrc_joint
