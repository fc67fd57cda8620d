// The frames-per-second limit of the smart selection's review: at most N photos in any one
// second of capture time, chosen so that photos the user forced stay, then the higher scores,
// then the photos farthest in time from those already kept.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace engine::cull::fps {

struct Item {
  std::int64_t time_ms = 0;
  float score = 0;
  bool forced = false;
};

// One keep flag per item, in input order; N = 0 keeps everything.
std::vector<bool> thin(std::span<const Item> items, std::uint32_t n);

}  // namespace engine::cull::fps
