// A hash of a pixel position and a seed, for the benchmarks' synthetic photos: patches, grain and
// noise that look random but are the same in every run.
#pragma once

#include <cstdint>

namespace bench_hash {

inline std::uint32_t mix(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  std::uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

}  // namespace bench_hash
