// The X PixMap reader, for the C-source form (XPM3) and the line form (XPM2): both are reduced to
// a list of strings (values line, colour definitions, pixel rows), the palette is resolved through
// hexadecimal colour values and the X11 colour names, and the result is always 8-bit RGBA with
// "None" entries transparent black.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::xpm {

// An RGBA colour for a colour value (`none`, `#rgb` in 1, 2 or 4 digits per component,
// or an X11 colour name), or nothing.
std::optional<std::array<std::uint8_t, 4>> parse_colour(std::string_view spec);

// The Xpm case of decode_by_format.
CodecResult<CodecImage> decode(Bytes bytes, const DecodeLimits& limits);

}  // namespace tovira_image_codecs::xpm
