/*
 * Decodes one compressed byte range into 16-bit samples in a single forward pass. The code tables
 * are expanded first, into a 12-bit lookup for the Huffman rows and, when there is a split row, a
 * direct table for the fixed-rate words. The row loop then draws bits from one reader, adds each
 * difference to a predictor and writes the clamped or curve-mapped result. Rows must be decoded in
 * order from row 0, because the bit position and the vertical predictors carry over from row to
 * row.
 */
#include "tovira/raw/nefc.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/memory.h"

namespace tovira_raw::nefc {

namespace {

// The counts of a tree must add up to its number of symbols, here 0 + 1 + 4 + 2 + 3 + 1 + 2 = 13.
// symbol_table stops at whichever list ends first, so a mismatch would silently lose codes.
constexpr std::uint8_t kLossless12Counts[] = {0, 1, 4, 2, 3, 1, 2};
constexpr std::uint8_t kLossless12Symbols[] = {5, 4, 6, 3, 7, 2, 8, 1, 9, 0, 10, 11, 12};
constexpr std::uint8_t kLossless14Counts[] = {0, 1, 4, 2, 2, 3, 1, 2};
constexpr std::uint8_t kLossless14Symbols[] = {7, 6, 8, 5, 9, 4, 10, 3, 11, 12, 2, 0, 1, 13, 14};
constexpr std::uint8_t kLossy12Counts[] = {0, 1, 5, 1, 1, 1, 1, 1, 1};
constexpr std::uint8_t kLossy12Symbols[] = {5, 4, 3, 6, 2, 7, 1, 0, 8, 9, 255, 10};
constexpr std::uint8_t kLossy14Counts[] = {0, 1, 4, 3, 1, 1, 1, 1, 1};
constexpr std::uint8_t kLossy14Symbols[] = {5, 6, 4, 7, 8, 3, 9, 2, 1, 0, 10, 11, 12};

// A fixed-rate code: its bits, their count and the bit length of the difference it stands for.
struct FixedRateRow {
  std::uint32_t code, length, difference_bits;
};
// No code is a prefix of another, and together they cover every word except the one with all bits
// set. That word keeps valid = 0 in the expanded table and is reported as an error.
constexpr FixedRateRow kFixedRate12[] = {
    {0b00, 2, 9},     {0b010, 3, 10},    {0b011, 3, 8},      {0b100, 3, 7},
    {0b101, 3, 6},    {0b110, 3, 5},     {0b1110, 4, 4},     {0b11110, 5, 3},
    {0b111110, 6, 2}, {0b1111110, 7, 1}, {0b11111110, 8, 0},
};
constexpr FixedRateRow kFixedRate14[] = {
    {0b00, 2, 8},         {0b010, 3, 12},        {0b011, 3, 11},         {0b100, 3, 10},
    {0b101, 3, 9},        {0b110, 3, 7},         {0b1110, 4, 6},         {0b11110, 5, 5},
    {0b111110, 6, 4},     {0b1111110, 7, 3},     {0b11111110, 8, 2},     {0b111111110, 9, 1},
    {0b1111111110, 10, 0},
};

// Most-significant-bit-first reader over a 64-bit buffer whose valid bits stand at the top.
// Bytes past the end read as zero and still advance the position, so the bits consumed
// (8 x position - valid) can run past the data.
class NefBitReader {
 public:
  explicit NefBitReader(std::span<const std::uint8_t> data) : data_(data) {}

  // Appends bytes while at most 56 bits are valid.
  void refill() {
    // Fast path while eight bytes can be loaded at once: only the whole bytes that fit are taken.
    // With 13 valid bits, n is 6 and 61 bits are valid afterwards. The mask clears the three bits
    // of the seventh byte, so everything below the valid bits stays zero. valid_ must be under 64
    // here, as the shift by it requires; need() ensures that for the small counts it is given.
    if (pos_ + 8 <= data_.size()) {
      std::uint64_t word;
      std::memcpy(&word, data_.data() + pos_, 8);
      word = __builtin_bswap64(word);
      const std::uint32_t n = (64 - valid_) >> 3;
      const std::uint32_t after = valid_ + 8 * n;
      std::uint64_t add = word >> valid_;
      if (after < 64) add &= ~std::uint64_t{0} << (64 - after);
      buffer_ |= add;
      valid_ = after;
      pos_ += n;
      return;
    }
    while (valid_ <= 56) {
      const std::uint64_t byte = pos_ < data_.size() ? data_[pos_] : 0;
      buffer_ |= byte << (56 - valid_);
      valid_ += 8;
      ++pos_;
    }
  }
  void need(std::uint32_t n) {
    if (valid_ < n) refill();
  }
  // n must be 1 to 32: a shift by 64 is undefined, which is why the row loop reads no difference
  // bits for symbol 0.
  std::uint32_t peek(std::uint32_t n) const { return std::uint32_t(buffer_ >> (64 - n)); }
  void consume(std::uint32_t n) {
    buffer_ <<= n;
    valid_ -= n;
  }
  std::uint64_t consumed() const { return 8 * std::uint64_t{pos_} - valid_; }

 private:
  std::span<const std::uint8_t> data_;
  std::uint64_t buffer_ = 0;
  std::uint32_t valid_ = 0;
  std::size_t pos_ = 0;
};

RawError row_error(const char* what, std::uint64_t row) {
  return RawError::corrupt(base::format("NEF: {} at row {}", what, row));
}

}  // namespace

Tree tree(bool lossy, std::uint32_t bits) {
  if (lossy)
    return bits == 12 ? Tree{kLossy12Counts, kLossy12Symbols} : Tree{kLossy14Counts, kLossy14Symbols};
  return bits == 12 ? Tree{kLossless12Counts, kLossless12Symbols}
                    : Tree{kLossless14Counts, kLossless14Symbols};
}

std::array<huffman::HuffmanTable::Code, 17> symbol_table(const Tree& tree) {
  std::array<huffman::HuffmanTable::Code, 17> table{};
  // Codes are numbered upwards within a length and doubled when moving to the next. Counts 0, 1, 4
  // give 00, then 010, 011, 100 and 101; left-aligned in 12 bits, 010 becomes 2 << 9 = 1024.
  std::uint32_t code = 0;
  std::size_t k = 0;
  for (std::size_t length = 1; length <= tree.counts.size(); ++length) {
    for (std::uint32_t i = 0; i < tree.counts[length - 1] && k < tree.symbols.size(); ++i, ++k) {
      const std::uint8_t symbol = tree.symbols[k];
      if (symbol <= 16 && length <= 12)
        table[symbol] = {std::uint16_t(code << (12 - length)), std::uint8_t(length)};
      // Runs for skipped symbols too, since a code left out of the count would shift all codes
      // after it.
      ++code;
    }
    code <<= 1;
  }
  return table;
}

std::vector<FixedRateEntry> fixed_rate_table(std::uint32_t bits) {
  const std::uint32_t w = bits == 12 ? 8 : 10;
  const std::span<const FixedRateRow> rows =
      bits == 12 ? std::span<const FixedRateRow>(kFixedRate12) : std::span<const FixedRateRow>(kFixedRate14);
  std::vector<FixedRateEntry> table(std::size_t{1} << w);
  for (const FixedRateRow& row : rows) {
    // e is the number of bits left in the word after the code; no code is longer than w, so it
    // cannot wrap.
    const std::uint32_t e = w - row.length;
    const std::int32_t d = std::int32_t(row.difference_bits);
    for (std::uint32_t o = 0; o < (1u << e); ++o) {
      const std::uint32_t index = (row.code << e) | o;
      if (index >= table.size()) continue;
      std::int32_t value = 0;
      if (d == 0) {
        value = 0;
      } else if (d <= std::int32_t(e)) {
        // All d bits are present and the lower half of the range stands for negative values: with
        // d = 3, 5 stays 5 and 3 becomes 3 - 8 + 1 = -4.
        value = o < (1u << (d - 1)) ? std::int32_t(o) - (1 << d) + 1 : std::int32_t(o);
      } else {
        // The word is too short for the whole difference, so the s lowest bits are missing and
        // half a step replaces them. For the 12-bit word 00000101, d = 9 and e = 6 give s = 3: 5
        // << 3 = 40, plus 4 is 44, and as 40 is below 256 the value is 44 - 512 = -468.
        const std::int32_t s = d - std::int32_t(e);
        const std::int32_t shifted = std::int32_t(o) << s;
        value = shifted + (1 << (s - 1));
        if (shifted < (1 << (d - 1))) value -= 1 << d;
      }
      table[index] = {1, value};
    }
  }
  return table;
}

RawResult<Samples::U16> decode_compressed(std::span<const std::uint8_t> data,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::uint64_t row_limit, std::uint32_t bits,
                                                        const NefParams& params) {
  if (bits != 12 && bits != 14)
    return std::unexpected(
        RawError::unsupported(base::format("Nikon compressed NEF with {}-bit samples", bits)));
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels == 0 || pixels > (std::uint64_t{1} << 30))
    return std::unexpected(RawError::limit("NEF image size"));
  // The shortest code in the trees has two bits, so a complete image cannot take less than a
  // quarter byte per pixel. The test uses the full height even when row_limit is smaller, and it
  // runs before the output is allocated.
  if (data.size() < pixels / 4)
    return std::unexpected(RawError::corrupt(base::format(
        "NEF: {} bytes of compressed data for {}x{} pixels", data.size(), width, height)));

  const bool lossy = params.curve.has_value();
  const auto codes = symbol_table(tree(lossy, bits));
  auto built = huffman::HuffmanTable::build(codes);
  if (!built) return std::unexpected(std::move(built).error());
  const huffman::Lookup& lookup = built->lookup;
  // The highest index a prediction may have: the last curve entry, or 4095 for lossless 12-bit
  // data.
  const std::int32_t max_index =
      lossy ? std::int32_t(params.curve->size()) - 1 : (std::int32_t{1} << bits) - 1;
  const std::uint16_t* curve = lossy ? params.curve->data() : nullptr;

  const std::uint64_t split = params.split;
  const std::uint32_t word_bits = bits - 4;
  std::vector<FixedRateEntry> words;
  if (split != 0) {
    if (split >= height)
      return std::unexpected(RawError::corrupt(
          base::format("NEF: split row {} outside the {} rows", split, height)));
    words = fixed_rate_table(bits);
  }

  const std::uint64_t rows = std::min<std::uint64_t>(row_limit, height);
  // Every sample is written below, and a failure drops the buffer: no zero fill first. Its
  // pages are mapped by the pool ahead of the rows, which this one thread decodes in turn.
  Samples::U16 out = base::large_uninit_vector<std::uint16_t>(rows * width);
  base::PagesAhead ahead(out.data(), out.size() * sizeof(std::uint16_t));
  // The mapping works on out's raw pointer, so out must not be resized from here on.
  ahead.map_on_pool();
  // Indexed by row parity, then column: the first two samples of a row are predicted from the row
  // two above, which has the same mosaic colours.
  std::int32_t vpred[2][2] = {{params.vpred[0], params.vpred[1]}, {params.vpred[2], params.vpred[3]}};
  std::uint64_t clamped = 0;
  NefBitReader in(data);
  const std::uint64_t data_bits = 8 * std::uint64_t{data.size()};

  for (std::uint64_t r = 0; r < rows; ++r) {
    const bool fixed_rate = split != 0 && r >= split;
    std::int32_t hpred[2] = {0, 0};
    std::uint16_t* dst = out.data() + r * width;
    for (std::uint32_t c = 0; c < width; ++c) {
      std::int32_t diff = 0;
      if (fixed_rate) {
        in.need(word_bits);
        const FixedRateEntry& e = words[in.peek(word_bits)];
        if (!e.valid) return std::unexpected(row_error("invalid fixed-rate word", r));
        diff = e.value;
        in.consume(word_bits);
      } else {
        in.need(12);
        const std::uint32_t e = lookup[in.peek(12)];
        const std::uint32_t code_length = huffman::entry_code_length(e);
        if (code_length == 0) return std::unexpected(row_error("invalid Huffman code", r));
        // A nonzero total means that the looked-up entry already holds the difference, so code and
        // difference bits are consumed together. Otherwise the code is consumed first and its
        // symbol says how many bits to read next.
        if (const std::uint32_t total = huffman::entry_total_length(e); total != 0) {
          diff = huffman::entry_difference(e);
          in.consume(total);
        } else {
          in.consume(code_length);
          const std::uint32_t s = huffman::entry_symbol(e);
          if (s > 16) return std::unexpected(row_error("invalid Huffman code", r));
          if (s != 0) {
            in.need(s);
            const std::int32_t v = std::int32_t(in.peek(s));
            in.consume(s);
            // Same sign rule as in the fixed-rate table: with s = 4, 9 stays 9 and 5 becomes 5 -
            // 16 + 1 = -10.
            diff = v >= (1 << (s - 1)) ? v : v - (1 << s) + 1;
          }
        }
      }
      // Columns 0 and 1 update the vertical predictor and then seed the horizontal one; later
      // columns build on the sample two to the left.
      std::int32_t& pred = c < 2 ? vpred[r & 1][c] : hpred[c & 1];
      if (__builtin_add_overflow(pred, diff, &pred))
        return std::unexpected(row_error("predictor out of range", r));
      if (c < 2) hpred[c] = pred;
      const std::int32_t p = hpred[c & 1];
      // Only the index is clamped, never the predictor. A lossless 12-bit prediction of 4100 is
      // written as 4095, and a following difference of -10 still gives 4090.
      const std::int32_t index = std::clamp(p, 0, max_index);
      if (index != p && !fixed_rate) ++clamped;
      dst[c] = curve ? curve[index] : std::uint16_t(index);
    }
    // The reader supplies zeros past the end without failing, so cut-off data is noticed here,
    // once a row, with 64 bits of tolerance.
    if (in.consumed() > data_bits + 64)
      return std::unexpected(RawError::corrupt(
          base::format("NEF: compressed data ends at row {} of {}", r, height)));
    ahead.written((r + 1) * width * sizeof(std::uint16_t));
  }

  if (split != 0 && rows == height) {
    const std::uint64_t consumed = in.consumed();
    const std::uint64_t row_bits = std::uint64_t{width} * word_bits;
    const std::uint64_t left = consumed <= data_bits ? data_bits - consumed : 0;
    // What remains may be up to four whole rows of words plus at most 7 bits. At 6000 pixels of 10
    // bits a row has 60,000 bits: 120,005 left over passes, 120,009 does not. Reading past the end
    // by even one bit fails here, unlike in the row loop.
    if (consumed > data_bits || left % row_bits > 7 || left / row_bits >= 5)
      return std::unexpected(RawError::unsupported(base::format(
          "Nikon \"lossy after split\" NEF whose fixed-rate section (from row {}) does not end "
          "within the last byte",
          split)));
  }
  // A few values outside the range are tolerated: one in a thousand plus 16, which is 24,016 for
  // 6000 x 4000 samples. Fixed-rate rows do not add to the count.
  if (clamped > rows * width / 1000 + 16)
    return std::unexpected(
        RawError::corrupt(base::format("NEF: {} decoded values out of range", clamped)));
  return out;
}

}  // namespace tovira_raw::nefc
