// tovira/raw/cr3.h -- pieces of Canon CR3 files that the raw core reads: the TIFF blocks of the
// CMT boxes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "tovira/metadata/cr3.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::cr3 {

// The first directory of the TIFF block of box CMT(k + 1), parsed with the raw readers'
// limits; none when the block is missing, outside the file or does not parse.
std::optional<tovira_tiff::Ifd> cmt_block_ifd(
    std::span<const std::uint8_t> file,
    const std::array<std::optional<tovira_metadata::container::ByteRange>, 4>& blocks,
    std::size_t k);

}  // namespace tovira_raw::cr3
