// tovira/raw/preview_color.h -- what the camera's metadata says about its embedded preview: the
// colour space the camera was set to (JPEG previews carry no reliable tag of their own) and
// whether a Sony camera applied its dynamic range optimiser. Metadata only; never fails.
#pragma once

#include <cstdint>
#include <span>

namespace tovira_raw {

inline constexpr std::uint8_t kPreviewSrgb = 0;
inline constexpr std::uint8_t kPreviewAdobeRgb = 1;
inline constexpr std::uint8_t kPreviewSpaceUnknown = 255;

// 0 sRGB, 1 Adobe RGB, 255 unrecognised.
std::uint8_t raw_preview_color_space(std::span<const std::uint8_t> file);

namespace preview {
// 0 off, 1 on, 2 unrecognised (callers treat it as off).
std::uint8_t sony_dro(std::span<const std::uint8_t> file);
}  // namespace preview

}  // namespace tovira_raw
