/*
 * Checks the decoder of Nikon compressed samples against the test-side encoder, which keeps its
 * own copy of the trees. The round trips encode a seeded mosaic, decode it with the same
 * predictors, split row and curve, and compare the result with the indices the encoder noted. The
 * refusals cut, pad or overwrite such streams and compare error texts, so rewording a message in
 * the decoder breaks them. The encoder takes its fixed-rate words from the decoder's own table, so
 * the literal values in the fixed-rate test are what pins that table down.
 */
#include "tovira/raw/nefc.h"

#include <gtest/gtest.h>

#include <string>

#include "tovira/raw/tests/nef_writer.h"

namespace {

namespace nefc = tovira_raw::nefc;
namespace wn = raw_test::nef;
using U16s = std::vector<std::uint16_t>;

// n must not exceed the size of b, since the end iterator is formed unchecked.
raw_test::Bytes nefc_prefix(const raw_test::Bytes& b, std::size_t n) { return {b.begin(), b.begin() + std::ptrdiff_t(n)}; }

// Success gives an empty text, so a decode that should have been refused fails the comparison with
// its message.
std::string nefc_error(const tovira_raw::RawResult<tovira_raw::Samples::U16>& r) { return r ? "" : r.error().fmt(); }

// A mosaic whose neighbours of one colour differ by up to `spread`.
U16s nefc_mosaic(std::uint32_t w, std::uint32_t h, std::uint32_t max, std::uint32_t spread) {
  U16s s(std::size_t{w} * h);
  // The fixed seed gives the same image on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      // Samples two columns or two rows apart share a base. With max 4095, even rows have bases
      // 2047 and 1365, and odd rows add 511.
      const std::uint32_t base = (x % 2 ? max / 3 : max / 2) + (y % 2) * (max / 8);
      s[std::size_t{y} * w + x] = std::uint16_t(std::min(max, base + (seed >> 16) % spread));
    }
  return s;
}

std::string nefc_code_text(const tovira_raw::huffman::HuffmanTable::Code& c) {
  std::string s;
  // Codes are stored left-aligned in 12 bits, so reading starts at bit 11: a code of length 3 held
  // as 010000000000 prints as 010.
  for (std::uint32_t i = 0; i < c.length; ++i) s += (c.code >> (11 - i)) & 1 ? '1' : '0';
  return s;
}

TEST(NefTrees, CanonicalCodes) {
  const auto lossless12 = nefc::symbol_table(nefc::tree(false, 12));
  const std::pair<int, const char*> expected[] = {
      {5, "00"},     {4, "010"},     {6, "011"},     {3, "100"},     {7, "101"},
      {2, "1100"},   {8, "1101"},    {1, "11100"},   {9, "11101"},   {0, "11110"},
      {10, "111110"}, {11, "1111110"}, {12, "1111111"},
  };
  for (const auto& [symbol, text] : expected) EXPECT_EQ(nefc_code_text(lossless12[symbol]), text) << symbol;
  for (int s = 13; s <= 16; ++s) EXPECT_EQ(lossless12[s].length, 0) << s;

  const auto lossy14 = nefc::symbol_table(nefc::tree(true, 14));
  EXPECT_EQ(nefc_code_text(lossy14[11]), "11111110");
  EXPECT_EQ(nefc_code_text(lossy14[12]), "111111110");

  // Every tree agrees with the codes the test encoder derives on its own; the 255 of the
  // 12-bit lossy tree takes 11111110 and leaves no entry.
  for (const bool lossy : {false, true})
    for (const std::uint32_t bits : {12u, 14u}) {
      const auto table = nefc::symbol_table(nefc::tree(lossy, bits));
      const auto codes = wn::canonical_codes(wn::tree_data(lossy, bits));
      for (int s = 0; s <= 16; ++s) {
        EXPECT_EQ(table[s].length, codes[s].length) << lossy << bits << " " << s;
        if (codes[s].length) {
          // The encoder's codes are right-aligned and the table's left-aligned in 12 bits, hence
          // the shift: 010 of length 3 moves up by 9.
          EXPECT_EQ(table[s].code, codes[s].bits << (12 - codes[s].length)) << lossy << bits << " " << s;
        }
      }
    }
  EXPECT_EQ(wn::canonical_codes(wn::tree_data(true, 12))[255].bits, 0b11111110u);
}

TEST(NefTrees, FixedRateWords) {
  const auto t12 = nefc::fixed_rate_table(12);
  const auto t14 = nefc::fixed_rate_table(14);
  ASSERT_EQ(t12.size(), 256u);
  ASSERT_EQ(t14.size(), 1024u);
  const auto value = [](const std::vector<nefc::FixedRateEntry>& t, std::uint32_t word) {
    return t[word].valid ? std::optional<std::int32_t>(t[word].value) : std::nullopt;
  };
  // Code 00 carries 9 difference bits in 6: the top 6 with the middle of the 3 dropped.
  EXPECT_EQ(value(t12, 0b00000000), -508);
  // The six kept bits 111111 give 63 * 8 = 504, and the middle of the dropped three bits adds 4.
  // Six zeros mirror this to -508.
  EXPECT_EQ(value(t12, 0b00111111), 508);
  EXPECT_EQ(value(t12, 0b11111110), 0);
  EXPECT_EQ(value(t12, 0b11111100), -1);
  EXPECT_EQ(value(t12, 0b11111101), 1);
  // Code 11110 leaves three bits for a three-bit difference, so nothing is dropped and 000 means 0
  // - 7.
  EXPECT_EQ(value(t12, 0b11110000), -7);
  EXPECT_EQ(value(t12, 0b11111111), std::nullopt);
  EXPECT_EQ(value(t14, 0b1111111110), 0);
  EXPECT_EQ(value(t14, 0b1111111100), -1);
  EXPECT_EQ(value(t14, 0b0100000000), -4080);  // code 010: 12 bits in 7, step 32
  EXPECT_EQ(value(t14, 0b1111111111), std::nullopt);
  std::size_t invalid = 0;
  for (const auto& e : t12) invalid += !e.valid;
  EXPECT_EQ(invalid, 1u);
}

TEST(NefCompressed, RoundTrips) {
  const std::uint32_t w = 24, h = 20;
  struct Case {
    const char* what;
    std::uint32_t bits;
    bool lossy;
    std::uint64_t split;
  } cases[] = {
      {"lossless 12-bit", 12, false, 0},
      {"lossless 14-bit", 14, false, 0},
      {"lossy 12-bit", 12, true, 0},
      {"lossy 14-bit", 14, true, 0},
      {"lossy 12-bit after split", 12, true, 13},
      {"lossy 14-bit after split", 14, true, 7},
  };
  for (const Case& c : cases) {
    // Lossy samples are indices into the curve built below, so their range is set by its 701
    // entries and not by the bit depth.
    const std::int32_t max = c.lossy ? 700 : (1 << c.bits) - 1;
    const U16s image = nefc_mosaic(w, h, std::uint32_t(max), c.lossy ? 300 : 2000);
    const std::array<std::int32_t, 4> vpred{100, 200, 300, 400};
    const wn::Stream s = wn::encode_stream(image, w, h, c.bits, c.lossy, max, vpred, c.split);
    nefc::NefParams params;
    params.vpred = vpred;
    params.split = c.split;
    // The encoder's indices are the reference, not the image: after a split the nearest word may
    // miss the wanted value, and the error carries on into later predictions.
    U16s expected = s.indices;
    if (c.lossy) {
      params.curve = U16s(std::size_t(max) + 1);
      // The curve rises by 3 a step, so two different indices cannot map to the same sample and
      // hide a wrong prediction.
      for (std::size_t i = 0; i <= std::size_t(max); ++i) (*params.curve)[i] = std::uint16_t(3 * i + 7);
      for (auto& v : expected) v = (*params.curve)[v];
    }
    auto decoded = nefc::decode_compressed(s.data, w, h, h, c.bits, params);
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().fmt();
    EXPECT_EQ(*decoded, expected) << c.what;
    if (c.split == 0) { EXPECT_EQ(s.indices, image) << c.what; }

    // The first rows of a reduced decode, with no end check of the fixed-rate section.
    auto top = nefc::decode_compressed(s.data, w, h, 5, c.bits, params);
    // Five rows end before either split row, 7 or 13, so this decode stays within the Huffman
    // part.
    ASSERT_TRUE(top) << c.what;
    EXPECT_EQ(*top, U16s(expected.begin(), expected.begin() + 5 * w)) << c.what;
  }
}

TEST(NefCompressed, Refusals) {
  const std::uint32_t w = 16, h = 12;
  const U16s image = nefc_mosaic(w, h, 4095, 4000);
  const wn::Stream s = wn::encode_stream(image, w, h, 12, false, 4095);
  nefc::NefParams lossless;
  EXPECT_EQ(nefc_error(nefc::decode_compressed(s.data, w, h, h, 13, lossless)),
            "unsupported raw variant: Nikon compressed NEF with 13-bit samples");
  EXPECT_EQ(nefc_error(nefc::decode_compressed(s.data, 0, h, h, 12, lossless)), "limit exceeded: NEF image size");
  // 65536 x 32768 is 2^31 pixels. The short data would be refused too, so this also shows that the
  // image size is checked first.
  EXPECT_EQ(nefc_error(nefc::decode_compressed(s.data, 1u << 16, 1u << 15, h, 12, lossless)),
            "limit exceeded: NEF image size");
  // 16x12 pixels need at least 192 / 4 = 48 bytes, so 47 is one short.
  EXPECT_EQ(nefc_error(nefc::decode_compressed(nefc_prefix(s.data, 47), w, h, h, 12, lossless)),
            "corrupt raw data: NEF: 47 bytes of compressed data for 16x12 pixels");

  // Cut to the least the size check admits: zero bytes decode until 64 bits past the end.
  const auto cut = nefc::decode_compressed(nefc_prefix(s.data, w * h / 4), w, h, h, 12, lossless);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().fmt().starts_with("corrupt raw data: NEF: compressed data ends at row "));
  EXPECT_TRUE(cut.error().fmt().ends_with(" of 12")) << cut.error().fmt();

  nefc::NefParams split = lossless;
  split.curve = U16s(4096, 1);
  // Rows run from 0 to 11, so a split equal to the height is already outside.
  split.split = h;
  EXPECT_EQ(nefc_error(nefc::decode_compressed(s.data, w, h, h, 12, split)),
            "corrupt raw data: NEF: split row 12 outside the 12 rows");

  // 11111110 stands for nothing in the 12-bit lossy tree; nor does a word of all ones.
  nefc::NefParams lossy;
  lossy.curve = U16s(4096, 1);
  EXPECT_EQ(nefc_error(nefc::decode_compressed(raw_test::Bytes(w * h, 0xFE), w, h, h, 12, lossy)),
            "corrupt raw data: NEF: invalid Huffman code at row 0");
  lossy.split = 3;
  const wn::Stream flat = wn::encode_stream(U16s(w * h, 0), w, h, 12, true, 4095, {}, 3);
  raw_test::Bytes words = flat.data;
  // Up to the split each zero difference takes the five bits 11110, so three rows of 16 fill 240
  // bits. Row 3 thus starts exactly at byte 30, and the fill leaves the Huffman rows intact.
  std::fill(words.begin() + std::ptrdiff_t(flat.row_bits[3] / 8), words.end(), 0xFF);
  EXPECT_EQ(nefc_error(nefc::decode_compressed(words, w, h, h, 12, lossy)),
            "corrupt raw data: NEF: invalid fixed-rate word at row 3");

  // A fixed-rate section followed by more than four spare rows of words.
  raw_test::Bytes longer = flat.data;
  // After the split a 12-bit image takes one byte a sample, so 5 * w bytes are five spare rows.
  // 0xFE is the valid word for a zero difference, so the length alone causes the refusal.
  longer.resize(longer.size() + 5 * w, 0xFE);
  EXPECT_EQ(nefc_error(nefc::decode_compressed(longer, w, h, h, 12, lossy)),
            "unsupported raw variant: Nikon \"lossy after split\" NEF whose fixed-rate section (from "
            "row 3) does not end within the last byte");
  // Dropping one row leaves four spare rows, which are still accepted.
  longer.resize(longer.size() - w, 0xFE);
  EXPECT_TRUE(nefc::decode_compressed(longer, w, h, h, 12, lossy));

  // Predictions far outside the curve: a few are tolerated, many are not.
  nefc::NefParams short_curve;
  short_curve.curve = U16s(8, 1);
  // The max_index of 7 clamps just the returned indices, which go unused here. The stream codes
  // values of 233 and up, so all 16 * 12 = 192 samples fall outside the eight-entry curve.
  const wn::Stream bright = wn::encode_stream(nefc_mosaic(w, h, 700, 300), w, h, 12, true, 7);
  EXPECT_EQ(nefc_error(nefc::decode_compressed(bright.data, w, h, h, 12, short_curve)),
            "corrupt raw data: NEF: 192 decoded values out of range");
}

}  // namespace
