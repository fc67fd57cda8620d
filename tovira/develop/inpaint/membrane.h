// Membrane fill: every hole sample becomes the mean of its four neighbours (the Laplace equation
// on the hole, the known samples as boundary values), channel by channel. The solver halves the
// problem until it is small, solves it there and finishes each finer level from the bilinear
// enlargement of the coarser answer with a few sweeps of successive over-relaxation.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/function_ref.h"

namespace tovira_develop::inpaint::membrane {

// Returns true when the work should stop.
using Cancel = base::FunctionRef<bool()>;

// A new image (channels interleaved, row-major) whose hole samples (mask non-zero) are filled;
// known samples are copied. Mismatched sizes or an empty mask give a copy of the input.
std::vector<float> blend(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                         std::span<const float> image, std::span<const std::uint8_t> mask);

// Channel c of the image with its hole filled (the arguments are those of `blend`, already
// checked). Very large known values are solved in normalised form.
std::vector<float> solve_channel(std::uint64_t width, std::uint64_t height,
                                 std::span<const std::uint8_t> mask, std::span<const float> image,
                                 std::uint64_t channels, std::uint64_t c);

// Solves the hole of one plane in place (callers pass depth 0).
void solve(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> mask,
           std::span<float> values, std::uint64_t depth, Cancel cancel);

// Gauss-Seidel over-relaxation of the hole samples, at most max_sweeps sweeps; stops after a
// sweep whose largest change is below 2e-5.
void relax(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> mask,
           std::span<float> values, std::uint64_t max_sweeps, float omega, Cancel cancel);

}  // namespace tovira_develop::inpaint::membrane
