// Lighting conditions of the colour model. The model is trained per condition; this module names
// the conditions, finds the weight sets built into the executable for each (models/weights.h) and
// keeps one ensemble of loaded models per condition for the life of the process, built on first
// request under one process-wide mutex and then shared read-only. A condition without weight sets
// has no ensemble; today no condition has one until fitted sets are embedded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model.h"
#include "models/weights.h"

namespace engine::condition {

enum class Condition : std::uint8_t { Sol = 0, Nublado = 1, Sombra = 2, Noturna = 3, ContraLuz = 4 };
inline constexpr std::size_t kConditionCount = 5;

// "sol", "nublado", "sombra", "noturna", "contra_luz": the key of weight-set names.
std::string_view id(Condition c);
// "Sol", "Nublado", "Sombra", "Noturnas", "Contra luz": what the page and refusals show.
std::string_view label(Condition c);
// The condition of index 0..4, or none.
std::optional<Condition> from_index(std::size_t index);

// Whether a weight set of this name belongs to the condition: the name is the condition's id, an
// underscore and a non-empty rest without further underscores ("nublado_a").
bool belongs(std::string_view name, Condition c);

// The condition's weight sets in table order; empty when it has none.
std::vector<std::span<const std::byte>> weight_blobs(Condition c);
std::vector<std::span<const std::byte>> weight_blobs(std::span<const ::models::WeightSet> table,
                                                     Condition c);

using EnsembleHandle = std::shared_ptr<const model::Ensemble>;

// The condition's ensemble, shared by every caller, or null when it has no weight set (or, which
// the build's size check rules out for embedded sets, one of them does not load).
EnsembleHandle models(Condition c);

// A map of built ensembles with its lock; the process keeps one for the embedded table.
struct EnsembleMap {
  std::mutex mutex;
  std::map<std::string, EnsembleHandle, std::less<>> ensembles;
  std::size_t builds = 0;  // ensembles built so far
};

// models() over a given table and map.
EnsembleHandle models(EnsembleMap& map, std::span<const ::models::WeightSet> table, Condition c);

}  // namespace engine::condition
