/*
 * Turns entropy-coded lossless JPEG bytes into signed differences. decode_diff tops up a 64-bit
 * buffer through refill and tries a 12-bit lookup that may yield the whole difference or just the
 * code's symbol, falling back to match_long_code for codes of 13 to 16 bits. Once a marker is met,
 * refill supplies nothing but zeros until skip_to_restart clears the state and moves on.
 */
#include "tovira/raw/diffdecode.h"

namespace tovira_raw::ljpeg {

void BitReader::refill() {
  while (bit_count <= 56) {
    std::uint8_t byte = 0;
    if (marker_seen || position >= data.size()) {
      padding_bits = padding_bits > 0xFFFFFFFFu - 8 ? 0xFFFFFFFFu : padding_bits + 8;
    } else if (data[position] != 0xFF) {
      byte = data[position++];
    } else if (position + 1 < data.size() && data[position + 1] != 0) {
      // Position stays on the marker's 0xFF, so skip_to_restart can still find it; the padding
      // count saturates instead of wrapping.
      marker_seen = true;
      marker = data[position + 1];
      padding_bits = padding_bits > 0xFFFFFFFFu - 8 ? 0xFFFFFFFFu : padding_bits + 8;
    } else {
      // A stuffed 0xFF, or 0xFF as the last byte of the data.
      byte = 0xFF;
      position += 2;
    }
    // With 10 bits held the byte lands at bits 46 to 53, right under them; a refill ends with 57
    // to 64 bits.
    buffer |= std::uint64_t(byte) << (56 - bit_count);
    bit_count += 8;
  }
}

RawResult<LongCode> match_long_code(const DhtTable& table, std::uint64_t bits) {
  for (std::uint32_t length = 13; length <= 16; ++length) {
    const auto code = std::int32_t(bits >> (64 - length));
    if (code <= table.maxcode[length]) {
      const std::int64_t at =
          std::int64_t(code) + table.valptr[length] - std::int64_t(table.mincode[length]);
      if (at < 0 || at >= std::int64_t(table.symbols.size()))
        return std::unexpected(corrupt("invalid Huffman code"));
      return LongCode{length, table.symbols[std::size_t(at)]};
    }
  }
  return std::unexpected(corrupt("invalid Huffman code"));
}

RawResult<std::uint8_t> BitReader::decode_long_code(const DhtTable& table) {
  if (bit_count < 16) refill();
  const auto code = match_long_code(table, buffer);
  if (!code) return std::unexpected(code.error());
  consume(code->length);
  return code->symbol;
}

RawResult<std::int32_t> BitReader::decode_diff(const DhtTable& table, bool strict) {
  if (bit_count < 12) refill();
  const std::uint32_t entry = table.lookup[buffer >> 52];
  if (const std::uint32_t total = huffman::entry_total_length(entry)) {
    consume(total);
    return huffman::entry_difference(entry);
  }
  std::uint32_t category;
  if (const std::uint32_t length = huffman::entry_code_length(entry)) {
    consume(length);
    category = huffman::entry_symbol(entry);
  } else {
    auto symbol = decode_long_code(table);
    if (!symbol) return std::unexpected(std::move(symbol).error());
    category = *symbol;
  }
  if (strict && category > 16) return std::unexpected(corrupt("invalid difference category"));
  if (category == 0) return 0;
  // Category 16 has no difference bits, so nothing more is consumed.
  if (category == 16) return 32768;
  const std::uint32_t k = category < 16 ? category : 16;
  const std::uint32_t v = get_bits(k);
  // A clear top bit marks a negative value: with k = 3, v = 5 stays 5 and v = 2 becomes 2 - 7 =
  // -5.
  return v >= (1u << (k - 1)) ? std::int32_t(v) : std::int32_t(v) - std::int32_t((1u << k) - 1);
}

bool BitReader::skip_to_restart() {
  buffer = 0;
  bit_count = 0;
  padding_bits = 0;
  marker_seen = false;
  marker = 0;
  while (position + 1 < data.size()) {
    if (data[position] == 0xFF && data[position + 1] >= 0xD0 && data[position + 1] <= 0xD7) {
      position += 2;
      return true;
    }
    ++position;
  }
  return false;
}

}  // namespace tovira_raw::ljpeg
