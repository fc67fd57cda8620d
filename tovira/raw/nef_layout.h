// tovira/raw/nef_layout.h -- two checks the Nikon decoder applies to the raw image's strip layout
// and maker-note directory to tell apart storage variants the tags describe ambiguously: 12-bit
// samples packed in 1.5 bytes under an old maker-note version, and 12-bit samples stored one per
// 16-bit word under the Nikon compression code (whose black level is the darkest sample).
#pragma once

#include <cstdint>
#include <span>

#include "tovira/tiff/image.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::nef {

bool is_packed_12bit(const tovira_tiff::image::ImageLayout& layout, const tovira_tiff::Ifd* maker_note,
                     std::uint64_t file_length);

// The black level of the unpacked 12-bit variant (the smallest sample, at most 200), else 0.
float darkest_sample_black(const tovira_tiff::image::ImageLayout& layout, std::uint64_t file_length,
                           const tovira_tiff::Ifd* maker_note, std::span<const std::uint16_t> samples);

}  // namespace tovira_raw::nef
