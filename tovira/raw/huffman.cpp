/*
 * Fills the 4,096-entry lookups that resolve a code, and often its difference too, in one step.
 * Both builders give each code of up to 12 bits every index that begins with it, and make_entry
 * packs the result. build_huffman_table also derives the canonical bounds needed for longer codes.
 */
#include "tovira/raw/huffman.h"

#include <string>

#include "base/format.h"

namespace tovira_raw {

namespace huffman {

// With length 3 and symbol 2, the two bits after the code give v. Values in the lower half are
// negative: 01 gives 1 - 4 + 1 = -2, while 10 stays 2, both with total length 5.
std::uint32_t make_entry(std::uint32_t index, std::uint32_t symbol, std::uint32_t length) {
  if (symbol == 0) return length << 8 | length << 12;
  if (symbol <= 11 && length + symbol <= 12) {
    const std::uint32_t v = (index >> (12 - length - symbol)) & ((1u << symbol) - 1);
    const std::int32_t diff =
        v < (1u << (symbol - 1)) ? std::int32_t(v) - std::int32_t(1u << symbol) + 1 : std::int32_t(v);
    return symbol | length << 8 | (length + symbol) << 12 |
           std::uint32_t(std::uint16_t(std::int16_t(diff))) << 16;
  }
  // The total length stays 0 here, so a reader has to fetch the difference bits itself.
  return (symbol & 0xFF) | length << 8;
}

RawResult<HuffmanTable> HuffmanTable::build(std::span<const Code> codes) {
  HuffmanTable table;
  for (std::size_t symbol = 0; symbol < codes.size(); ++symbol) {
    const std::uint32_t length = codes[symbol].length;
    if (length == 0) continue;
    if (symbol > 16 || length > 12)
      return std::unexpected(
          RawError::unsupported(base::format("PEF Huffman code of length {}", length)));
    const std::uint32_t span = 1u << (12 - length);
    // A 3-bit code 0xA00 owns 1 << 9 = 512 entries, 0xA00 to 0xBFF.
    const std::uint32_t first = (codes[symbol].code & 0xFFF) & ~(span - 1);
    for (std::uint32_t i = first; i < first + span; ++i) {
      if (entry_code_length(table.lookup[i]) != 0) continue;
      table.lookup[i] = make_entry(i, std::uint32_t(symbol), length);
    }
  }
  return table;
}

}  // namespace huffman

namespace ljpeg {

RawError corrupt(std::string_view what) {
  return RawError::corrupt(base::format("lossless JPEG: {}", what));
}

RawResult<DhtTable> build_huffman_table(std::span<const std::uint8_t, 16> counts,
                                        std::span<const std::uint8_t> symbols) {
  std::size_t total = 0;
  for (auto c : counts) total += c;
  if (total < 1 || total > 256 || total > symbols.size())
    return std::unexpected(corrupt("bad Huffman table"));

  DhtTable table;
  table.maxcode[0] = -1;
  std::int32_t code = 0;
  std::int32_t k = 0;
  for (std::uint32_t length = 1; length <= 16; ++length) {
    const std::uint32_t count = counts[length - 1];
    table.mincode[length] = code;
    table.valptr[length] = k;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (length <= 12) {
        const std::uint32_t symbol = symbols[std::size_t(k)];
        const std::uint32_t span = 1u << (12 - length);
        const std::uint32_t first = std::uint32_t(code) << (12 - length);
        // Over-subscription is detected only after the whole length is done, so this bound keeps
        // surplus codes inside the table: a third 1-bit code would start at 2 << 11 = 4096.
        for (std::uint32_t e = first; e < first + span && e < huffman::kLookupSize; ++e)
          table.lookup[e] = huffman::make_entry(e, symbol, length);
      }
      ++code;
      ++k;
    }
    table.maxcode[length] = count ? code - 1 : -1;
    if (code > (std::int32_t{1} << length))
      return std::unexpected(corrupt("over-subscribed Huffman table"));
    code <<= 1;
  }
  // No code exceeds this bound, so a search through growing lengths ends here at the latest.
  table.maxcode[17] = 0x7FFFFFFF;
  table.symbols.assign(symbols.begin(), symbols.begin() + std::ptrdiff_t(total));
  return table;
}

}  // namespace ljpeg

}  // namespace tovira_raw
