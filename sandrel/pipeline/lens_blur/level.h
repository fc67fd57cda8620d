// One blur level of the lens blur: the image reduced into cells weighted by how much of the
// level's blur each pixel asks for, then gathered over a disc of the level's radius.
#pragma once

#include <cstdint>
#include <vector>

#include "sandrel/pipeline/lens_blur/rows.h"

namespace sandrel_pipeline::lens_blur {

// The most cells a level holds.
inline constexpr double kLevelCells = 3'000'000.0;

// Level `a` (1..4) of the image whose blur amounts (1 = full blur) lie in `amount`, for the
// maximum radius R in image pixels, highlight boost k and the image's origin (ox, oy) in the full
// frame. An empty image or an amount plane of another size gives an empty level.
LevelImage level(const Rgb32f& image, const Plane32f& amount, std::uint32_t a, double max_radius,
                 float boost, std::uint64_t ox, std::uint64_t oy);

// level() timed under "lens blur level" when profiling, appended to `levels`.
void timed_level(std::vector<LevelImage>& levels, const Rgb32f& image, const Plane32f& amount,
                 std::uint32_t a, double max_radius, float boost, std::uint64_t ox, std::uint64_t oy);

}  // namespace sandrel_pipeline::lens_blur
