// tovira/raw/huffman.h -- Huffman decoding tables of the raw decoders. Both kinds share one
// 4,096-entry lookup indexed by the next 12 bits of a stream (most significant bit first):
//   bits 0-7    the symbol (for the raw codecs: the difference category)
//   bits 8-11   the code length 1..12; 0 when no code of at most 12 bits starts there
//   bits 12-15  code length + category when the difference bits also lie in the 12-bit window
//               (category 1..11) or the category is 0; otherwise 0
//   bits 16-31  the finished difference as a signed 16-bit value when bits 12-15 are set
// `DhtTable` adds the canonical arrays that resolve lossless JPEG codes of 13 to 16 bits.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "tovira/raw/error.h"

namespace tovira_raw {

namespace huffman {

inline constexpr std::size_t kLookupSize = 4096;
using Lookup = std::array<std::uint32_t, kLookupSize>;

inline std::uint32_t entry_symbol(std::uint32_t e) { return e & 0xFF; }
inline std::uint32_t entry_code_length(std::uint32_t e) { return (e >> 8) & 0xF; }
inline std::uint32_t entry_total_length(std::uint32_t e) { return (e >> 12) & 0xF; }
inline std::int32_t entry_difference(std::uint32_t e) { return std::int16_t(e >> 16); }

// The entry a code of `length` bits with `symbol` gets at lookup index `index`.
std::uint32_t make_entry(std::uint32_t index, std::uint32_t symbol, std::uint32_t length);

// A lookup built from explicit codes, for maker formats that give their codes directly.
struct HuffmanTable {
  Lookup lookup{};

  struct Code {
    std::uint16_t code = 0;   // left-aligned in 12 bits
    std::uint8_t length = 0;  // 0: symbol not used
  };

  // The list position is the symbol (0 to 16). Where codes overlap the earlier symbol keeps
  // the entries. Fails for a length above 12 or a used symbol above 16.
  static RawResult<HuffmanTable> build(std::span<const Code> codes);
};

}  // namespace huffman

// One lossless JPEG DHT table: the lookup plus the canonical code bounds of T.81 Annex F.2.2.3.
struct DhtTable {
  huffman::Lookup lookup{};
  std::vector<std::uint8_t> symbols;    // in DHT order, 1 to 256 of them
  std::array<std::int32_t, 18> maxcode{};  // last code of each length, -1 when none; [17] = max
  std::array<std::int32_t, 17> valptr{};   // position in symbols of the first code of a length
  std::array<std::int32_t, 17> mincode{};  // first code of each length
};

namespace ljpeg {

// Builds the table of one DHT entry from its 16 code counts (lengths 1 to 16) and symbols.
// Fails with "bad Huffman table" or "over-subscribed Huffman table".
RawResult<DhtTable> build_huffman_table(std::span<const std::uint8_t, 16> counts,
                                        std::span<const std::uint8_t> symbols);

// "corrupt raw data: lossless JPEG: <what>".
RawError corrupt(std::string_view what);

}  // namespace ljpeg

}  // namespace tovira_raw
