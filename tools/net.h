// The colour model's network as the trainer sees it: the flat weight set (the blob layout the
// engine loads, variant with image statistics), a forward pass that keeps every activation and
// adds up its sums in the engine's own order (so it gives the engine's grid bit for bit), and the
// backward pass that turns a gradient on the grid into a gradient on every weight and bias. The
// 88 statistic values at the end of the set are not trained: their gradient is always zero.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "engine/model.h"

namespace tools {

inline constexpr std::size_t kValues = engine::model::kStatsValues;  // 254,360
inline constexpr std::size_t kLayerValues = 254'272;
inline constexpr std::size_t kMeansAt = kLayerValues;
inline constexpr std::size_t kDevsAt = kLayerValues + engine::model::kFeatureCount;

// Where one slot's weights and biases sit in the flat set. A 3 x 3 convolution stores
// [out][in][kernel row][kernel column], a dense or 1 x 1 layer [out][in].
struct SlotLayout {
  std::size_t inputs = 0;
  std::size_t outputs = 0;
  bool conv3 = false;
  std::size_t weights_at = 0;
  std::size_t biases_at = 0;
  std::size_t weight_count() const { return inputs * outputs * (conv3 ? 9 : 1); }
};
const std::array<SlotLayout, engine::model::kSlotCount>& layout();

// The weights rearranged for the passes ([tap][in][out] and [in][out], as the engine keeps them).
struct Net {
  std::array<std::vector<float>, engine::model::kSlotCount> packed;
  std::array<std::vector<float>, engine::model::kSlotCount> biases;
  std::vector<float> means;
  std::vector<float> devs;
};
Net pack(std::span<const float> set);

// Every activation of one forward pass (images interleaved, channel fastest).
struct Trace {
  std::vector<float> x;                   // 128 x 128 x 3
  std::array<std::vector<float>, 5> enc;  // slots 0..4 after ReLU
  std::vector<float> flat;                // 1,024
  std::vector<float> h5;                  // 64, after ReLU
  std::vector<float> h6_in;               // 108
  std::vector<float> h6;                  // 64, after ReLU
  std::vector<float> g;                   // 64
  std::vector<float> fused;               // 16 x 16 x 64, after the fusion's max(0, .)
  std::vector<float> f9;                  // 16 x 16 x 64, after ReLU
  std::vector<float> grid;                // 24,576, identity added
};

// The model input (three planes of 128 x 128) through the network; trace.grid is the grid.
void forward(const Net& net, std::span<const float> input, Trace& trace);

// Adds d(loss)/d(value) for every value of the flat set into `grad` (kValues long), given the
// forward pass's trace and d(loss)/d(grid).
void backward(const Net& net, const Trace& trace, std::span<const float> dgrid,
              std::span<float> grad);

}  // namespace tools
