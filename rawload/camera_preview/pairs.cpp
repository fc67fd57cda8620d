/*
 * Ranks lists of values and orders tone pairs by scene. Both ranking functions share one index
 * sort: the values stay where they are, and each rank is written back to the input place its index
 * names.
 */
#include "rawload/camera_preview/pairs.h"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <numeric>

namespace rawload::camera_preview::pairs {
namespace {

std::vector<std::size_t> sorted_indices(const std::vector<double>& values) {
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // A plain < breaks the strict ordering the sort requires as soon as a NaN is present.
    return std::strong_order(values[a], values[b]) < 0;
  });
  return order;
}

}  // namespace

std::vector<double> ranks(std::vector<double> values) {
  const std::vector<std::size_t> order = sorted_indices(values);
  std::vector<double> out(values.size());
  for (std::size_t p = 0; p < order.size(); ++p) out[order[p]] = static_cast<double>(p);
  return out;
}

std::vector<double> average_ranks(std::vector<double> values) {
  const std::vector<std::size_t> order = sorted_indices(values);
  std::vector<double> out(values.size());
  std::size_t a = 0;
  while (a < order.size()) {
    const double first = values[order[a]];
    std::size_t b = a + 1;
    while (b < order.size() && values[order[b]] == first) ++b;
    // The run fills sorted positions a to b - 1: in 5, 7, 7, 9 both sevens get (1 + 3 - 1) / 2 =
    // 1.5.
    const double rank = static_cast<double>(a + b - 1) / 2.0;
    for (std::size_t p = a; p < b; ++p) out[order[p]] = rank;
    a = b;
  }
  return out;
}

void sort_by_scene(std::vector<TonePair>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const TonePair& a, const TonePair& b) {
    return std::strong_order(a.scene, b.scene) < 0;
  });
}

}  // namespace rawload::camera_preview::pairs
