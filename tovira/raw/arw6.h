// tovira/raw/arw6.h -- Sony's tiled ARW6 raws: one strip holding a little-endian table of up
// to 16 tiles, each coded independently with the LLVC wavelet codec.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tovira/raw/error.h"
#include "tovira/raw/llvc_tile.h"
#include "tovira/raw/samples.h"

namespace tovira_raw::arw {

// The checked tile table of a strip for an image of width x height samples.
RawResult<std::vector<Arw6Tile>> read_arw6_tile_table(std::span<const std::uint8_t> strip, std::uint64_t width,
                                                      std::uint64_t height);

// The image's width x height CFA samples in row order. With `structure_check` only the tables,
// headers and the first residual half of each tile are read and the result is empty.
RawResult<Samples::U16> decode_arw6_tiles(std::span<const std::uint8_t> strip, std::uint64_t width,
                                                        std::uint64_t height, bool structure_check);

}  // namespace tovira_raw::arw
