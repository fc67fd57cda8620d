/*
 * Decodes a Canon CRW file held in memory into raw samples plus size, crop, levels, white balance,
 * orientation and camera names. read_crw checks the file header, then walk_heap flattens the
 * nested heaps into one directory that the later steps look up by record type. The raw record goes
 * through decode_entropy, which rebuilds samples from prefix codes and running predictors; when a
 * plane of low bits is present, read_crw merges it in afterwards. Black and white levels are
 * measured on the finished samples, so those steps must follow the merge. Broken required records
 * end in an error, while optional ones leave their fields unset.
 */
#include "tovira/crw/crw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"

namespace tovira_crw {

namespace {

using crw::TableSpec;

// The index is not checked here. read_crw rejects table numbers of 3 and above before any
// decoding, and other callers must do the same.
const TableSpec& first_table(std::uint32_t index) {
  static const TableSpec tables[3] = {
      {{0, 1, 4, 2, 3, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {0x04, 0x03, 0x05, 0x06, 0x02, 0x07, 0x01, 0x08, 0x09, 0x00, 0x0A, 0x0B}},
      {{0, 2, 2, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
       {0x03, 0x02, 0x04, 0x01, 0x05, 0x00, 0x06, 0x07, 0x09, 0x08, 0x0A, 0x0B}},
      {{0, 0, 6, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {0x06, 0x05, 0x07, 0x04, 0x08, 0x03, 0x09, 0x02, 0x00, 0x0A, 0x01, 0x0B}},
  };
  return tables[index];
}

const TableSpec& second_table(std::uint32_t index) {
  static const TableSpec tables[3] = {
      {{0, 2, 2, 2, 1, 4, 2, 1, 2, 5, 1, 1, 0, 0, 0, 139},
       {0x03, 0x04, 0x02, 0x05, 0x01, 0x06, 0x07, 0x08, 0x12, 0x13, 0x11, 0x14, 0x09, 0x15, 0x22,
        0x00, 0x21, 0x16, 0x0A, 0xF0, 0x23, 0x17, 0x24, 0x31, 0x32, 0x18, 0x19, 0x33, 0x25, 0x41,
        0x34, 0x42, 0x35, 0x51, 0x36, 0x37, 0x38, 0x29, 0x79, 0x26, 0x1A, 0x39, 0x56, 0x57, 0x28,
        0x27, 0x52, 0x55, 0x58, 0x43, 0x76, 0x59, 0x77, 0x54, 0x61, 0xF9, 0x71, 0x78, 0x75, 0x96,
        0x97, 0x49, 0xB7, 0x53, 0xD7, 0x74, 0xB6, 0x98, 0x47, 0x48, 0x95, 0x69, 0x99, 0x91, 0xFA,
        0xB8, 0x68, 0xB5, 0xB9, 0xD6, 0xF7, 0xD8, 0x67, 0x46, 0x45, 0x94, 0x89, 0xF8, 0x81, 0xD5,
        0xF6, 0xB4, 0x88, 0xB1, 0x2A, 0x44, 0x72, 0xD9, 0x87, 0x66, 0xD4, 0xF5, 0x3A, 0xA7, 0x73,
        0xA9, 0xA8, 0x86, 0x62, 0xC7, 0x65, 0xC8, 0xC9, 0xA1, 0xF4, 0xD1, 0xE9, 0x5A, 0x92, 0x85,
        0xA6, 0xE7, 0x93, 0xE8, 0xC1, 0xC6, 0x7A, 0x64, 0xE1, 0x4A, 0x6A, 0xE6, 0xB3, 0xF1, 0xD3,
        0xA5, 0x8A, 0xB2, 0x9A, 0xBA, 0x84, 0xA4, 0x63, 0xE5, 0xC5, 0xF3, 0xD2, 0xC4, 0x82, 0xAA,
        0xDA, 0xE4, 0xF2, 0xCA, 0x83, 0xA3, 0xA2, 0xC3, 0xEA, 0xC2, 0xE2, 0xE3}},
      {{0, 2, 2, 1, 4, 1, 4, 1, 3, 3, 1, 0, 0, 0, 0, 140},
       {0x02, 0x03, 0x01, 0x04, 0x05, 0x12, 0x11, 0x06, 0x13, 0x07, 0x08, 0x14, 0x22, 0x09, 0x21,
        0x00, 0x23, 0x15, 0x31, 0x32, 0x0A, 0x16, 0xF0, 0x24, 0x33, 0x41, 0x42, 0x19, 0x17, 0x25,
        0x18, 0x51, 0x34, 0x43, 0x52, 0x29, 0x35, 0x61, 0x39, 0x71, 0x62, 0x36, 0x53, 0x26, 0x38,
        0x1A, 0x37, 0x81, 0x27, 0x91, 0x79, 0x55, 0x45, 0x28, 0x72, 0x59, 0xA1, 0xB1, 0x44, 0x69,
        0x54, 0x58, 0xD1, 0xFA, 0x57, 0xE1, 0xF1, 0xB9, 0x49, 0x47, 0x63, 0x6A, 0xF9, 0x56, 0x46,
        0xA8, 0x2A, 0x4A, 0x78, 0x99, 0x3A, 0x75, 0x74, 0x86, 0x65, 0xC1, 0x76, 0xB6, 0x96, 0xD6,
        0x89, 0x85, 0xC9, 0xF5, 0x95, 0xB4, 0xC7, 0xF7, 0x8A, 0x97, 0xB8, 0x73, 0xB7, 0xD8, 0xD9,
        0x87, 0xA7, 0x7A, 0x48, 0x82, 0x84, 0xEA, 0xF4, 0xA6, 0xC5, 0x5A, 0x94, 0xA4, 0xC6, 0x92,
        0xC3, 0x68, 0xB5, 0xC8, 0xE4, 0xE5, 0xE6, 0xE9, 0xA2, 0xA3, 0xE3, 0xC2, 0x66, 0x67, 0x93,
        0xAA, 0xD4, 0xD5, 0xE7, 0xF8, 0x88, 0x9A, 0xD7, 0x77, 0xC4, 0x64, 0xE2, 0x98, 0xA5, 0xCA,
        0xDA, 0xE8, 0xF3, 0xF6, 0xA9, 0xB2, 0xB3, 0xF2, 0xD2, 0x83, 0xBA, 0xD3}},
      {{0, 0, 6, 2, 1, 3, 3, 2, 5, 1, 2, 2, 8, 10, 0, 117},
       {0x04, 0x05, 0x03, 0x06, 0x02, 0x07, 0x01, 0x08, 0x09, 0x12, 0x13, 0x14, 0x11, 0x15, 0x0A,
        0x16, 0x17, 0xF0, 0x00, 0x22, 0x21, 0x18, 0x23, 0x19, 0x24, 0x32, 0x31, 0x25, 0x33, 0x38,
        0x37, 0x34, 0x35, 0x36, 0x39, 0x79, 0x57, 0x58, 0x59, 0x28, 0x56, 0x78, 0x27, 0x41, 0x29,
        0x77, 0x26, 0x42, 0x76, 0x99, 0x1A, 0x55, 0x98, 0x97, 0xF9, 0x48, 0x54, 0x96, 0x89, 0x47,
        0xB7, 0x49, 0xFA, 0x75, 0x68, 0xB6, 0x67, 0x69, 0xB9, 0xB8, 0xD8, 0x52, 0xD7, 0x88, 0xB5,
        0x74, 0x51, 0x46, 0xD9, 0xF8, 0x3A, 0xD6, 0x87, 0x45, 0x7A, 0x95, 0xD5, 0xF6, 0x86, 0xB4,
        0xA9, 0x94, 0x53, 0x2A, 0xA8, 0x43, 0xF5, 0xF7, 0xD4, 0x66, 0xA7, 0x5A, 0x44, 0x8A, 0xC9,
        0xE8, 0xC8, 0xE7, 0x9A, 0x6A, 0x73, 0x4A, 0x61, 0xC7, 0xF4, 0xC6, 0x65, 0xE9, 0x72, 0xE6,
        0x71, 0x91, 0x93, 0xA6, 0xDA, 0x92, 0x85, 0x62, 0xF3, 0xC5, 0xB2, 0xA4, 0x84, 0xBA, 0x64,
        0xA5, 0xB3, 0xD2, 0x81, 0xE5, 0xD3, 0xAA, 0xC4, 0xCA, 0xF2, 0xB1, 0xE4, 0xD1, 0x83, 0x63,
        0xEA, 0xC3, 0xE2, 0x82, 0xF1, 0xA3, 0xC2, 0xA1, 0xC1, 0xE3, 0xA2, 0xE1}},
  };
  return tables[index];
}

// 65,536 entries by the next 16 bits: length in bits 0-7, run in 8-11, size in 12-15; 0 where
// no code starts.
std::vector<std::uint16_t> lookup_of(const TableSpec& t) {
  std::vector<std::uint16_t> lut(65536, 0);
  std::uint32_t code = 0;
  std::size_t k = 0;
  // Codes are canonical: within a length they count upwards, and the shift after each length
  // appends a zero bit. With first table 0 the only 2-bit code is 00, the four 3-bit codes are 010
  // to 101, and the 4-bit codes start at 1100.
  for (std::uint32_t len = 1; len <= 16; ++len) {
    for (std::uint32_t i = 0; i < t.counts[len - 1] && k < t.values.size(); ++i, ++k, ++code) {
      // A code of len bits owns each 16-bit window that begins with it. The 3-bit code 011 fills
      // 8192 entries from 24576, so decoding needs one lookup whatever the code length.
      const std::uint32_t first = code << (16 - len), n = 1u << (16 - len);
      if (first + n > 65536) break;
      const std::uint8_t v = t.values[k];
      // For the value 0x23 with a 5-bit code the entry is 0x3205: size 3, run 2, length 5. The
      // length is at least 1, so a real entry can't be mistaken for the 0 that marks an unused
      // window.
      const auto entry = std::uint16_t(len | (v >> 4) << 8 | (v & 15) << 12);
      std::fill(lut.begin() + first, lut.begin() + first + n, entry);
    }
    code <<= 1;
  }
  return lut;
}

// Reads integers from the file in the byte order it declares. u16 and u32 do no bounds check, so a
// caller must first prove the range, with has or an equivalent test.
struct Reader {
  std::span<const std::uint8_t> file;
  bool big_endian = false;

  // Compares n with the bytes left instead of adding it to at, because the sum of two large values
  // could wrap round and pass.
  bool has(std::uint64_t at, std::uint64_t n) const { return at <= file.size() && n <= file.size() - at; }
  std::uint16_t u16(std::uint64_t at) const {
    const std::uint8_t* p = file.data() + at;
    return big_endian ? std::uint16_t(p[0] << 8 | p[1]) : std::uint16_t(p[1] << 8 | p[0]);
  }
  std::uint32_t u32(std::uint64_t at) const {
    const std::uint8_t* p = file.data() + at;
    return big_endian ? std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]
                      : std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
  }
  // size / 2 values from the record, stopping at the end of the file.
  std::vector<std::uint16_t> u16_values(const crw::Record& r) const {
    std::vector<std::uint16_t> out;
    for (std::uint64_t i = 0; i < r.size / 2 && has(r.offset + 2 * i, 2); ++i) out.push_back(u16(r.offset + 2 * i));
    return out;
  }
};

CrwError corrupt(std::string text) { return CrwError::corrupt(std::move(text)); }

// Invalid UTF-8 goes through the lossy conversion before ASCII white space is cut from both ends.
// Text made up of white space comes out empty, which present then turns into no value.
std::string trimmed_text(std::span<const std::uint8_t> bytes) {
  std::string s = base::utf8::lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && space(s[start])) ++start;
  return s.substr(start);
}

std::optional<std::string> present(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

namespace crw {

const TableSpec& table_spec(bool first, std::uint32_t index) {
  return first ? first_table(index) : second_table(index);
}

// Collects the records of one heap and, by recursion, of the heaps inside it. The heap's last 4
// bytes give the position of its table, which holds a 16-bit count and then 10-byte entries: type,
// size, offset. Positions are relative to the heap's own start. A malformed heap is dropped
// silently, and whatever was gathered before stays in dir.
void walk_heap(std::span<const std::uint8_t> file, bool big_endian, std::uint64_t start,
               std::uint64_t length, std::uint32_t depth, std::uint32_t& budget, Directory& dir) {
  const Reader rd{file, big_endian};
  std::uint64_t end = 0;
  // The depth limit stops a heap that contains itself, for example through an entry with offset 0
  // and the full length. The limit of 4 on end keeps the subtraction below from wrapping.
  if (depth > 16 || length < 6 || __builtin_add_overflow(start, length, &end) || end < 4 || end > file.size())
    return;
  const std::uint64_t table = rd.u32(end - 4);
  if (table > length - 6 || start + table + 2 > file.size()) return;
  const std::uint64_t count = rd.u16(start + table);
  if (count == 0 || table + 10 * count + 2 > length) return;
  for (std::uint64_t k = 0; k < count; ++k) {
    // The budget is shared by the whole recursion and not reset per heap. Without it, heaps that
    // point at each other's data could multiply the work at each level.
    if (budget == 0) return;
    --budget;
    const std::uint64_t at = start + table + 2 + 10 * k;
    if (file.size() < 10 || at > file.size() - 10) return;
    const std::uint16_t type = rd.u16(at);
    const std::uint64_t size = rd.u32(at + 2), offset = rd.u32(at + 6);
    // Size and offset are 32-bit values held in 64 bits, so their sum can't wrap. A bad entry is
    // skipped alone and its neighbours are still read.
    if (type > 0x3FFF || size + offset > length) continue;
    const std::uint32_t kind = (type >> 11) & 7;
    // Bits 11 to 13 of the type tell heaps from plain records: 0x300A gives 6 and is walked, while
    // 0x2005 gives 4 and is stored.
    if (kind == 5 || kind == 6) {
      walk_heap(file, big_endian, start + offset, size, depth + 1, budget, dir);
      if (budget == 0) return;
    } else {
      // try_emplace keeps the first record of a type in walk order; later duplicates are ignored.
      dir.try_emplace(type, Record{start + offset, size});
    }
  }
}

// Rebuilds width * height samples in blocks of 64. The first code of a block comes from the first
// table and changes base; the others come from the second table and change the predictor directly.
// A stream that ends early is no error: the rest is filled from the predictors and counted in
// missing. A bit pattern that matches no code does fail. The table number must be below 3.
CrwResult<Entropy> decode_entropy(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t table) {
  // The stream without the zero byte stuffed after each 0xFF, copied a run at a time.
  std::vector<std::uint8_t> data(bytes.size() + 8);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    // Each copied run ends just after a 0xFF, so the byte that follows can be tested and dropped
    // if it is zero. FF 00 12 becomes FF 12, while FF 12 is kept whole.
    const void* ff = std::memchr(bytes.data() + i, 0xFF, bytes.size() - i);
    const std::size_t end = ff ? std::size_t(static_cast<const std::uint8_t*>(ff) - bytes.data()) + 1
                               : bytes.size();
    std::memcpy(data.data() + kept, bytes.data() + i, end - i);
    kept += end - i;
    i = end;
    if (ff && i < bytes.size() && bytes[i] == 0) ++i;
  }
  // Counts real stream bits only. The zero padding lets peek read past the end, and the tests
  // against total_bits keep it from being taken for data.
  const std::uint64_t total_bits = 8 * std::uint64_t(kept);
  std::fill(data.begin() + std::ptrdiff_t(kept), data.end(), std::uint8_t{0});
  // Built on the first call and then shared by later ones, as filling six tables of 65,536 entries
  // for each image would be wasteful.
  static const std::array<std::vector<std::uint16_t>, 3> firsts = {
      lookup_of(first_table(0)), lookup_of(first_table(1)), lookup_of(first_table(2))};
  static const std::array<std::vector<std::uint16_t>, 3> seconds = {
      lookup_of(second_table(0)), lookup_of(second_table(1)), lookup_of(second_table(2))};
  const std::uint16_t* lut_first = firsts[table].data();
  const std::uint16_t* lut_second = seconds[table].data();
  const std::uint8_t* d = data.data();

  const std::uint64_t n = std::uint64_t(width) * height;
  Entropy out;
  out.samples.resize(std::size_t(n), 0);
  std::uint16_t* s = out.samples.data();
  std::uint64_t p = 0;
  // Even and odd sample indexes have separate predictors, since neighbours in a mosaic row differ
  // in colour. Both return to 512 at each row start, even in the middle of a block, whereas base
  // runs on through the whole image.
  std::uint32_t base = 0, pred[2] = {512, 512};
  // The stream from bit `at` on, left-aligned: at least 57 bits of it (the 8 zero bytes past the
  // end make every read in range). A code and its magnitude bits (at most 16 + 15) come from one
  // read.
  auto peek = [&](std::uint64_t at) -> std::uint64_t {
    std::uint64_t w;
    std::memcpy(&w, d + (at >> 3), 8);
    // The swap puts the first stream byte in the top bits, which relies on a little-endian host.
    return __builtin_bswap64(w) << (at & 7);
  };
  std::uint64_t i = 0, col = 0;
  // The sample at i keeps its predictor (after the row reset).
  auto keep = [&]() {
    if (col == width) col = 0;
    if (col == 0) pred[0] = pred[1] = 512;
    s[i] = std::uint16_t(pred[i & 1]);
    ++i, ++col;
  };
  // Arithmetic is unsigned and wraps, so a negative difference passed as a large number still
  // subtracts. The new value, base included, becomes the predictor for the next sample of the same
  // parity.
  auto produce = [&](std::uint32_t value_minus_pred, bool add_base) {
    if (col == width) col = 0;
    if (col == 0) pred[0] = pred[1] = 512;
    const std::uint32_t value = pred[i & 1] + value_minus_pred + (add_base ? base : 0);
    pred[i & 1] = value;
    s[i] = std::uint16_t(value);
    ++i, ++col;
  };
  bool stopped = false;
  while (i < n && !stopped) {
    const std::uint64_t block_end = std::min<std::uint64_t>(i + 64, n);
    bool first = true;
    while (i < block_end) {
      // No table has a 1-bit code, so a single bit left over can't hold another one.
      if (p + 1 >= total_bits) {
        stopped = true;
        break;
      }
      const std::uint64_t bits = peek(p);
      const std::uint16_t e = (first ? lut_first : lut_second)[bits >> 48];
      if (e == 0) return std::unexpected(corrupt("undecodable entropy code"));
      const std::uint32_t length = e & 0xFF;
      p += length;
      const std::uint32_t run = (e >> 8) & 15, size = e >> 12;
      // Also catches a code that matched only with the help of the padding, because p has then
      // already passed total_bits.
      if (p + size > total_bits) {
        stopped = true;
        break;
      }
      std::int32_t diff = 0;
      // Size 0 must skip this step, as shifting a 64-bit value by 64 is undefined.
      if (size > 0) {
        std::int32_t v = std::int32_t((bits << length) >> (64 - size));
        p += size;
        // Magnitudes with a leading 0 bit stand for negative differences. With size 3, the bits
        // 101 stay 5, while 010 gives 2 - 8 + 1 = -5.
        if (v < (1 << (size - 1))) v = v - (1 << size) + 1;
        diff = v;
      }
      // Run 0 with size 0 ends the block, and its remaining samples repeat their predictors. In
      // the first position the same value just means a difference of 0, hence the test on first.
      if (!first && run == 0 && size == 0) {
        while (i < block_end) keep();
        break;
      }
      // The run is a number of samples left at their predictors before the coded one. 0xF0
      // therefore covers 16 samples: 15 kept and one with difference 0. A run that reaches the
      // block end drops its own difference.
      for (std::uint32_t r = 0; r < run && i < block_end; ++r) keep();
      if (i == block_end) break;
      if (first) {
        // Block-first differences add up across blocks. With +5 and then -2, base is 5 in the
        // first block, whose first sample is 512 + 5 = 517, and 3 in the second.
        base += std::uint32_t(diff);
        produce(0, true);
      } else {
        produce(std::uint32_t(diff), false);
      }
      first = false;
    }
  }
  // Must be taken before the fill below moves i up to n.
  out.missing = n - i;
  while (i < n) keep();
  return out;
}

// Estimates black from the border outside the crop: strips 8 columns wide to its left and 4 rows
// high above it. The four results follow the 2x2 mosaic, counted from the crop's top-left sample.
// If no strip has a mean above 1, as when the crop starts at 0, 0, all four are 0.
std::array<float, 4> border_black_levels(std::span<const std::uint16_t> samples, std::uint32_t width,
                                         std::uint32_t height, const CrwRect& crop) {
  struct Patch {
    std::uint64_t x0, x1, y0, y1;
    double mean = 0;
  };
  std::vector<Patch> patches;
  auto add = [&](std::uint64_t x0, std::uint64_t x1, std::uint64_t y0, std::uint64_t y1) {
    if (x1 <= x0 || y1 <= y0 || y1 * std::uint64_t(width) > samples.size()) return;
    double sum = 0;
    for (std::uint64_t y = y0; y < y1; ++y)
      for (std::uint64_t x = x0; x < x1; ++x) sum += samples[y * width + x];
    patches.push_back({x0, x1, y0, y1, sum / double((x1 - x0) * (y1 - y0))});
  };
  const std::uint64_t crop_bottom = std::min<std::uint64_t>(std::uint64_t(crop.y) + crop.height, height);
  const std::uint64_t crop_right = std::min<std::uint64_t>(std::uint64_t(crop.x) + crop.width, width);
  // Strips start at column 2 and must end before the crop. With crop.x = 12 only columns 2 to 9
  // are used, since the next strip would reach column 17.
  for (std::uint64_t c = 2; c + 8 <= crop.x && c + 8 <= width; c += 8) add(c, c + 8, crop.y, crop_bottom);
  for (std::uint64_t r = 2; r + 4 <= crop.y; r += 4) add(crop.x, crop_right, r, r + 4);
  double m = 0;
  bool any = false;
  // Means of 1 or less are treated as border without a signal. For means 0.4, 128, 130 and 200, m
  // is 128; the next pass averages the strips at 128 and 130 and leaves out 200 as more than 8
  // above.
  for (const Patch& p : patches)
    if (p.mean > 1 && (!any || p.mean < m)) m = p.mean, any = true;
  if (!any) return {0, 0, 0, 0};
  double sum[4] = {}, count[4] = {};
  for (const Patch& p : patches) {
    if (!(p.mean > 1 && p.mean <= m + 8)) continue;
    for (std::uint64_t y = p.y0; y < p.y1; ++y)
      for (std::uint64_t x = p.x0; x < p.x1; ++x) {
        // The XOR takes parity relative to the crop origin, so cell 0 has the colour of the crop's
        // first sample even if the crop starts on an odd row or column.
        const std::size_t cell = ((y ^ crop.y) & 1) * 2 + ((x ^ crop.x) & 1);
        sum[cell] += samples[y * width + x];
        count[cell] += 1;
      }
  }
  std::array<float, 4> out{};
  for (std::size_t k = 0; k < 4; ++k) {
    if (count[k] == 0) return {float(m), float(m), float(m), float(m)};
    out[k] = float(sum[k] / count[k]);
  }
  return out;
}

// Looks for the level where highlights pile up, which may lie below the largest code. A sampled
// histogram is searched for a sharp peak first; if that fails, a full one is checked for clipping
// close to the top. Otherwise, and for empty input, the result is the nominal maximum, such as
// 1023 for 10 bits.
float estimate_white_level(std::span<const std::uint16_t> samples, std::uint32_t bits) {
  const std::uint64_t k = std::uint64_t{1} << std::min(bits, 16u), top = k - 1, n = samples.size();
  // Ten million samples give a step of 5 and a threshold of 500. Histogram counts are multiplied
  // by step wherever they are compared with the threshold.
  const std::uint64_t step = std::max<std::uint64_t>(n / 2'000'000, 1);
  const std::uint64_t threshold = std::max<std::uint64_t>(n / 20'000, 16);
  std::vector<std::uint64_t> h(k, 0);
  for (std::uint64_t i = 0; i < n; i += step)
    if (samples[i] < k) ++h[samples[i]];
  std::uint64_t candidate = top, total = 0;
  for (std::uint64_t i = top + 1; i-- > 0;) {
    total += step * h[i];
    // Passes over a few isolated bright samples, so that hot pixels don't set the level.
    if (total <= threshold / 2) continue;
    // The window is about 0.4% of the level. At i = 1000 it is 3 wide: bins from 997 up are
    // weighed against 994 to 996. Only a count at least four times larger, plus 4, in the upper
    // half of the range is accepted, and the result is then 997, just under the peak.
    const std::uint64_t w = std::max<std::uint64_t>(i / 256, 1);
    const std::uint64_t l = i - std::min(w, i);
    std::uint64_t r = 0, below = 0;
    for (std::uint64_t b = l; b < k; ++b) r += h[b];
    for (std::uint64_t b = l - std::min(w, l); b < l; ++b) below += h[b];
    if (2 * i > top && r >= 4 * below + 4 && step * r >= threshold) candidate = l;
    break;
  }
  if (candidate < top) return float(candidate);
  std::fill(h.begin(), h.end(), 0);
  for (const std::uint16_t v : samples)
    if (v < k) ++h[v];
  std::uint64_t count = 0;
  for (std::uint64_t t = top + 1; t-- > 0;) {
    count += h[t];
    if (count > 63) {
      // Here 64 samples at or above t are enough, but t must lie within 3% of the maximum: 993 to
      // 1022 for 10 bits.
      if (t < top && double(t) >= 0.97 * double(top)) return float(t - std::max<std::uint64_t>(t / 256, 1));
      break;
    }
  }
  return float(top);
}

// Gives red and blue multipliers relative to green, or none when the record is missing, too short
// or implausible. The record is one leading value followed by groups of four, read as red, green,
// green, blue.
std::optional<std::array<float, 3>> as_shot_wb(std::span<const std::uint8_t> file, bool big_endian,
                                               const Directory& dir) {
  const Reader rd{file, big_endian};
  const auto levels = dir.find(0x10A9);
  if (levels == dir.end() || levels->second.size < 2 || levels->second.offset >= file.size()) return std::nullopt;
  const std::vector<std::uint16_t> v = rd.u16_values(levels->second);
  const std::size_t groups = v.empty() ? 0 : (v.size() - 1) / 4;
  if (groups < 2) return std::nullopt;
  std::uint32_t t = 0;
  // Without a usable 0x102A record t stays 0, which selects group 0.
  if (const auto s = dir.find(0x102A); s != dir.end() && s->second.size >= 16 && rd.has(s->second.offset, 16))
    t = rd.u16(s->second.offset + 14);
  std::size_t g = 0;
  // Short records use the setting as the group number; longer ones need the map, where setting 2
  // picks group 3. Neither branch picks the last group.
  if (groups <= 9) {
    if (t >= 1 && t <= 6 && t < groups - 1) g = t;
  } else if (t >= 1 && t <= 9) {
    static constexpr std::size_t kMap[9] = {1, 3, 4, 5, 6, 7, 0, 2, 8};
    g = kMap[t - 1];
  }
  g = std::min(g, groups - 2);
  const float r = v[4 * g + 1], g1 = v[4 * g + 2], g2 = v[4 * g + 3], b = v[4 * g + 4];
  const float green = (g1 + g2) / 2;
  // Tested before the divisions below, so green can't be zero there. Red 1800, greens 1000 and
  // 1000, blue 1400 give 1.8, 1, 1.4.
  if (r == 0 || b == 0 || !(green > 0)) return std::nullopt;
  const float rg = r / green, bg = b / green;
  if (rg < 0.2f || rg > 8 || bg < 0.2f || bg > 8) return std::nullopt;
  return std::array<float, 3>{rg, 1.0f, bg};
}

}  // namespace crw

// Records 0x1031, 0x1835 and 0x2005 are required, even when decode is false, because the bit depth
// is found by looking at the raw data. In that mode samples stay empty and white is the nominal
// maximum.
CrwResult<CrwImage> read_crw(std::span<const std::uint8_t> file, std::uint64_t max_pixels,
                             std::uint64_t allowed_missing, bool decode) {
  const CrwError not_crw = CrwError::not_crw();
  if (file.size() < 2) return std::unexpected(not_crw);
  const bool big_endian = file[0] == 'M' && file[1] == 'M';
  if (!big_endian && !(file[0] == 'I' && file[1] == 'I')) return std::unexpected(not_crw);
  if (file.size() < 14 || std::memcmp(file.data() + 6, "HEAPCCDR", 8) != 0) return std::unexpected(not_crw);
  const Reader rd{file, big_endian};
  const std::uint64_t header = rd.u32(2);
  if (header > file.size() || file.size() - header < 6)
    return std::unexpected(corrupt("header length beyond the file"));

  crw::Directory dir;
  std::uint32_t budget = 4096;
  crw::walk_heap(file, big_endian, header, file.size() - header, 0, budget, dir);
  auto find = [&](std::uint16_t type) -> const crw::Record* {
    const auto it = dir.find(type);
    return it == dir.end() ? nullptr : &it->second;
  };

  CrwImage img;
  const crw::Record* sensor = find(0x1031);
  if (!sensor) return std::unexpected(corrupt("no SensorInfo record"));
  const std::vector<std::uint16_t> info = rd.u16_values(*sensor);
  if (info.size() < 3) return std::unexpected(corrupt("SensorInfo too short"));
  const std::uint32_t w = info[1], h = info[2];
  if (w == 0 || h == 0) return std::unexpected(corrupt("zero sensor dimensions"));
  // Checked before decode_entropy allocates its samples, so the header alone can't force a huge
  // allocation.
  if (std::uint64_t(w) * h > max_pixels) return std::unexpected(CrwError::limit_of("image too large"));
  img.width = w;
  img.height = h;

  const crw::Record* decoder = find(0x1835);
  if (!decoder) return std::unexpected(corrupt("no DecoderTable record"));
  if (decoder->size < 16) return std::unexpected(corrupt("DecoderTable too short"));
  if (!rd.has(decoder->offset, 12)) return std::unexpected(corrupt("truncated DecoderTable"));
  const std::uint32_t table = rd.u32(decoder->offset);
  const std::uint64_t entropy_header = rd.u32(decoder->offset + 8);
  if (table >= 3)
    return std::unexpected(CrwError::unsupported(base::format("decoder table {}", table)));
  if (entropy_header > file.size()) return std::unexpected(corrupt("entropy offset beyond the file"));
  img.table = table;

  if (const crw::Record* names = find(0x080A); names && rd.has(names->offset, names->size)) {
    const auto bytes = file.subspan(std::size_t(names->offset), std::size_t(names->size));
    // Make and model are stored one after the other, each ended by a zero byte. Without a zero
    // byte the whole record is the make and the model stays unset.
    const auto nul = std::find(bytes.begin(), bytes.end(), 0);
    img.make = present(trimmed_text({bytes.begin(), nul}));
    if (nul != bytes.end()) {
      const auto model_end = std::find(nul + 1, bytes.end(), 0);
      img.model = present(trimmed_text({nul + 1, model_end}));
    }
  }
  const std::string_view model = img.model ? std::string_view(*img.model) : std::string_view();
  if (model.find("PowerShot G5") != std::string_view::npos)
    return std::unexpected(CrwError::unsupported("Canon PowerShot G5 entropy coding; use the embedded JPEG"));

  img.crop = {0, 0, w, h};
  if (info.size() >= 9) {
    const std::uint32_t left = info[5], top = info[6], right = info[7], bottom = info[8];
    // The four borders are inclusive, hence the + 1: left 12 and right 3083 give a width of 3072.
    // Borders that are reversed or outside the sensor leave the crop at the full frame.
    if (left < right && right < w && top < bottom && bottom < h)
      img.crop = {left, top, right - left + 1, bottom - top + 1};
  }

  const crw::Record* payload_record = find(0x2005);
  if (!payload_record) return std::unexpected(corrupt("no raw data record"));
  std::uint64_t payload_end = 0;
  if (__builtin_add_overflow(payload_record->offset, payload_record->size, &payload_end))
    return std::unexpected(corrupt("raw record size overflow"));
  if (payload_end > file.size()) return std::unexpected(corrupt("raw data outside the file"));
  const auto payload = file.subspan(std::size_t(payload_record->offset), std::size_t(payload_record->size));

  // A low-bits plane packs four 2-bit values per byte. For 4,000,000 pixels it takes 1,000,000
  // bytes, and with an entropy header of 540 the stream would begin at q = 1,000,540.
  const std::uint64_t pixels = std::uint64_t(w) * h, plane = (pixels + 3) / 4, q = entropy_header + plane;
  bool twelve = false;
  if (q < payload.size()) {
    // No field states the depth, so it is inferred. Either sign means 12 bits: a gap of at least
    // 64 zero bytes between plane and stream, or a 0xFF followed by a non-zero byte, which a
    // stream with stuffed zeros would not contain.
    bool zero_gap = entropy_header >= 64;
    for (std::uint64_t i = plane; zero_gap && i < q; ++i) zero_gap = payload[i] == 0;
    bool marker = false;
    for (std::uint64_t i = 0; !zero_gap && !marker && i + 1 < q; ++i) marker = payload[i] == 0xFF && payload[i + 1] != 0;
    twelve = zero_gap || marker;
  }
  img.bits = twelve ? 12 : 10;
  const std::uint64_t entropy_start = twelve ? q : entropy_header;

  if (decode) {
    if (payload.size() < entropy_start) return std::unexpected(corrupt("payload shorter than its header"));
    if (twelve && plane > payload.size()) return std::unexpected(corrupt("payload shorter than its low-bits plane"));
    auto entropy = crw::decode_entropy(payload.subspan(std::size_t(entropy_start)), w, h, table);
    if (!entropy) return std::unexpected(std::move(entropy).error());
    // The caller decides how much of a cut-off frame is acceptable; the tolerated number is passed
    // on in missing.
    if (entropy->missing > allowed_missing)
      return std::unexpected(corrupt(base::format("entropy stream ends {} samples before the frame does",
                                                  entropy->missing)));
    img.missing = entropy->missing;
    img.samples = std::move(entropy->samples);
    if (twelve) {
      for (std::size_t i = 0; i < img.samples.size(); ++i) {
        // Sample 5 takes bits 2 and 3 of byte 1. A decoded 512 with low bits 2 becomes 512 * 4 + 2
        // = 2050.
        const std::uint32_t low = (payload[i / 4] >> (2 * (i % 4))) & 3;
        img.samples[i] = std::min<std::uint16_t>(std::uint16_t(img.samples[i] * 4u + low), 4095);
      }
    } else {
      std::uint16_t* v = img.samples.data();
      const std::size_t n = img.samples.size();
      for (std::size_t i = 0; i < n; ++i) v[i] = v[i] > 1023 ? std::uint16_t{1023} : v[i];
    }
  }
  img.powershot_g1 = model.find("PowerShot G1") != std::string_view::npos;
  if (decode) {
    // Both estimates need the samples at their final scale, so they come after the low bits are
    // merged or the values capped.
    img.black = crw::border_black_levels(img.samples, w, h, img.crop);
    img.white = crw::estimate_white_level(img.samples, img.bits);
  } else {
    img.white = float((1u << img.bits) - 1);
  }

  if (const crw::Record* r = find(0x1810); r && r->size >= 16 && rd.has(r->offset, 16)) {
    // The angle is signed and may exceed a full turn: -90 becomes 270 and gives 8, 450 becomes 90
    // and gives 6. Angles that are not quarter turns give 1, the upright EXIF orientation.
    std::int64_t degrees = std::int32_t(rd.u32(r->offset + 12)) % 360;
    if (degrees < 0) degrees += 360;
    img.orientation = degrees == 270 ? 8 : degrees == 180 ? 3 : degrees == 90 ? 6 : 1;
  }
  if (const crw::Record* r = find(0x180E); r && r->size >= 4 && rd.has(r->offset, r->size))
    img.capture_time = rd.u32(r->offset);
  img.as_shot_wb = crw::as_shot_wb(file, big_endian, dir);
  return img;
}

}  // namespace tovira_crw
