// tovira/raw/diffdecode.h -- the bit reader of lossless JPEG entropy-coded data and the decoding
// of one Huffman-coded difference. The reader removes byte stuffing (0xFF 0x00), stops at
// markers and supplies zero bits past the end of the data or a marker, counting them so the
// frame decoders can tell exhausted data from the few zeros a stream's end legitimately needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tovira/raw/error.h"
#include "tovira/raw/huffman.h"

namespace tovira_raw::ljpeg {

struct BitReader {
  std::span<const std::uint8_t> data;  // the entropy-coded bytes
  std::size_t position = 0;            // next byte to read
  std::uint64_t buffer = 0;            // unread bits, the next one at bit 63
  std::uint32_t bit_count = 0;         // valid bits in `buffer`
  std::uint32_t padding_bits = 0;      // zero bits supplied in place of data
  bool marker_seen = false;            // stopped at a marker
  std::uint8_t marker = 0;             // the byte after 0xFF at that marker

  BitReader() = default;
  explicit BitReader(std::span<const std::uint8_t> bytes) : data(bytes) {}

  // Appends bytes below the valid bits until more than 56 are held.
  void refill();

  // The next n bits (1 to 32), refilling when fewer are held; `consume` drops them.
  std::uint32_t peek(std::uint32_t n) {
    if (bit_count < n) refill();
    return std::uint32_t(buffer >> (64 - n));
  }
  void consume(std::uint32_t n) {
    buffer <<= n;
    bit_count -= n;
  }
  std::uint32_t get_bits(std::uint32_t n) {
    const std::uint32_t v = peek(n);
    consume(n);
    return v;
  }

  // One difference coded with `table`. With `strict`, a category above 16 is an error;
  // otherwise it reads 16 difference bits.
  RawResult<std::int32_t> decode_diff(const DhtTable& table, bool strict);

  // The symbol of a code of 13 to 16 bits, consumed.
  RawResult<std::uint8_t> decode_long_code(const DhtTable& table);

  // Clears the bit state and moves past the next restart marker (any number); false when the
  // data ends first.
  bool skip_to_restart();
};

// A code of 13 to 16 bits at the top of `bits` (most significant first): its length and
// symbol, or "invalid Huffman code".
struct LongCode {
  std::uint32_t length = 0;
  std::uint8_t symbol = 0;
};
RawResult<LongCode> match_long_code(const DhtTable& table, std::uint64_t bits);

}  // namespace tovira_raw::ljpeg
