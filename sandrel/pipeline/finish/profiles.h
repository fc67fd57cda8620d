// Output profiles registered under a key, which a render request may name instead of a built-in
// output space. The registry is process-wide and starts empty; nothing in the program adds to it
// yet, so every lookup finds nothing and renders use their built-in space.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sandrel/pipeline/finish/proof_grid.h"

namespace sandrel_pipeline::finish {

// A new shared reference to the profile registered under `key`, or none; key 0 (no key) gives
// none without looking at the registry.
std::shared_ptr<const ProofGrid> registered_profile(std::uint64_t key);

// The registry's lock, held only for a lookup.
std::mutex& profile_registry_lock();

}  // namespace sandrel_pipeline::finish
