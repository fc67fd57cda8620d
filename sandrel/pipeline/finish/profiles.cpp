/*
 * Finds a proof grid by a linear search of one process-wide list, under a mutex that callers
 * share.
 */
#include "sandrel/pipeline/finish/profiles.h"

#include <utility>
#include <vector>

namespace sandrel_pipeline::finish {
namespace {

using Entry = std::pair<std::uint64_t, std::shared_ptr<const ProofGrid>>;

std::vector<Entry>& registry() {
  static std::vector<Entry> entries;
  return entries;
}

}  // namespace

std::mutex& profile_registry_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<const ProofGrid> registered_profile(std::uint64_t key) {
  if (key == 0) return nullptr;
  const std::lock_guard guard(profile_registry_lock());
  for (const Entry& e : registry()) {
    // The returned copy is made while the lock is held and keeps the grid alive afterwards.
    if (e.first == key) return e.second;
  }
  return nullptr;
}

}  // namespace sandrel_pipeline::finish
