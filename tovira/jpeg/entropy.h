// The entropy decoders of the own JPEG decoder: Huffman tables with their 9-bit lookup, the bit
// reader over one scan's entropy-coded bytes, the sequential and progressive Huffman block
// decoders, and the adaptive binary arithmetic decoder with its block decoders. Each family
// gives the scan driver a block operation and a restart operation over one scan's state.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tovira/jpeg/jpeg.h"

namespace tovira_jpeg {

// ---- Huffman

struct HuffmanTable {
  std::vector<std::uint8_t> values;
  std::array<std::uint16_t, 512> lookup{};  // length << 8 | symbol; 0: longer than 9 bits
  // For AC coefficients whose code and magnitude bits together fit in the same 9 bits: the
  // coefficient's value << 16 | zero run << 8 | code length << 4 | code and magnitude length;
  // 0 for every other entry (no such code, a run without a coefficient, or too long).
  std::array<std::uint32_t, 512> coefficient{};
  std::array<std::int32_t, 17> maxcode{};
  std::array<std::int32_t, 17> valptr{};
  std::array<std::int32_t, 17> mincode{};
};

using HuffmanSlots = std::array<std::optional<HuffmanTable>, 4>;

Status parse_dht(Bytes payload, HuffmanSlots& dc, HuffmanSlots& ac);

struct BitReader {
  Bytes data;
  std::uint64_t position = 0;
  std::uint32_t buffer = 0;   // bits aligned at the top
  std::uint32_t count = 0;
  std::uint32_t phantom = 0;  // zero bits past the real data, at the bottom of the held bits
  bool exhausted = false;

  void fetch_byte();
  std::uint32_t get_bits(std::uint32_t n);
  void restart();
};

// The reader of Huffman scans: the same bit sequence as BitReader (the real data, then zero
// bits for good once a marker or the end is reached) and the same exhausted flag, but refilled
// 64 bits at a time, eight plain bytes in one load where no 0xFF is among them.
struct WideBitReader {
  Bytes data;
  std::uint64_t position = 0;
  std::uint64_t buffer = 0;   // bits aligned at the top
  std::uint32_t count = 0;
  std::uint32_t phantom = 0;  // zero bits past the real data, at the bottom of the held bits
  bool exhausted = false;

  // Holds at least 57 bits afterwards.
  void refill();
  void consume(std::uint32_t n) {
    if (n > count - phantom) exhausted = true;
    buffer <<= n;
    count -= n;
    phantom = std::min(phantom, count);
  }
  // n from 1 to 16, with at least n bits held.
  std::uint32_t take(std::uint32_t n) {
    const auto value = std::uint32_t(buffer >> (64 - n));
    consume(n);
    return value;
  }
  // n from 0 to 16.
  std::uint32_t get(std::uint32_t n) {
    if (n == 0) return 0;
    if (count < n) refill();
    return take(n);
  }
  // The next symbol, or -1 for "bad Huffman code".
  int decode(const HuffmanTable& table) {
    if (count < 16) refill();
    const std::uint16_t entry = table.lookup[buffer >> 55];
    if (entry == 0) return decode_long(table);
    consume(entry >> 8);
    return entry & 0xFF;
  }
  // A code longer than the lookup's 9 bits, bit by bit.
  int decode_long(const HuffmanTable& table);
  void restart();
};

Result<std::uint8_t> decode_huffman(const HuffmanTable& table, BitReader& reader);
std::int32_t extend(std::uint32_t bits, std::uint32_t s);

// The tables of a Huffman scan, per scan component; null where the scan does not use one.
struct ScanTables {
  std::array<const HuffmanTable*, 4> dc{};
  std::array<const HuffmanTable*, 4> ac{};
};
Result<ScanTables> select_huffman_tables(const ScanHeader& scan, bool progressive,
                                         const HuffmanSlots& dc, const HuffmanSlots& ac);

struct HuffmanScan {
  WideBitReader reader;
  ScanTables tables;
  std::array<std::int32_t, 4> predictors{};
  // progressive only
  int mode = 0;  // 0 sequential, 1 DC first, 2 DC refinement, 3 AC first, 4 AC refinement
  std::uint64_t ss = 0, se = 63;
  std::uint8_t al = 0;
  std::uint64_t eobrun = 0;

  HuffmanScan(Bytes data, const ScanTables& t, const ScanHeader& scan, bool progressive);
  Status block(std::size_t position, std::int32_t* coefficients);
  void restart();

 private:
  Status sequential(std::size_t position, std::int32_t* coefficients);
  Result<std::uint8_t> decode(const HuffmanTable& table);
  Status ac_refine(std::int32_t* coefficients);
};

// ---- arithmetic

struct ArithConditioning {
  std::array<std::uint8_t, 4> dc_l{0, 0, 0, 0};
  std::array<std::uint8_t, 4> dc_u{1, 1, 1, 1};
  std::array<std::uint8_t, 4> ac_kx{5, 5, 5, 5};
};

Status parse_dac(Bytes payload, ArithConditioning& conditioning);

struct ArithDecoder {
  Bytes data;
  std::uint64_t position = 0;
  std::uint32_t c = 0, a = 0, ct = 0;
  bool marker_follows = false;
  bool data_ended = false;
  bool restart_missing = false;

  void init();
  int decode(std::uint8_t& bin);
  int decode_fixed() {
    std::uint8_t bin = 0;
    return decode(bin);
  }

 private:
  std::uint32_t input_byte();
  void renormalise();
};

struct ArithScan {
  ArithDecoder decoder;
  std::array<std::array<std::uint8_t, 64>, 4> dc_stats{};
  std::array<std::array<std::uint8_t, 256>, 4> ac_stats{};
  std::array<std::uint64_t, 4> dc_context{};
  std::array<std::int32_t, 4> predictors{};
  ArithConditioning conditioning;
  int mode = 0;
  std::uint64_t ss = 0, se = 63;
  std::uint8_t al = 0;
  std::array<std::uint8_t, 4> dc_table{};
  std::array<std::uint8_t, 4> ac_table{};

  ArithScan(Bytes data, bool marker_follows, const ScanHeader& scan, bool progressive,
            const ArithConditioning& conditioning);
  Status block(std::size_t position, std::int32_t* coefficients);
  void restart();

 private:
  Result<std::int32_t> dc_difference(std::size_t position);
  Status ac_first(std::size_t position, std::int32_t* coefficients, std::uint8_t al);
  Status ac_refine(std::size_t position, std::int32_t* coefficients);
};

// Skips to just past the next RST marker; false when another marker, a final 0xFF or the end of
// the data comes first (the position then stays there).
bool skip_to_restart(Bytes data, std::uint64_t& position);

}  // namespace tovira_jpeg
