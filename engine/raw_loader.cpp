#include "engine/raw_loader.h"

namespace engine::raw_loader {

std::expected<DevelopedRaw, std::string> develop_raw_photo(std::span<const std::uint8_t>,
                                                           const RawDevelopRequest&) {
  return std::unexpected(std::string(kNoRawLoader));
}

std::optional<Rgba8Image> load_camera_preview(std::span<const std::uint8_t>, std::uint32_t) {
  return std::nullopt;
}

std::optional<RawDims> read_raw_geometry(std::span<const std::uint8_t>) { return std::nullopt; }

}  // namespace engine::raw_loader
