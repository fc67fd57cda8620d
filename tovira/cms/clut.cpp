/*
 * Builds and interpolates colour grids stored as one flat float array. create checks the grid with
 * check_grid and derives the strides that eval relies on to turn grid indices into offsets; sample
 * fills a grid by running a pipeline at each node and hands it to create. eval places each input
 * in a grid cell, then picks the interpolation by the number of inputs, with tetrahedral serving
 * both the three-input and the four-input case. Changing dims or outputs without recomputing
 * strides would make eval read the wrong nodes.
 */
#include "tovira/cms/clut.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/parallel.h"
#include "tovira/cms/pipeline.h"

namespace tovira_cms {
namespace {

// The lower node of the cell that holds an input, and how far the input lies towards the next
// node.
struct Position {
  std::uint64_t index = 0;
  float fraction = 0.0f;
};

// The index stops at n - 2 so that index + 1 is still a node: x = 1 with n = 5 gives index 3 and
// fraction 1, not index 4. A dimension with fewer than two points gives index 0 and fraction 0.
Position position(float x, std::uint64_t n) {
  if (n < 2) return {};
  if (!(x >= 0.0f)) x = 0.0f;  // NaN counts as 0
  x = std::min(x, 1.0f);
  const float t = x * static_cast<float>(n - 1);
  const std::uint64_t i = std::min(static_cast<std::uint64_t>(t), n - 2);
  return {i, t - static_cast<float>(i)};
}

}  // namespace

CmsResult<std::uint64_t> Clut::check_grid(std::span<const std::uint64_t> dims,
                                          std::uint64_t outputs) {
  const std::uint64_t inputs = dims.size();
  if (inputs < 1 || inputs > kMaxClutChannels || outputs < 1 || outputs > kMaxClutChannels) {
    return std::unexpected(CmsError::model(fmt::format(
        "CLUT with {} inputs and {} outputs (1 to {} each)", inputs, outputs, kMaxClutChannels)));
  }
  // Must come before the product: a zero dimension would make the total 0, which passes the size
  // limit.
  if (std::find(dims.begin(), dims.end(), 0u) != dims.end()) {
    return std::unexpected(CmsError::model("CLUT grid with zero points in a dimension"));
  }
  std::uint64_t total = outputs;
  bool too_large = false;
  for (std::uint64_t d : dims) {
    // The limit is tested after each factor, and the overflow check keeps a wrapped product from
    // looking small. Four inputs of 65 points with one output need 17,850,625 values and are
    // refused.
    if (__builtin_mul_overflow(total, d, &total) || total > kMaxClutValues) {
      too_large = true;
      break;
    }
  }
  if (too_large) {
    return std::unexpected(CmsError::model(fmt::format("CLUT grid [{}] × {} exceeds {} values",
                                                       fmt::join(dims, ", "), outputs,
                                                       kMaxClutValues)));
  }
  return total;
}

CmsResult<Clut> Clut::create(std::vector<std::uint64_t> dims, std::uint64_t outputs,
                             std::vector<float> values) {
  auto needed = check_grid(dims, outputs);
  if (!needed) return std::unexpected(needed.error());
  if (values.size() != *needed) {
    return std::unexpected(CmsError::model(
        fmt::format("CLUT data has {} values, the grid needs {}", values.size(), *needed)));
  }
  Clut c;
  c.inputs = dims.size();
  c.outputs = outputs;
  c.strides.assign(dims.size(), 0);
  std::uint64_t stride = outputs;
  // Runs from the last input to the first because the last varies fastest: dims {3, 4, 5} with 3
  // outputs give strides {60, 15, 3}.
  for (std::size_t k = dims.size(); k-- > 0;) {
    c.strides[k] = stride;
    stride *= dims[k];
  }
  c.dims = std::move(dims);
  c.values = std::move(values);
  return c;
}

std::optional<Clut> Clut::sample(std::span<const std::uint64_t> dims, std::uint64_t outputs,
                                 const Pipeline& pipeline) {
  auto needed = check_grid(dims, outputs);
  if (!needed) return std::nullopt;
  const std::uint64_t nodes = *needed / outputs;
  const std::uint64_t row = dims.back();
  std::vector<float> values(*needed);
  // One task fills one row along the last input. Rows occupy separate ranges of values, so the
  // tasks need no lock.
  base::parallel::for_each(nodes / row, [&](std::size_t r) {
    std::array<float, 16> in{};
    std::array<float, 16> out{};
    for (std::uint64_t j = r * row; j < (r + 1) * row; ++j) {
      std::uint64_t rest = j;
      // Splits the node number into grid indices, last input first: with dims {3, 4, 5}, node 37
      // gives 2, then 3, then 1, that is (1, 3, 2).
      for (std::size_t k = dims.size(); k-- > 0;) {
        const std::uint64_t idx = rest % dims[k];
        rest /= dims[k];
        in[k] = dims[k] < 2 ? 0.0f
                            : static_cast<float>(idx) / static_cast<float>(dims[k] - 1);
      }
      // Cleared so that nothing of the previous node carries over.
      out.fill(0.0f);
      pipeline.evaluate(in, out);
      std::copy_n(out.begin(), outputs, values.begin() + static_cast<std::ptrdiff_t>(j * outputs));
    }
  });
  auto clut = create({dims.begin(), dims.end()}, outputs, std::move(values));
  if (!clut) return std::nullopt;
  return std::move(*clut);
}

// Walks from the cell's lowest corner to the opposite one, one axis at a time, largest fraction
// first, and weights each step by that axis's fraction. Fractions 0.2, 0.7, 0.5 take the axes in
// the order 1, 2, 0, which weights the four corners 0.3, 0.2, 0.3, 0.2. base must be the offset of
// the lowest corner.
void Clut::tetrahedral(std::uint64_t base, const std::uint64_t stride[3], const float fraction[3],
                       std::span<float> out) const {
  // Order the axes by decreasing fraction; ties keep the lower axis first.
  int order[3] = {0, 1, 2};
  std::stable_sort(order, order + 3,
                   [&](int a, int b) { return fraction[a] > fraction[b]; });
  const std::uint64_t c0 = base;
  const std::uint64_t c1 = c0 + stride[order[0]];
  const std::uint64_t c2 = c1 + stride[order[1]];
  const std::uint64_t c3 = base + stride[0] + stride[1] + stride[2];
  const float f0 = fraction[order[0]];
  const float f1 = fraction[order[1]];
  const float f2 = fraction[order[2]];
  const std::uint64_t n = std::min<std::uint64_t>(outputs, out.size());
  const float* v = values.data();
  for (std::uint64_t k = 0; k < n; ++k) {
    out[k] = v[c0 + k] + (v[c1 + k] - v[c0 + k]) * f0 + (v[c2 + k] - v[c1 + k]) * f1 +
             (v[c3 + k] - v[c2 + k]) * f2;
  }
}

void Clut::eval(std::span<const float> in, std::span<float> out) const {
  const std::uint64_t n_out = std::min<std::uint64_t>(outputs, out.size());
  const float* v = values.data();
  if (inputs == 1) {
    const Position p = position(in[0], dims[0]);
    const std::uint64_t s = strides[0];
    // A single node has no neighbour to interpolate towards, so its values are returned as they
    // are.
    if (dims[0] < 2) {
      for (std::uint64_t k = 0; k < n_out; ++k) out[k] = v[k];
      return;
    }
    for (std::uint64_t k = 0; k < n_out; ++k) {
      const float a = v[p.index * s + k];
      out[k] = a + (v[(p.index + 1) * s + k] - a) * p.fraction;
    }
    return;
  }
  if (inputs == 3 || inputs == 4) {
    // With four inputs the first is the linear axis and the other three span the tetrahedra.
    const std::size_t first = inputs == 4 ? 1 : 0;
    std::uint64_t base = 0;
    std::uint64_t stride[3];
    float fraction[3];
    for (std::size_t a = 0; a < 3; ++a) {
      const std::size_t k = first + a;
      const Position p = position(in[k], dims[k]);
      base += p.index * strides[k];
      // A zero stride makes both corners of a single-point axis the same node, which keeps the
      // reads inside the grid.
      stride[a] = dims[k] < 2 ? 0 : strides[k];
      fraction[a] = p.fraction;
    }
    if (inputs == 3) {
      tetrahedral(base, stride, fraction, out);
      return;
    }
    const Position p0 = position(in[0], dims[0]);
    base += p0.index * strides[0];
    const std::uint64_t s0 = dims[0] < 2 ? 0 : strides[0];
    std::array<float, kMaxClutChannels> a{};
    tetrahedral(base, stride, fraction, a);
    // On a grid plane of the first input the second tetrahedron would have no weight, so it is not
    // evaluated.
    if (p0.fraction > 0.0f && s0 != 0) {
      std::array<float, kMaxClutChannels> b{};
      tetrahedral(base + s0, stride, fraction, b);
      for (std::uint64_t k = 0; k < n_out; ++k) out[k] = a[k] + (b[k] - a[k]) * p0.fraction;
    } else {
      for (std::uint64_t k = 0; k < n_out; ++k) out[k] = a[k];
    }
    return;
  }
  // Multilinear over the inputs that matter: skipping zero fractions keeps pixels on grid
  // planes from reading corners that carry no weight.
  std::uint64_t base = 0;
  std::uint64_t active_stride[kMaxClutChannels];
  float active_fraction[kMaxClutChannels];
  std::size_t m = 0;
  for (std::size_t k = 0; k < inputs; ++k) {
    const Position p = position(in[k], dims[k]);
    base += p.index * strides[k];
    if (dims[k] >= 2 && p.fraction != 0.0f && strides[k] != 0) {
      active_stride[m] = strides[k];
      active_fraction[m] = p.fraction;
      ++m;
    }
  }
  if (m == 0) {
    for (std::uint64_t k = 0; k < n_out; ++k) out[k] = v[base + k];
    return;
  }
  for (std::uint64_t k = 0; k < n_out; ++k) out[k] = 0.0f;
  // Each bit of mask picks the upper or lower node on one active axis, so 2^m corners are summed.
  // With fractions 0.25 and 0.5, mask 1 has weight 0.25 * 0.5 = 0.125.
  for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << m); ++mask) {
    float weight = 1.0f;
    std::uint64_t node = base;
    for (std::size_t b = 0; b < m; ++b) {
      if (mask & (std::uint64_t{1} << b)) {
        weight *= active_fraction[b];
        node += active_stride[b];
      } else {
        weight *= 1.0f - active_fraction[b];
      }
    }
    // A fraction of exactly 1, as for an input at the top of its range, gives the lower corners
    // weight 0. Skipping them keeps an infinity or NaN stored there out of the sum.
    if (weight == 0.0f) continue;
    for (std::uint64_t k = 0; k < n_out; ++k) out[k] += weight * v[node + k];
  }
}

}  // namespace tovira_cms
