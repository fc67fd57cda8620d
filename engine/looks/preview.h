// The images of the "Tratar" screen: the prepared preview photo encoded as it is (the before
// image), the photo developed with a built-in look through the batch's own develop step with the
// same night and ISO rules as an export, and the 320-pixel card thumbnail made from the pixels
// already developed. Large images are JPEG at quality 85, thumbnails at 80, both with halved
// chroma; every failure text of a step ends the call with nothing returned.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/looks/looks.h"
#include "engine/pipeline/develop.h"
#include "engine/recipe.h"

namespace engine::looks {

struct EncodedImage {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct LookRender {
  EncodedImage image;
  EncodedImage thumb;
};

inline constexpr std::uint8_t kPreviewQuality = 85;
inline constexpr std::uint8_t kThumbQuality = 80;
inline constexpr std::uint32_t kThumbSide = 320;

// The preview photo itself at its own size.
std::expected<EncodedImage, std::string> encode_preview(const PreviewPhoto& photo);

// The thumbnail size: the long side brought to 320, the other rounded and at least 1; none when
// the long side is 320 or less (the image is encoded at its own size).
std::optional<pipeline::Size> thumb_size(std::uint32_t width, std::uint32_t height);

// The card thumbnail of developed pixels.
std::expected<EncodedImage, std::string> preview_thumb(std::span<const std::uint8_t> rgba,
                                                       std::uint32_t width, std::uint32_t height);

// The look's row with the preview's strengths: the night rule when asked for, then, unless the
// second detail handling is on, the ISO rule that softens detail and noise reduction at low ISO.
LookSpec preview_look(const LookSpec& look, bool night, std::optional<std::uint32_t> iso);

// The upright photo's own width / height, of which the preview is a rounded reduction: its
// source size, turned when the upright preview lies the other way. None when that cannot be
// told: no source size, or a square preview of a photo that is not square. A user's preset is
// drawn on the preview for this shape, as the export draws it on the photo.
std::optional<double> own_aspect(const PreviewPhoto& photo);

// The preview photo developed with a built-in look, at the preview's size, with its thumbnail.
std::expected<LookRender, std::string> render_look_preview(gpu::LockedEngine& engine,
                                                           const pipeline::LookSource& source,
                                                           const PreviewPhoto& photo,
                                                           const LookSpec& look, bool night);

// The preview photo developed with a user's preset (house look, faithful or fast render), at the
// preview's size, with its thumbnail.
std::expected<LookRender, std::string> render_client_preview(gpu::LockedEngine& engine,
                                                             const pipeline::LookSource& source,
                                                             const PreviewPhoto& photo, const Recipe& preset);

// What the preset editor shows: the sample photo as decoded and one render per preset.
struct ClientPreviews {
  PreviewPhoto photo;  // its pixels are released once encoded
  EncodedImage before;
  std::vector<EncodedImage> presets;
  std::size_t index = 0;
  std::size_t count = 0;
};

// The photo at `index` of the list decoded at the long side and developed with each preset, in
// order; the first failure ends the call.
std::expected<ClientPreviews, std::string> preview_client_presets(gpu::LockedEngine& engine,
                                                                  const pipeline::LookSource& source,
                                                                  std::span<const std::filesystem::path> photos,
                                                                  std::size_t index,
                                                                  std::span<const Recipe> presets,
                                                                  std::uint32_t long_side);

}  // namespace engine::looks
