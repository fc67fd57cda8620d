/*
 * Builds the process's one Times object on first call, thread-safely.
 */
#include "engine/gpu/times.h"

namespace engine::gpu {

Times& times() {
  static Times totals;
  return totals;
}

}  // namespace engine::gpu
