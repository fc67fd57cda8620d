/*
 * Develops a prepared photo through the GPU engine and encodes the results as JPEG previews and
 * thumbnails. A built-in look is first adjusted for night and ISO, then turned into gains and
 * developed; a client recipe goes straight to the recipe renderer with the photo's full-size
 * aspect. Both expect pixels that match the photo's width and height, and both end in the same
 * encoding step. The first error stops the work and is passed up as text.
 */
#include "engine/looks/preview.h"

#include <algorithm>
#include <cmath>

#include "engine/jpeg/jpeg.h"
#include <fmt/format.h>

#include "engine/pipeline/pipeline.h"
#include "engine/preset_dispatch.h"
#include "engine/resize.h"

namespace engine::looks {
namespace {

std::expected<EncodedImage, std::string> encode_at(std::span<const std::uint8_t> rgba,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::uint8_t quality) {
  auto bytes = jpeg::encode(rgba, width, height, quality, true, false);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return EncodedImage{std::move(*bytes), width, height};
}

}  // namespace

// Width over height of the full-size photo as seen upright. The source sides may predate the turn,
// so they are exchanged when one size is landscape and the other portrait: source 6000x4000 with a
// 1000x1500 preview gives 4000/6000 = 0.667.
std::optional<double> own_aspect(const PreviewPhoto& photo) {
  const std::uint32_t w = photo.source_width, h = photo.source_height;
  if (w == 0 || h == 0 || photo.width == 0 || photo.height == 0) return std::nullopt;
  if (w == h) return 1.0;
  // A source that is not square but shrank to a square preview no longer shows whether it was
  // turned, so no aspect is given.
  if (photo.width == photo.height) return std::nullopt;
  const bool turned = (photo.width > photo.height) != (w > h);
  return turned ? static_cast<double>(h) / w : static_cast<double>(w) / h;
}

std::expected<EncodedImage, std::string> encode_preview(const PreviewPhoto& photo) {
  return encode_at(photo.pixels, photo.width, photo.height, kPreviewQuality);
}

// No value means the image already fits and is used at its own size. Otherwise the longer side
// becomes kThumbSide and the other shrinks by the same ratio, with at least 1 pixel so that a very
// thin photo keeps a valid size.
std::optional<pipeline::Size> thumb_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t longer = std::max(width, height);
  if (longer <= kThumbSide) return std::nullopt;
  const auto other = [longer](std::uint32_t side) {
    const double v = std::round(double(kThumbSide) / double(longer) * double(side));
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0)));
  };
  if (width < height) return pipeline::Size{other(width), kThumbSide};
  return pipeline::Size{kThumbSide, other(height)};
}

std::expected<EncodedImage, std::string> preview_thumb(std::span<const std::uint8_t> rgba,
                                                       std::uint32_t width, std::uint32_t height) {
  const auto size = thumb_size(width, height);
  if (!size) return encode_at(rgba, width, height, kThumbQuality);
  auto small = resize::resize_rgba(rgba, width, height, size->first, size->second);
  if (!small) return std::unexpected(std::move(small.error()));
  return encode_at(*small, size->first, size->second, kThumbQuality);
}

// Night goes first because its denoise values are what the ISO scaling acts on; the built-in rows
// have none and come back unchanged without it. A missing or zero ISO keeps the full strengths, as
// does the v2 detail mode.
LookSpec preview_look(const LookSpec& look, bool night_on, std::optional<std::uint32_t> iso) {
  LookSpec out = night_on ? night(look) : look;
  if (pipeline::v2_detail()) return out;
  if (!(out.denoise > 0.0f || out.color_denoise > 0.0f) || !iso || *iso == 0) return out;
  // The strength grows with each doubling of ISO: 400 or less gives 0.3, 1600 gives 2 / 3 * 0.7 +
  // 0.3 = 0.767, and from 3200 on it reaches 1 and nothing is scaled.
  const float s =
      std::max(0.3f, std::log2(static_cast<float>(*iso) / 400.0f) / 3.0f * 0.7f + 0.3f);
  if (s < 1.0f) {
    out.denoise *= s;
    out.color_denoise *= s;
    // Gives back part of the detail that night took, in step with the weaker denoise. At ISO 400,
    // s is 0.3 and model is 0.91 / 0.7 = 1.3, so night's factor of 0.7 ends up as 0.91. The 0.7
    // here has to match the one in night.
    const float model = (1.0f - 0.3f * s) / 0.7f;
    out.detail *= model;
    out.local_contrast *= model;
  }
  return out;
}

namespace {

// A developed photo's preview and its thumbnail.
std::expected<LookRender, std::string> look_render(std::span<const std::uint8_t> rgba, const PreviewPhoto& photo) {
  auto image = encode_at(rgba, photo.width, photo.height, kPreviewQuality);
  if (!image) return std::unexpected(std::move(image.error()));
  auto thumb = preview_thumb(rgba, photo.width, photo.height);
  if (!thumb) return std::unexpected(std::move(thumb.error()));
  return LookRender{std::move(*image), std::move(*thumb)};
}

}  // namespace

std::expected<LookRender, std::string> render_look_preview(gpu::LockedEngine& engine,
                                                           const pipeline::LookSource& source,
                                                           const PreviewPhoto& photo,
                                                           const LookSpec& look, bool night_on) {
  // The model strengths are read from the adjusted copy, which keeps the look's id.
  const LookSpec adjusted = preview_look(look, night_on, photo.iso);
  // Gains come from the adjusted copy, so the night and ISO changes to detail reach the GPU.
  const auto [d, e] = detail_gains(adjusted);
  auto developed = pipeline::develop(engine, source, photo.pixels, photo.width, photo.height,
                                     std::nullopt, adjusted.shadow_delta, d, e,
                                     pipeline::develop_values(adjusted));
  if (!developed) return std::unexpected(std::move(developed.error()));
  return look_render(*developed, photo);
}

// Passes the full-size aspect because the preview's sides are rounded: a 6000x4000 photo at
// 1000x667 would give 1.499 instead of 1.5.
std::expected<LookRender, std::string> render_client_preview(gpu::LockedEngine& engine,
                                                             const pipeline::LookSource& source,
                                                             const PreviewPhoto& photo, const Recipe& preset) {
  auto developed = preset_norvel::render_recipe(engine, source, photo.pixels, photo.width, photo.height, preset, 0,
                                                own_aspect(photo));
  if (!developed) return std::unexpected(std::move(developed.error()));
  return look_render(*developed, photo);
}

// Reads and decodes the photo once and develops every recipe from those same pixels. The images in
// out.presets follow the order of presets, an empty list gives just the "before" image, and one
// failing recipe discards the whole result.
std::expected<ClientPreviews, std::string> preview_client_presets(gpu::LockedEngine& engine,
                                                                  const pipeline::LookSource& source,
                                                                  std::span<const std::filesystem::path> photos,
                                                                  std::size_t index,
                                                                  std::span<const Recipe> presets,
                                                                  std::uint32_t long_side) {
  // Must come before photos[index], since indexing a span past its end is undefined.
  if (index >= photos.size()) return std::unexpected(std::string("Foto não encontrada."));
  const std::string label = fmt::format("prévia dos presets do cliente ({} preset(s))", presets.size());
  auto photo = preview(photos[index], long_side, label);
  if (!photo) return std::unexpected(std::move(photo.error()));
  auto before = encode_preview(*photo);
  if (!before) return std::unexpected(std::move(before.error()));
  ClientPreviews out;
  out.before = std::move(*before);
  for (const Recipe& preset : presets) {
    auto developed =
        preset_norvel::render_recipe(engine, source, photo->pixels, photo->width, photo->height, preset, 0,
                                     own_aspect(*photo));
    if (!developed) return std::unexpected(std::move(developed.error()));
    auto image = encode_at(*developed, photo->width, photo->height, kPreviewQuality);
    if (!image) return std::unexpected(std::move(image.error()));
    out.presets.push_back(std::move(*image));
  }
  // Moved only after the loop, which still reads the pixels. They are then dropped, so the result
  // carries the photo's details and the encoded images without the raw buffer.
  out.photo = std::move(*photo);
  out.photo.pixels = {};
  out.index = index;
  out.count = photos.size();
  return out;
}

}  // namespace engine::looks
