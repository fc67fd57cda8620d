// The one road every photo developed with a recipe takes (the batch, its light measurement and
// the previews): the house look through the batch's own develop, a user preset through the
// faithful render when that takes it, and otherwise the fast engine's develop of the recipe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/pipeline/develop.h"
#include "engine/preset_norvel.h"
#include "engine/recipe.h"

namespace engine::preset_norvel {

// A photo (RGBA8) developed with a recipe: the house look through the batch's develop at the
// output size, a user preset by the faithful render when that takes it (at the photo's own size,
// upright as given), else by the fast engine. Only the bytes come back; they keep the input's size.
// `own_aspect` (the photo's own upright width / height) reaches the faithful render.
std::expected<std::vector<std::uint8_t>, std::string> render_recipe(gpu::LockedEngine& engine,
                                                                    const pipeline::LookSource& source,
                                                                    std::span<const std::uint8_t> rgba,
                                                                    std::uint32_t width, std::uint32_t height,
                                                                    const Recipe& recipe,
                                                                    std::uint32_t output_size,
                                                                    std::optional<double> own_aspect = std::nullopt);

// The same for pixels stored with an EXIF orientation, which the faithful and fast renders place
// their masks by; the output size reaches the house look and the faithful render, whose image
// may come back smaller, so its size comes with it.
std::expected<ClientImage, std::string> render_recipe_ex(gpu::LockedEngine& engine,
                                                         const pipeline::LookSource& source,
                                                         std::span<const std::uint8_t> rgba,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::uint16_t orientation, const Recipe& recipe,
                                                         std::uint32_t output_size,
                                                         std::optional<double> own_aspect = std::nullopt);

// The upright width / height of a photo of width x height pixels stored with an EXIF orientation
// (5 to 8 turn it a quarter); none when a side is 0.
std::optional<double> upright_aspect(std::uint64_t width, std::uint64_t height, std::uint16_t orientation);

}  // namespace engine::preset_norvel
