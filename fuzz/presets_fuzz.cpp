// Drives the preset importer (packet, global mapping, local corrections, spots, report) over
// arbitrary text, and the settings of an imported preset at an intensity and for an aspect.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "presets/lib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto imported = presets::lib::parse_crs_preset(text);
  if (!imported) return 0;
  (void)imported->report.to_text();
  (void)imported->settings_for_aspect(0.7f, 0.75);
  (void)imported->white_balance_sliders();
  if (const auto regions = imported->apply_masks(6, 4, std::nullopt, std::nullopt, true))
    for (std::size_t i = 0; i < regions->regions.size(); ++i) (void)regions->plane(i);
  return 0;
}
