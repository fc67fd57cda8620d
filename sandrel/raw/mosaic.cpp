/*
 * Gives the in-place passes their gate on an opened raw: a sample pointer when the mosaic layout
 * holds, plus a mean black and a bounds test.
 */
#include "sandrel/raw/mosaic.h"

namespace sandrel_raw::mosaic {

const tovira_raw::Samples::U16* plain_samples(const OpenedRaw& raw) {
  const tovira_raw::Samples::U16* samples = raw.samples.u16();
  if (!samples || !raw.cfa) return nullptr;
  const CfaPattern& cfa = *raw.cfa;
  if (cfa.width < 1 || cfa.width > 16 || cfa.height < 1 || cfa.height > 16 ||
      cfa.colors.size() != cfa.width * cfa.height)
    return nullptr;
  std::uint64_t pixels = 0;
  // The product is overflow-checked, so a wrapped width * height cannot happen to match the sample
  // count.
  if (raw.samples_per_pixel != 1 || __builtin_mul_overflow(raw.width, raw.height, &pixels) ||
      pixels != samples->size())
    return nullptr;
  return samples;
}

tovira_raw::Samples::U16* plain_samples(OpenedRaw& raw) {
  // Casting const away is sound because the caller's record is itself mutable.
  return const_cast<tovira_raw::Samples::U16*>(plain_samples(static_cast<const OpenedRaw&>(raw)));
}

float mean_black(const CellLevels& black) {
  if (black.values.empty()) return 0.0f;
  float sum = 0.0f;
  for (float v : black.values) sum += v;
  return sum / static_cast<float>(black.values.size());
}

bool area_inside(const RawRect& area, std::uint64_t width, std::uint64_t height) {
  std::uint64_t right = 0, bottom = 0;
  // The additions run first, so right and bottom are compared after both are known not to have
  // wrapped.
  return !__builtin_add_overflow(area.x, area.width, &right) &&
         !__builtin_add_overflow(area.y, area.height, &bottom) && right <= width && bottom <= height;
}

}  // namespace sandrel_raw::mosaic
