// SipHash, the keyed 64-bit hash of Aumasson and Bernstein, with the number of compression rounds
// (c) and finalisation rounds (d) as parameters. The program uses SipHash-1-3 where a short
// keyed digest of a text must be stable within one process and mean nothing outside it (the
// anonymised photo names of logs and reports); SipHash-2-4 is the published reference form the
// code is checked against.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace base::siphash {

struct Key {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// The key from 16 bytes, the first eight being k0 in little-endian order.
Key key_from_bytes(std::span<const std::uint8_t, 16> bytes);

// SipHash-c-d of the bytes; c and d must be at least 1.
std::uint64_t hash(int c_rounds, int d_rounds, const Key& key, std::span<const std::uint8_t> data);

inline std::uint64_t hash13(const Key& key, std::span<const std::uint8_t> data) {
  return hash(1, 3, key, data);
}
inline std::uint64_t hash24(const Key& key, std::span<const std::uint8_t> data) {
  return hash(2, 4, key, data);
}

// A running SipHash-c-d over data given in pieces; the digest equals hash() of the pieces joined.
struct Hasher {
  Hasher(int c_rounds, int d_rounds, const Key& key);
  void write(std::span<const std::uint8_t> data);
  void write(std::string_view text);
  std::uint64_t finish() const;

  int c = 1;
  int d = 3;
  std::uint64_t v0 = 0, v1 = 0, v2 = 0, v3 = 0;
  std::uint64_t tail = 0;   // bytes not yet forming a whole word, little-endian
  std::size_t tail_len = 0;
  std::uint64_t length = 0;
};

}  // namespace base::siphash
