/*
 * Keeps four 64-bit words of running state and mixes input into them eight bytes at a time. A
 * write first tops up the partial word left by an earlier one, then takes whole words straight
 * from the data and parks the remainder, at most seven bytes, in `tail`. finish() works on a copy
 * of the state, so a digest can be taken midway and writing can go on after it.
 */
#include "base/siphash.h"

namespace base::siphash {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }

  void compress(std::uint64_t m, int c) {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  }
};

// Built by shifts from the top byte down, so the result does not depend on the host's byte order
// and p needs no alignment.
std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t m = 0;
  for (int k = 7; k >= 0; --k) m = (m << 8) | p[k];
  return m;
}

}  // namespace

Key key_from_bytes(std::span<const std::uint8_t, 16> bytes) {
  return Key{load_le(bytes.data()), load_le(bytes.data() + 8)};
}

Hasher::Hasher(int c_rounds, int d_rounds, const Key& key)
    : c(c_rounds),
      d(d_rounds),
      v0(0x736f6d6570736575ULL ^ key.k0),
      v1(0x646f72616e646f6dULL ^ key.k1),
      v2(0x6c7967656e657261ULL ^ key.k0),
      v3(0x7465646279746573ULL ^ key.k1) {}

void Hasher::write(std::span<const std::uint8_t> data) {
  State s{v0, v1, v2, v3};
  std::size_t i = 0;
  length += data.size();
  // With three bytes parked, the next is shifted by 24 bits, so pieces of any size build the same
  // words as the joined data.
  while (tail_len > 0 && tail_len < 8 && i < data.size()) {
    tail |= static_cast<std::uint64_t>(data[i++]) << (8 * tail_len++);
  }
  if (tail_len == 8) {
    s.compress(tail, c);
    tail = 0;
    tail_len = 0;
  }
  for (; i + 8 <= data.size(); i += 8) s.compress(load_le(data.data() + i), c);
  for (; i < data.size(); ++i) tail |= static_cast<std::uint64_t>(data[i]) << (8 * tail_len++);
  v0 = s.v0; v1 = s.v1; v2 = s.v2; v3 = s.v3;
}

void Hasher::write(std::string_view text) {
  write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::uint64_t Hasher::finish() const {
  State s{v0, v1, v2, v3};
  // At most seven bytes are parked here, which leaves the top byte free for the length modulo 256.
  s.compress(tail | (length & 0xFF) << 56, c);
  s.v2 ^= 0xFF;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t hash(int c_rounds, int d_rounds, const Key& key, std::span<const std::uint8_t> data) {
  Hasher h(c_rounds, d_rounds, key);
  h.write(data);
  return h.finish();
}

}  // namespace base::siphash
