/*
 * Maps each lighting condition to its key and label, picks the weight sets whose names carry that
 * key and turns them into one shared ensemble. A request goes from the condition to its blobs and
 * then, under the map's mutex, to the stored handle or a new build. Callers hold shared pointers
 * to const ensembles, so they use them without the lock.
 */
#include "engine/condition.h"

#include <array>

namespace engine::condition {
namespace {

struct Names {
  std::string_view id;
  std::string_view label;
};

// Indexed by the enum's numeric value, so the rows must stay in the order of Condition.
constexpr std::array<Names, kConditionCount> kNames = {{
    {"sol", "Sol"},
    {"nublado", "Nublado"},
    {"sombra", "Sombra"},
    {"noturna", "Noturnas"},
    {"contra_luz", "Contra luz"},
}};

EnsembleMap& process_map() {
  static EnsembleMap map;
  return map;
}

}  // namespace

std::string_view id(Condition c) { return kNames[static_cast<std::size_t>(c)].id; }

std::string_view label(Condition c) { return kNames[static_cast<std::size_t>(c)].label; }

std::optional<Condition> from_index(std::size_t index) {
  if (index >= kConditionCount) return std::nullopt;
  return static_cast<Condition>(index);
}

// The size test comes first because it keeps name[key.size()] in range; it also rejects "sol_",
// which has nothing after the underscore.
bool belongs(std::string_view name, Condition c) {
  const std::string_view key = id(c);
  if (name.size() <= key.size() + 1 || !name.starts_with(key) || name[key.size()] != '_') {
    return false;
  }
  return name.substr(key.size() + 1).find('_') == std::string_view::npos;
}

std::vector<std::span<const std::byte>> weight_blobs(std::span<const ::models::WeightSet> table,
                                                     Condition c) {
  std::vector<std::span<const std::byte>> out;
  for (const auto& set : table) {
    if (belongs(set.name, c)) out.push_back(set.bytes);
  }
  return out;
}

std::vector<std::span<const std::byte>> weight_blobs(Condition c) {
  return weight_blobs(::models::weight_sets(), c);
}

// Only successful builds are stored and counted; after a failed one the next call tries again.
EnsembleHandle models(EnsembleMap& map, std::span<const ::models::WeightSet> table, Condition c) {
  const auto blobs = weight_blobs(table, c);
  if (blobs.empty()) return nullptr;
  const std::lock_guard lock(map.mutex);
  const std::string_view key = id(c);
  if (const auto it = map.ensembles.find(key); it != map.ensembles.end()) return it->second;
  // Built under the lock, so a second caller waits for this build instead of repeating it.
  auto built = model::build_ensemble(blobs);
  if (!built) return nullptr;
  ++map.builds;
  auto handle = std::make_shared<const model::Ensemble>(std::move(*built));
  map.ensembles.emplace(std::string(key), handle);
  return handle;
}

EnsembleHandle models(Condition c) { return models(process_map(), ::models::weight_sets(), c); }

}  // namespace engine::condition
