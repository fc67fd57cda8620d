// tovira/raw/orf.h -- the Olympus maker note of an ORF file and its sub-directories (0x2040
// image processing, 0x2020 camera settings).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tovira/raw/cfa.h"
#include "tovira/tiff/maker_note.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::orf {

// The MakerNote (37500) of the first directory, in all_ifds order, that has an Exif
// directory; none when anything is missing or does not parse.
std::optional<tovira_tiff::MakerNote> maker_note_ifd(std::span<const std::uint8_t> file,
                                                     const tovira_tiff::Tiff& tiff);

// The maker-note sub-directory behind `tag`: at the entry's own value for BYTE or UNDEFINED
// entries, else at the maker-note base plus the entry's integer value.
std::optional<tovira_tiff::Ifd> image_processing_ifd(std::span<const std::uint8_t> file,
                                                     const tovira_tiff::MakerNote& note,
                                                     std::uint16_t tag);

// The 2 x 2 pattern of the Exif CFAPattern (41730): exactly 8 bytes, both repeat sizes a 16-bit
// 2 in either byte order, colours RGGB, GRBG, GBRG or BGGR; none otherwise.
std::optional<CfaPattern> cfa_pattern(const tovira_tiff::Tiff& tiff);

}  // namespace tovira_raw::orf
