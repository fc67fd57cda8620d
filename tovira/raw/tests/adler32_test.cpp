#include "tovira/raw/adler32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

// The sum in registers against zlib's, over lengths around the register and the reduction
// block, random bytes and the all-0xFF bytes that grow the sums fastest, fresh and continued.
TEST(Adler32, AgreesWithZlib) {
  std::mt19937 rng(5);
  for (const std::size_t n : {0u, 1u, 31u, 32u, 33u, 5535u, 5536u, 5537u, 5552u, 5553u, 11104u,
                              100'003u}) {
    for (const bool ones : {false, true}) {
      std::vector<std::uint8_t> bytes(n, 0xFF);
      if (!ones)
        for (auto& b : bytes) b = std::uint8_t(rng());
      for (const std::uint32_t start : {1u, 0xFFF0FFF0u, 0x12345678u % 65521u}) {
        SCOPED_TRACE(::testing::Message() << n << " bytes, start " << start);
        // zlib reads a null buffer (the empty vector's) as a request for the initial sum.
        EXPECT_EQ(tovira_raw::adler32(bytes, start),
                  n == 0 ? start : ::adler32(start, bytes.data(), uInt(bytes.size())));
      }
    }
  }
}

}  // namespace
