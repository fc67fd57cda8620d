// tovira/raw/raf.h -- the Fujifilm RAF container: a fixed big-endian header locating an
// embedded JPEG preview, a directory of small tagged records and the raw region.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovira/raw/error.h"

namespace tovira_raw::raf {

struct RafTag {
  std::uint16_t tag = 0;
  std::span<const std::uint8_t> data;
};

struct RafHeader {
  std::vector<RafTag> tags;  // the directory, in file order
  std::optional<std::span<const std::uint8_t>> jpeg;
  std::optional<std::span<const std::uint8_t>> raw;
};

// NotRecognised for a file shorter than 108 bytes or without the "FUJIFILMCCD-RAW" magic.
RawResult<RafHeader> parse_header(std::span<const std::uint8_t> file);

}  // namespace tovira_raw::raf
