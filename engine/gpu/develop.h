// The parametric develop on the fast engine's GPU: one photo through the colour program's
// k_prep, k_down, two separable blur pairs on a reduced copy and k_final, driven by a parameter
// block (engine/gpu/params.h), and read back as packed RGBA8. Also the delta render, two
// parametric renders of a small copy of the photo whose difference, offset by 128, is the shadow
// change or differential look the grid develop adds, and the render of a client's preset. Every
// resource is made for the call and dropped at its end; the work is split into three bounded
// submissions so no single one runs long.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/params.h"
#include "engine/recipe.h"

namespace engine::gpu {

// Which blur widths the develop uses: the photo's own (SIGMA_M, SIGMA_L) or the quarter-size
// ones (SIGMA_M_D, SIGMA_L_D) of a render on a quarter-size copy.
enum class BlurSet : std::uint8_t { Full = 0, Quarter = 1 };

// The parametric develop of a photo (RGBA8, width x 4 bytes a row) with the blurs on a copy
// reduced `factor` times per axis (at least 1): RGBA8 of the same size, alpha 255, or the
// failure text. The caller holds the engine lock.
std::expected<std::vector<std::uint8_t>, std::string> run_passes(
    const GpuEngine& engine, std::span<const std::uint8_t> rgba, std::uint32_t width,
    std::uint32_t height, const Params& params, BlurSet blur_set, std::uint32_t factor);

// The reduction factor of a delta render on a quarter-size copy of width x height: the factor
// the full photo would get.
std::uint32_t delta_factor(std::uint32_t width, std::uint32_t height);

// The reduction factor of a look rendered at the photo's own size through the parametric develop.
std::uint32_t look_factor(std::uint32_t width, std::uint32_t height);

// Per colour byte clamp(second - first + 128, 0, 255); alpha 255. Both images of one size.
std::vector<std::uint8_t> delta_bytes(std::span<const std::uint8_t> first,
                                      std::span<const std::uint8_t> second);

// The two recipes rendered on the small photo with the delta strengths and the quarter-size
// blurs, and their byte difference offset by 128; or the first failure. The caller holds the
// engine lock.
std::expected<std::vector<std::uint8_t>, std::string> render_delta(
    const GpuEngine& engine, std::span<const std::uint8_t> rgba, std::uint32_t width,
    std::uint32_t height, const Recipe& first, const Recipe& second);

// A client's preset rendered on the photo, its automatic tone applied, the local masks placed by
// the EXIF orientation. Takes the engine lock itself.
std::expected<std::vector<std::uint8_t>, std::string> develop_preset(
    LockedEngine& locked, std::span<const std::uint8_t> rgba, std::uint32_t width,
    std::uint32_t height, std::uint16_t orientation, const Recipe& preset);

}  // namespace engine::gpu
