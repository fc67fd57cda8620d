/*
 * Checks a preset table for size, positive finite values and strict ordering, then scales each
 * entry to green 1; one failed check rejects the whole table.
 */
#include "tovira/raw/wb_presets.h"

#include <cmath>

namespace tovira_raw {

std::optional<WbPresetData> normalize_wb_presets(std::vector<WbPreset> presets) {
  if (presets.size() < 3 || presets.size() > 32) return std::nullopt;
  const auto positive = [](float v) { return std::isfinite(v) && v > 0.0f; };
  for (const WbPreset& p : presets)
    if (!positive(p.temperature) || !positive(p.red) || !positive(p.green) || !positive(p.blue))
      return std::nullopt;
  const auto ln_ratio = [](float a, float g) {
    return std::log(static_cast<double>(a) / static_cast<double>(g));
  };
  for (std::size_t i = 1; i < presets.size(); ++i) {
    const WbPreset& a = presets[i - 1];
    const WbPreset& b = presets[i];
    // Strict comparison also rejects duplicates: two entries at the same temperature give none.
    if (!(b.temperature > a.temperature)) return std::nullopt;
    if (!(ln_ratio(b.red, b.green) > ln_ratio(a.red, a.green))) return std::nullopt;
    if (!(ln_ratio(b.blue, b.green) < ln_ratio(a.blue, a.green))) return std::nullopt;
  }
  for (WbPreset& p : presets) {
    // Red and blue are divided before green is overwritten; (4, 2, 3) becomes (2, 1, 1.5).
    p.red /= p.green;
    p.blue /= p.green;
    p.green = 1.0f;
  }
  return WbPresetData{StandardAAndD65{}, std::move(presets), std::nullopt};
}

}  // namespace tovira_raw
