/*
 * Checks the keyed hash in three ways: against published vectors, against libsodium, and against
 * itself when the message arrives in pieces. The helpers build the fixed key and the counting
 * messages. The random inputs come from a generator with a fixed seed, so a failure can be
 * repeated.
 */
#include "base/siphash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

using base::siphash::Key;

std::array<std::uint8_t, 16> reference_key() {
  std::array<std::uint8_t, 16> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

// The test vectors of the SipHash paper and reference code: key 00..0f, message 00..(n-1).
TEST(SipHash, PublishedVectors24) {
  const Key key = base::siphash::key_from_bytes(reference_key());
  EXPECT_EQ(base::siphash::hash24(key, counting(0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(base::siphash::hash24(key, counting(1)), 0x74f839c593dc67fdULL);
  // 15 bytes are one full 8-byte block and a tail of 7, the longest tail there is.
  EXPECT_EQ(base::siphash::hash24(key, counting(15)), 0xa129ca6149be45e5ULL);
}

// libsodium's crypto_shorthash is SipHash-2-4 with the digest stored little-endian.
TEST(SipHash, MatchesLibsodiumForEveryLengthAndRandomKeys) {
  // sodium_init returns 1 when the library was already set up, so only a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(7);
  for (int round = 0; round < 4; ++round) {
    std::array<std::uint8_t, 16> kb = reference_key();
    if (round > 0) {
      for (auto& b : kb) b = static_cast<std::uint8_t>(rng());
    }
    const Key key = base::siphash::key_from_bytes(kb);
    // Lengths 0 to 70 meet each tail length from 0 to 7, with up to eight full blocks before it.
    for (std::size_t n = 0; n <= 70; ++n) {
      std::vector<std::uint8_t> m(n);
      for (auto& b : m) b = static_cast<std::uint8_t>(rng());
      std::uint8_t out[crypto_shorthash_BYTES];
      crypto_shorthash(out, m.data(), m.size(), kb.data());
      std::uint64_t expected = 0;
      // Reading from out[7] down to out[0] leaves out[0] in the lowest byte, whatever the byte
      // order of the machine.
      for (int i = 7; i >= 0; --i) expected = (expected << 8) | out[i];
      ASSERT_EQ(base::siphash::hash(2, 4, key, m), expected) << "length " << n;
    }
  }
}

TEST(SipHash, PiecewiseEqualsWholeForAnySplit) {
  const Key key{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
  const std::vector<std::uint8_t> m = counting(37);
  for (const auto& [c, d] : {std::pair{1, 3}, std::pair{2, 4}}) {
    const std::uint64_t whole = base::siphash::hash(c, d, key, m);
    for (std::size_t a = 0; a <= m.size(); a += 3) {
      // b starts at a, so the middle piece can be empty, as can the first (a = 0) and the last (a
      // = 12, b = 37). Most cuts fall inside an 8-byte block, which makes the Hasher carry bytes
      // between writes.
      for (std::size_t b = a; b <= m.size(); b += 5) {
        base::siphash::Hasher h(c, d, key);
        h.write(std::span(m).subspan(0, a));
        h.write(std::span(m).subspan(a, b - a));
        h.write(std::span(m).subspan(b));
        ASSERT_EQ(h.finish(), whole) << c << "-" << d << " split " << a << "," << b;
      }
    }
  }
  // The round counts matter: 1-3 is a different function from 2-4 on the same input.
  EXPECT_NE(base::siphash::hash13(key, m), base::siphash::hash24(key, m));
  const std::string_view text = "img_0001";
  base::siphash::Hasher t(1, 3, key);
  t.write(text);
  EXPECT_EQ(t.finish(), base::siphash::hash13(key, std::span(reinterpret_cast<const std::uint8_t*>(
                                                                 text.data()), text.size())));
}

}  // namespace
