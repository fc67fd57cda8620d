#include "engine/raw_loader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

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

std::optional<Rgba8Image> load_camera_preview(std::span<const std::uint8_t>, std::uint32_t) {
  return std::nullopt;
}

std::optional<RawDims> read_raw_geometry(std::span<const std::uint8_t>) { return std::nullopt; }

}  // namespace engine::raw_loader
