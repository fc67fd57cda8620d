// The JPEG 2000 reader: JP2 files and bare codestreams, decoded by OpenJPEG behind our own
// checks. The container rules (no JPX content, one header box, at most one palette, component
// mapping and channel definition box), the codestream's SIZ, the tile count, the palette and the
// decoder's working set are all checked on the raw bytes before the decoder sees a pixel. The
// decoder's planes are then reduced to interleaved 8-bit samples: signed components are shifted
// to unsigned, subsampled components are upsampled by replication, sYCC is converted to RGB, and
// the opacity channel comes from the decoder's component flags.
#pragma once

#include <cstdint>
#include <optional>

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::jp2 {

// The Jp2 case of decode_by_format.
CodecResult<CodecImage> decode_jp2(Bytes bytes, const DecodeLimits& limits);

// The palette of the first header box: no palette, a valid one with its column count, or an
// invalid one.
struct PaletteCheck {
  enum class State : std::uint8_t { None, Valid, Invalid } state = State::None;
  std::uint32_t columns = 0;
  friend bool operator==(const PaletteCheck&, const PaletteCheck&) = default;
};
PaletteCheck validate_jp2_palette(Bytes input, std::uint32_t csiz);

// Absent, or the channel count of an acceptable channel definition box (0 when not acceptable).
std::optional<std::uint32_t> validate_jp2_channel_definitions(Bytes input);

// Whether a box range holds content only JPX readers understand.
bool jp2_holds_jpx_content(Bytes range, unsigned depth);

}  // namespace tovira_image_codecs::jp2
