// Helpers shared by the TIFF library's sources; not part of its interface.
#pragma once

#include <cstdint>
#include <string>

#include "tovira/tiff/tiff.h"

namespace tovira_tiff::internal {

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart by one U+FFFD.
std::string utf8_lossy(Bytes bytes);

// Removes trailing Unicode White_Space characters from valid UTF-8.
void trim_trailing_white_space(std::string& text);

inline bool fits(std::uint64_t pos, std::uint64_t size, std::uint64_t len) {
  return pos <= len && size <= len - pos;
}

}  // namespace tovira_tiff::internal
