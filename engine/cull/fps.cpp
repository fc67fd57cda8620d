/*
 * Keeps at most `n` photos in any window of 1000 ms, except where forced photos alone exceed that.
 * Photos are sorted by time and cut into groups too far apart to share a window. In each group the
 * forced ones enter `kept` first, then the others are tried from the highest score down, each
 * staying only if `fits` finds room. `kept` must stay sorted, as the helpers search it by halves.
 */
#include "engine/cull/fps.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

namespace engine::cull::fps {
namespace {

constexpr std::int64_t kWindow = 1000;

// Kept times in [lo, hi).
std::size_t count_in(const std::vector<std::int64_t>& kept, std::int64_t lo, std::int64_t hi) {
  if (hi <= lo) return 0;
  return static_cast<std::size_t>(std::lower_bound(kept.begin(), kept.end(), hi) -
                                  std::lower_bound(kept.begin(), kept.end(), lo));
}

std::uint64_t distance_to(const std::vector<std::int64_t>& kept, std::int64_t t) {
  if (kept.empty()) return std::numeric_limits<std::uint64_t>::max();
  auto it = std::lower_bound(kept.begin(), kept.end(), t);
  std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
  // Subtracts as unsigned, so times far apart cannot overflow.
  auto dist = [t](std::int64_t k) {
    return k >= t ? static_cast<std::uint64_t>(k) - static_cast<std::uint64_t>(t)
                  : static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(k);
  };
  if (it != kept.end()) best = dist(*it);
  if (it != kept.begin()) best = std::min(best, dist(*std::prev(it)));
  return best;
}

// `kept` does not yet hold `t`, so a window already at `n` has no room. With n = 2 and 0 and 1200
// kept, 600 fits: both are near it, but no single window holds all three.
bool fits(const std::vector<std::int64_t>& kept, std::int64_t t, std::uint32_t n) {
  // Open interval (t - 1000, t + 1000).
  if (count_in(kept, t - kWindow + 1, t + kWindow) < n) return true;
  // Every window [s, s + 1000) holding t that starts at t or at a kept time in (t - 1000, t].
  if (count_in(kept, t, t + kWindow) >= n) return false;
  auto lo = std::upper_bound(kept.begin(), kept.end(), t - kWindow);
  auto hi = std::upper_bound(kept.begin(), kept.end(), t);
  for (auto it = lo; it != hi; ++it) {
    if (count_in(kept, *it, *it + kWindow) >= n) return false;
  }
  return true;
}

void insert_kept(std::vector<std::int64_t>& kept, std::int64_t t) {
  kept.insert(std::upper_bound(kept.begin(), kept.end(), t), t);
}

}  // namespace

std::vector<bool> thin(std::span<const Item> items, std::uint32_t n) {
  std::vector<bool> keep(items.size(), false);
  if (items.empty()) return keep;
  if (n == 0) return std::vector<bool>(items.size(), true);
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return items[a].time_ms < items[b].time_ms;
  });
  std::size_t start = 0;
  while (start < order.size()) {
    std::size_t end = start + 1;
    // A gap of 999 ms still joins two photos; 1000 ms starts a new group.
    while (end < order.size() &&
           items[order[end]].time_ms - items[order[end - 1]].time_ms <= kWindow - 1)
      ++end;
    std::vector<std::int64_t> kept;
    std::vector<std::size_t> others;
    for (std::size_t i = start; i < end; ++i) {
      const std::size_t idx = order[i];
      // Forced photos skip the `fits` test but take up room for the rest.
      if (items[idx].forced) {
        keep[idx] = true;
        insert_kept(kept, items[idx].time_ms);
      } else {
        others.push_back(idx);
      }
    }
    std::stable_sort(others.begin(), others.end(), [&](std::size_t a, std::size_t b) {
      if (items[a].score != items[b].score) return items[a].score > items[b].score;
      return a < b;
    });
    std::size_t taken = 0;
    while (taken < others.size()) {
      const float head = items[others[taken]].score;
      std::size_t run_end = taken + 1;
      // Near-equal scores are measured against the run's first, not the previous one, so small
      // steps cannot chain into a long run.
      while (run_end < others.size() && std::fabs(items[others[run_end]].score - head) <= 1e-4f)
        ++run_end;
      std::vector<std::size_t> run(others.begin() + taken, others.begin() + run_end);
      bool reordered = false;
      while (!run.empty()) {
        std::size_t pick = 0;
        std::uint64_t best = 0;
        // Among near-equals, the photo farthest in time from those kept goes first, which spreads
        // the choice out.
        for (std::size_t c = 0; c < run.size(); ++c) {
          const std::uint64_t d = distance_to(kept, items[run[c]].time_ms);
          if (c == 0 || d > best) {
            best = d;
            pick = c;
          }
        }
        const std::size_t idx = run[pick];
        // A refused photo is not retried: `kept` only grows, so it could not fit later.
        run.erase(run.begin() + static_cast<std::ptrdiff_t>(pick));
        if (!reordered) {
          std::sort(run.begin(), run.end());
          reordered = true;
        }
        const std::int64_t t = items[idx].time_ms;
        if (fits(kept, t, n)) {
          keep[idx] = true;
          insert_kept(kept, t);
        }
      }
      taken = run_end;
    }
    start = end;
  }
  return keep;
}

}  // namespace engine::cull::fps
