// tovira/raw/adler32.h -- the Adler-32 checksum that ends a zlib stream (RFC 1950), summed a
// vector register at a time where the processor allows.
#pragma once

#include <cstdint>
#include <span>

namespace tovira_raw {

// The checksum of `bytes` continued from `start` (1 for a fresh sum), as zlib's adler32 gives it.
std::uint32_t adler32(std::span<const std::uint8_t> bytes, std::uint32_t start = 1);

}  // namespace tovira_raw
