// tovira/raw/mrw.h -- Minolta MRW files: a header of tagged blocks (picture description PRD,
// white balance WBG, an embedded TIFF TTW) followed by uncompressed 12-bit sensor data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovira/raw/record.h"

namespace tovira_raw::mrw {

struct MrwBlock {
  std::array<char, 3> tag{};  // the three letters after the leading zero byte
  std::uint64_t data = 0;     // file position of the block's data
  std::uint64_t length = 0;
};

struct MrwBlocks {
  std::vector<MrwBlock> blocks;  // at most 64
  std::uint64_t data_offset = 0;  // where the sensor data starts
};

std::optional<MrwBlocks> parse_blocks(std::span<const std::uint8_t> file);

// The mean level of each colour over the pattern's cells, relative to green.
std::optional<AsShotWb> wbg_white_balance(std::span<const std::uint8_t> wbg,
                                          std::span<const std::uint8_t> cell_colors);

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits);

}  // namespace tovira_raw::mrw
