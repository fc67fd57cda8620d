// The four built-in finishes of the fast engine and what every look preview shares: the look
// table (ids exchanged with the page, the preview, the batch and export jobs), the rule that
// turns a finish's detail values into the GPU's gains, the turning of pixels upright by their
// EXIF orientation, and the preparation of the preview photo with the choice of a folder's
// typical photo.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine {

struct LookSpec {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  float shadow_a = 0;
  float shadow_b = 0;
  float highlight_a = 0;
  float highlight_b = 0;
  float detail = 0;
  float local_contrast = 0;
  float shadow_delta = 0;
  float blend = 1;
  float midtone_lightness = 0;
  float contrast = 1;
  float chroma = 1;
  float fade = 0;
  float temperature = 0;
  float denoise = 0;
  float color_denoise = 0;
  float reserved = 0;
};

// The prepared photo of the look preview.
struct PreviewPhoto {
  std::string name;
  std::vector<std::uint8_t> pixels;
  std::array<float, 2> focus{};
  std::optional<std::uint32_t> iso;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  bool raw = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_long = 0;
};

struct OrientedImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

namespace looks {

// The four rows in display order: "padrao", "claro", "vivo", "dramatico".
std::span<const LookSpec> table();

// The row with exactly this id.
const LookSpec* find(std::string_view id);

// The night option's changes to a row ("Fotos de noite").
LookSpec night(LookSpec row);

// (fine-detail gain, local-contrast gain) of a row that may already have been changed.
std::pair<float, float> detail_gains(const LookSpec& row);

// The image turned upright by an EXIF orientation code; codes outside 2..8 copy it unchanged.
OrientedImage orient(std::span<const std::uint8_t> rgba, std::uint32_t width,
                     std::uint32_t height, std::uint16_t orientation);

// The photo read, decoded, reduced to the long side, turned upright and given a detail focus.
std::expected<PreviewPhoto, std::string> preview(const std::filesystem::path& path,
                                                 std::uint32_t long_side,
                                                 std::string_view log_label);

// The centre of the detail window, as fractions of the upright image's size.
std::array<float, 2> focus_point(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                 std::uint32_t height);

// Mean local gradient on a 4-pixel grid.
float detail_score(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// The candidate photo indices measured for the typical photo of a folder of n photos.
std::vector<std::size_t> typical_candidates(std::size_t n);

// Indices into the folder's photo list, most typical first.
std::vector<std::size_t> typical_photos(std::span<const std::filesystem::path> photos);

}  // namespace looks
}  // namespace engine
