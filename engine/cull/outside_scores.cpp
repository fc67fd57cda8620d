#include "engine/cull/outside_scores.h"

namespace engine::cull::analyze {

// Sixteen comparisons folded into one test let the compiler vectorise the common long lists.
bool listed(std::span<const std::uint32_t> list, std::uint32_t index) {
  std::size_t i = 0;
  for (; i + 16 <= list.size(); i += 16) {
    bool any = false;
    for (std::size_t k = 0; k < 16; ++k) any |= list[i + k] == index;
    if (any) return true;
  }
  for (; i < list.size(); ++i) {
    if (list[i] == index) return true;
  }
  return false;
}

}  // namespace engine::cull::analyze
