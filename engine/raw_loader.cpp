#include "engine/raw_loader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "rawload/preview.h"
#include "tovira/raw/detect.h"

namespace engine::raw_loader {

bool recognised_raw(std::span<const std::uint8_t> file) {
  return tovira_raw::detect_raw_format(file).has_value();
}

std::expected<DevelopedRaw, std::string> develop_raw_photo(std::span<const std::uint8_t> file,
                                                           const RawDevelopRequest&) {
  if (!recognised_raw(file)) return std::unexpected(std::string(kNotRaw));
  return std::unexpected(std::string(kNoRawLoader));
}

std::optional<Rgba8Image> load_camera_preview(std::span<const std::uint8_t> file,
                                              std::uint32_t long_side) {
  auto preview = rawload::load_camera_preview(file, long_side);
  if (!preview) return std::nullopt;
  return Rgba8Image{std::move(preview->pixels), preview->width, preview->height};
}

std::optional<RawDims> read_raw_geometry(std::span<const std::uint8_t> file) {
  const auto dims = rawload::read_raw_geometry(file);
  if (!dims) return std::nullopt;
  return RawDims{dims->binnable, dims->binnable ? dims->bin_factor : 1, dims->raw_width,
                 dims->raw_height, dims->width, dims->height};
}

}  // namespace engine::raw_loader
