// The develop step of the batch and the previews: one decoded photo given its look on the fast
// engine. For a lighting condition's grid models the grid is predicted on the CPU from a 128 x 128
// copy, a quarter-size delta image carries the house look's shadow change and the local detail
// values, and the GPU's grid develop applies both to the full photo; a recipe goes through the
// parametric develop instead. The result keeps the input's size; there is no CPU fall-back, so a
// GPU that cannot be used comes back as its "Placa de vídeo indisponível: " text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/condition.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/grid.h"
#include "engine/gpu/params.h"
#include "engine/looks/looks.h"
#include "engine/recipe.h"

namespace engine::pipeline {

struct RecipeSource {
  Recipe recipe;
  gpu::Strengths strengths;
};

// What a photo is developed with: the grid models of a condition, or a recipe.
using LookSource = std::variant<condition::EnsembleHandle, RecipeSource>;

using Size = std::pair<std::uint32_t, std::uint32_t>;

// The reduced size of the delta image: a quarter per axis, at least 8 (9 or more kept).
Size delta_size(std::uint32_t width, std::uint32_t height);

// The long side brought to long_edge, the short side rounded and at least 1; none when the size
// does not change (or long_edge is 0).
std::optional<Size> size_at_long_edge(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t long_edge);

// The twelve develop values of a look, in the order the grid develop reads them.
std::array<float, 12> develop_values(const LookSpec& look);

// The grid stages every photo of a batch in this look develops with, known before any photo is
// decoded: `reduced_after` when the photos are brought to an export size after the develop (a
// photo at least a quarter larger than that size then takes its detail at the delivery size,
// as is the rule for camera photos; a smaller one takes the other set, met on its own develop).
gpu::GridStages batch_grid_stages(const LookSpec& look, bool reduced_after);

// A built-in look at an export long edge (0: the photo's own size); pixels of the input size.
std::expected<std::vector<std::uint8_t>, std::string> develop_look(
    gpu::LockedEngine& engine, const LookSource& source, std::span<const std::uint8_t> rgba,
    std::uint32_t width, std::uint32_t height, const LookSpec& look, std::uint32_t long_edge);
// The same, taking the photo: its pixels go as soon as the GPU holds the photo, so that the
// developed pixels can take their memory.
std::expected<std::vector<std::uint8_t>, std::string> develop_look(
    gpu::LockedEngine& engine, const LookSource& source, std::vector<std::uint8_t>&& rgba,
    std::uint32_t width, std::uint32_t height, const LookSpec& look, std::uint32_t long_edge);

// The step itself with prepared strengths: b the house-look delta, d and e the model strengths.
std::expected<std::vector<std::uint8_t>, std::string> develop(
    gpu::LockedEngine& engine, const LookSource& source, std::span<const std::uint8_t> rgba,
    std::uint32_t width, std::uint32_t height, std::optional<Size> output_size, float b, float d,
    float e, const std::array<float, 12>& values);

}  // namespace engine::pipeline
