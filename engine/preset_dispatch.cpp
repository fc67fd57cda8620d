/*
 * Renders a photo with a recipe by one of three routes, tried in a fixed order. A recipe that
 * matches the house look goes through the ordinary look develop; others go to the client preset
 * renderer, and the GPU preset develop runs only when that renderer returns neither an image nor a
 * failure. Errors from every route come back as text in the expected's error side.
 */
#include "engine/preset_dispatch.h"

#include "engine/gpu/develop.h"
#include "engine/looks/looks.h"
#include "engine/pipeline/develop.h"

namespace engine::preset_norvel {

// own_aspect reaches only the client preset renderer, and orientation only the two preset routes;
// the house look uses neither.
std::expected<ClientImage, std::string> render_recipe_ex(gpu::LockedEngine& engine,
                                                         const pipeline::LookSource& source,
                                                         std::span<const std::uint8_t> rgba,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::uint16_t orientation, const Recipe& recipe,
                                                         std::uint32_t output_size,
                                                         std::optional<double> own_aspect) {
  if (matches_vireo(recipe)) {
    const LookSpec* house = looks::find("padrao");
    auto developed = pipeline::develop_look(engine, source, rgba, width, height, *house, output_size);
    // Error text is passed on unchanged because the batch worker reads its beginning: a message
    // starting with the GPU-unavailable prefix is recorded as fatal to the batch, while another
    // fails just this photo.
    if (!developed) return std::unexpected(std::move(developed.error()));
    // The size reported here is the input's, as on the GPU route below; the batch worker takes its
    // dimensions from the result and then resizes to the export edge if they still differ.
    return ClientImage{std::move(*developed), width, height};
  }
  ClientResult faithful = render_client_preset(rgba, width, height, orientation, recipe, output_size, own_aspect);
  if (auto* image = std::get_if<ClientImage>(&faithful)) return std::move(*image);
  // A failure ends the render here. Only the remaining alternative of the result falls through to
  // the GPU develop.
  if (auto* failed = std::get_if<Failed>(&faithful)) return std::unexpected(std::move(failed->text));
  auto developed = gpu::develop_preset(engine, rgba, width, height, orientation, recipe);
  if (!developed) return std::unexpected(std::move(developed.error()));
  return ClientImage{std::move(*developed), width, height};
}

// Returns pixels without dimensions, so a caller can't learn of a size change from the result.
// Both preset routes get orientation 1, and the client renderer gets 0 as its output size:
// output_size affects only the house look.
std::expected<std::vector<std::uint8_t>, std::string> render_recipe(gpu::LockedEngine& engine,
                                                                    const pipeline::LookSource& source,
                                                                    std::span<const std::uint8_t> rgba,
                                                                    std::uint32_t width, std::uint32_t height,
                                                                    const Recipe& recipe,
                                                                    std::uint32_t output_size,
                                                                    std::optional<double> own_aspect) {
  if (matches_vireo(recipe)) {
    const LookSpec* house = looks::find("padrao");
    return pipeline::develop_look(engine, source, rgba, width, height, *house, output_size);
  }
  ClientResult faithful = render_client_preset(rgba, width, height, 1, recipe, 0, own_aspect);
  if (auto* image = std::get_if<ClientImage>(&faithful)) return std::move(image->rgba);
  if (auto* failed = std::get_if<Failed>(&faithful)) return std::unexpected(std::move(failed->text));
  return gpu::develop_preset(engine, rgba, width, height, 1, recipe);
}

// Gives width over height as the photo is seen upright. Orientations 5 to 8 swap the sides, so
// 6000x4000 gives 1.5 with orientation 1 and about 0.67 with orientation 6. A zero side gives no
// value, which also avoids dividing by zero.
std::optional<double> upright_aspect(std::uint64_t width, std::uint64_t height, std::uint16_t orientation) {
  if (width == 0 || height == 0) return std::nullopt;
  const bool turned = orientation >= 5 && orientation <= 8;
  return turned ? static_cast<double>(height) / static_cast<double>(width)
                : static_cast<double>(width) / static_cast<double>(height);
}

}  // namespace engine::preset_norvel
