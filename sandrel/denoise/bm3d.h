// BM3D (block matching and 3-D collaborative filtering) of one tile of the four colour planes of
// a Bayer mosaic. The planes are decorrelated with an orthonormal 4-point Hadamard transform,
// blocks are matched on the sum channel, and each group is transformed (2-D DCT per block, Haar
// along the group), shrunk, transformed back and aggregated with Kaiser-window weights.
//
// The tile contract every BM3D filter honours: four planes of T x T f32 values, row-major, in
// the order red, green of the red row, green of the blue row, blue, variance-stabilised so the
// noise has a standard deviation of about 1; out come four planes in the same form. The GPU
// filter performs the same steps in the same order and reuses the helpers below unchanged.
//
// Everything here runs on the calling thread and keeps no state between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sandrel_denoise {

struct LambdaKnot {
  float sigma = 0.0f;
  float lambda = 0.0f;
  friend bool operator==(const LambdaKnot&, const LambdaKnot&) = default;
};

// The filter configuration; the defaults are the raw denoiser's. Equality compares every field,
// the floats by value (a NaN never equals itself).
struct Bm3dConfig {
  std::uint64_t block = 4;   // block side, plane positions
  std::uint64_t step = 4;    // spacing of reference blocks
  std::uint64_t search = 4;  // largest displacement searched, per axis
  std::uint64_t cap = 8;     // most blocks in a group
  std::array<LambdaKnot, 6> lambda_knots = {{{0.0028f, 1.2f},
                                             {0.0062f, 1.9f},
                                             {0.0094f, 2.3f},
                                             {0.0152f, 2.65f},
                                             {0.038f, 3.2f},
                                             {0.14f, 3.5f}}};
  float tau_hard = 4.0f;    // matching threshold factor, hard-threshold step
  float tau_wiener = 1.0f;  // matching threshold factor, Wiener step
  float strength = 1.0f;
  bool wiener = false;  // run the second (Wiener) step
  friend bool operator==(const Bm3dConfig&, const Bm3dConfig&) = default;
};

using Planes = std::vector<std::vector<float>>;

namespace bm3d {

struct Params {
  std::size_t block = 0;   // N
  std::size_t step = 0;    // reference spacing (0 is taken as 1 when positions are laid out)
  std::size_t radius = 0;  // R
  std::size_t cap = 0;
  float lambda = 0.0f;  // hard-threshold multiplier for the tile's sigma
  float tau_hard = 0.0f;
  float tau_wiener = 0.0f;
  float strength = 0.0f;
  bool wiener = false;
};

// The parameters for tiles of side t and noise sigma; none when t is smaller than the block.
std::optional<Params> derive_params(const Bm3dConfig& config, std::uint64_t t, float sigma);

// The N x N orthonormal DCT-II matrix and the N x N Kaiser window (beta 2), both row-major.
struct Tables {
  std::size_t n = 0;
  std::vector<float> dct;
  std::vector<float> window;
};
Tables transforms(std::size_t n);

// Reference block origins along an axis of d valid origins: 0, step, 2 step, ... below d, then
// d - 1 when it is not already the last.
std::vector<std::size_t> reference_positions(std::size_t d, std::size_t step);

// The orthonormal 4-point Hadamard transform of up to four planes (a missing plane or position
// counts as 0); four planes as long as the first come out. It is its own inverse.
Planes hadamard4(std::span<const std::vector<float>> planes);

// One group per reference block, reference order: block positions (y T + x), the reference
// first, then by increasing distance; each group's size is a power of two.
struct Groups {
  std::vector<std::uint32_t> positions;
  std::vector<std::uint32_t> starts;  // group g is positions[starts[g] .. starts[g + 1])
  std::size_t count() const { return starts.empty() ? 0 : starts.size() - 1; }
  std::span<const std::uint32_t> group(std::size_t g) const {
    return std::span(positions).subspan(starts[g], starts[g + 1] - starts[g]);
  }
};
Groups match_blocks(std::span<const float> plane, std::size_t t, const Params& params, float tau);

// The Haar transform along a group of m = v.size() values (a power of two).
void haar_stack(std::span<float> v, bool forward);

// The 3-D transform of m stacked N x N blocks (block after block, each row-major).
void transform_group(std::span<float> stack, std::size_t m, const Tables& tables, bool forward);

// The aggregate of n positions: o[i] = num[i] / den[i] where den[i] > 0, else y[i]; `o` may be
// `y` itself.
void write_ratios(const float* num, const float* den, const float* y, std::size_t n, float* o);

// Shrinks every group of every channel and aggregates: hard thresholding at lambda x s without
// a pilot, Wiener shrinkage against the pilot's coefficients with one.
Planes collaborate(const Planes& noisy, const Planes* pilot, const Groups& groups, std::size_t t,
                   float s, float lambda, const Tables& tables);

// Filters one tile; a tile that breaks the contract, or a block larger than the tile, comes
// back as it went in.
Planes filter_planes(std::span<const std::vector<float>> planes, std::uint64_t t,
                     const Bm3dConfig& config, float sigma);
// The same, the tile filtered in its own storage (no copy of it is held meanwhile).
Planes filter_planes(Planes&& planes, std::uint64_t t, const Bm3dConfig& config, float sigma);
// The same on a tile held as one buffer of the four planes one after the other, filtered where
// it lies; a buffer of another size is left as it is.
void filter_planes_in_place(std::span<float> tile, std::uint64_t t, const Bm3dConfig& config,
                            float sigma);

}  // namespace bm3d
}  // namespace sandrel_denoise
