// Multidimensional colour lookup tables: the grids of lut8, lut16, lutAtoB and lutBtoA tags and
// the grids into which a transform samples a whole pipeline. The last input varies fastest and
// the outputs of a node are interleaved, as in the ICC formats. Interpolation runs in float:
// linear for one input, tetrahedral for three, tetrahedral plus linear for four, multilinear
// otherwise. Evaluation clamps its inputs (NaN counts as 0) and allocates nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovira/cms/error.h"

namespace tovira_cms {

struct Pipeline;

inline constexpr std::uint64_t kMaxClutChannels = 15;
inline constexpr std::uint64_t kMaxClutValues = 16'777'216;

struct Clut {
  std::vector<std::uint64_t> dims;     // grid points per input, first input first
  std::vector<float> values;           // outputs values per node
  std::vector<std::uint64_t> strides;  // distance in values between neighbours, per input
  std::uint64_t inputs = 0;
  std::uint64_t outputs = 0;

  // The number of values the grid needs, or a Model error.
  static CmsResult<std::uint64_t> check_grid(std::span<const std::uint64_t> dims,
                                             std::uint64_t outputs);
  // Takes the values; their count must be exactly what the grid needs.
  static CmsResult<Clut> create(std::vector<std::uint64_t> dims, std::uint64_t outputs,
                                std::vector<float> values);
  // A grid holding the pipeline's outputs at the node coordinates, or none when the grid
  // breaks the limits. Rows of nodes are evaluated on the shared pool.
  static std::optional<Clut> sample(std::span<const std::uint64_t> dims, std::uint64_t outputs,
                                    const Pipeline& pipeline);

  // in holds at least `inputs` values, out at least `outputs`.
  void eval(std::span<const float> in, std::span<float> out) const;
  void tetrahedral(std::uint64_t base, const std::uint64_t stride[3], const float fraction[3],
                   std::span<float> out) const;

  friend bool operator==(const Clut&, const Clut&) = default;
};

}  // namespace tovira_cms
