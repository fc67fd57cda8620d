// The style scores of the photos shown outside a reference list, in the order shown: the
// calibration of the style threshold compares the photos the user liked against these. A step
// skips indices past the analysis records, indices in the exclusion list and photos without a
// style score (NaN); the same index listed twice gives its score twice.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

namespace engine::cull::analyze {

// Whether `index` is one of `list`.
bool listed(std::span<const std::uint32_t> list, std::uint32_t index);

// Records are the per-photo analysis records (anything with a float `style`) or the style
// scores themselves.
template <class Record>
struct OutsideScores {
  std::span<const std::uint32_t> indices;
  std::span<const Record> records;
  std::span<const std::uint32_t> excluded;
  std::size_t cursor = 0;

  // The next score, or nothing once the list is exhausted (and at every later step).
  std::optional<float> next() {
    while (cursor < indices.size()) {
      const std::uint32_t i = indices[cursor++];
      if (i >= records.size() || listed(excluded, i)) continue;
      const float score = style_of(records[i]);
      if (std::isnan(score)) continue;
      return score;
    }
    return std::nullopt;
  }

 private:
  static float style_of(const Record& r) {
    if constexpr (std::is_floating_point_v<Record>) {
      return static_cast<float>(r);
    } else {
      return r.style;
    }
  }
};

template <class Record>
OutsideScores<Record> outside_scores(std::span<const std::uint32_t> indices,
                                     std::span<const Record> records,
                                     std::span<const std::uint32_t> excluded) {
  return OutsideScores<Record>{indices, records, excluded};
}

}  // namespace engine::cull::analyze
