// The IFF bitmap reader: FORM files of type ILBM (interleaved bitplanes, optionally with a mask
// plane) and PBM (one byte per pixel), stored or ByteRun1-compressed, expanded through their
// CMAP (or a grey ramp) or taken as 24-plane true colour, always to 8-bit RGB or RGBA. Every size
// is checked against the caller's limits and against what the BODY could hold before the planar
// buffer is reserved, so a small file cannot force a large allocation.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::iff {

// The Iff case of decode_by_format.
CodecResult<CodecImage> decode(Bytes file, const DecodeLimits& limits);

// Fills `row` completely from `body` (the BODY bytes from the current position) and returns the
// number of BODY bytes consumed.
CodecResult<std::size_t> byterun1_unpack_row(Bytes body, std::span<std::uint8_t> row);

// The colour index of pixel x of image row y: bit x of plane row (y x planes_per_row + i) is bit i
// of the index; bits outside the buffer count as 0.
std::uint32_t ilbm_pixel_index(std::uint32_t bitplanes, Bytes planar, std::uint32_t y,
                               std::uint32_t planes_per_row, std::uint64_t row_bytes,
                               std::uint32_t x);

// `cmap` empty: a grey ramp over `colours` entries.
std::array<std::uint8_t, 3> iff_palette_colour(Bytes cmap, std::uint32_t colours,
                                               std::uint32_t index);

}  // namespace tovira_image_codecs::iff
