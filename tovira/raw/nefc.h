// tovira/raw/nefc.h -- the sample data of Nikon compressed NEF files (compression 34713):
// Huffman-coded differences from two vertical and two horizontal predictors, optionally mapped
// through a linearisation curve (the lossy form), and from a split row on coded as fixed-rate
// words ("lossy after split"). The caller hands over the compressed byte range and the
// parameters read from the maker note's linearisation table; nothing here reads the file layout.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovira/raw/error.h"
#include "tovira/raw/huffman.h"
#include "tovira/raw/samples.h"

namespace tovira_raw::nefc {

// The decoding parameters taken from the linearisation table.
struct NefParams {
  // Output values indexed by the clamped prediction; absent for the lossless form, else at
  // least two entries.
  std::optional<std::vector<std::uint16_t>> curve;
  // Initial vertical predictors: row 0 columns 0, 1, then row 1 columns 0, 1.
  std::array<std::int32_t, 4> vpred{};
  // First row coded as fixed-rate words; 0 when none.
  std::uint64_t split = 0;
};

// One of Nikon's four Huffman trees: code counts for lengths 1, 2, ... and the symbols (the bit
// length of the difference that follows, 255 for a code that stands for nothing) in code order.
struct Tree {
  std::span<const std::uint8_t> counts;
  std::span<const std::uint8_t> symbols;
};

// The tree for lossy (curve present) or lossless data of 12 or 14 bits (any other bit count
// takes the 14-bit tree).
Tree tree(bool lossy, std::uint32_t bits);

// The canonical codes of a tree, one entry per symbol 0 to 16 (left-aligned in 12 bits, length
// 0 for symbols no code takes); symbols above 16 take their code but are entered nowhere.
std::array<huffman::HuffmanTable::Code, 17> symbol_table(const Tree& tree);

struct FixedRateEntry {
  std::uint32_t valid = 0;
  std::int32_t value = 0;
};

// The 2^(bits - 4) fixed-rate words of 12-bit (bits = 12) or 14-bit (any other value) data.
std::vector<FixedRateEntry> fixed_rate_table(std::uint32_t bits);

// min(row_limit, height) x width samples of the compressed range. The "lossy after split" end
// check runs only when every row is decoded.
RawResult<Samples::U16> decode_compressed(std::span<const std::uint8_t> data,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::uint64_t row_limit, std::uint32_t bits,
                                                        const NefParams& params);

}  // namespace tovira_raw::nefc
