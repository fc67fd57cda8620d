// tovira/crw/crw.h -- the Canon CRW reader. A CRW file is a CIFF record heap: a short header,
// then nested heaps whose record tables point at typed data records. read_crw walks the heaps,
// takes the sensor size and borders, the Huffman table choice, make and model, orientation,
// capture time and as-shot white balance, decodes the Huffman-coded sensor stream (with its
// plane of low bits on 12-bit bodies) and estimates black and white levels from the samples.
// It needs no TIFF reader; the raw dispatcher turns its result into a raw image record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory.h"

namespace tovira_crw {

struct CrwRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const CrwRect&, const CrwRect&) = default;
};

struct CrwImage {
  std::optional<std::uint32_t> capture_time;  // seconds since 1970-01-01, camera clock
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::array<float, 3>> as_shot_wb;  // R/G, 1, B/G
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  CrwRect crop;
  std::uint32_t bits = 10;  // 10 or 12
  std::uint32_t table = 0;  // DecoderTable index
  bool powershot_g1 = false;
  std::uint8_t orientation = 1;     // EXIF code 1, 3, 6 or 8
  base::uninit_vector<std::uint16_t> samples;  // width x height, raster order; empty unless decoded
  std::array<float, 4> black{};        // cells (0,0), (1,0), (0,1), (1,1) from the crop's corner
  std::uint64_t missing = 0;           // samples at the frame's end the stream did not reach
  float white = 0;
};

struct CrwError {
  enum class Kind : std::uint8_t { NotCrw, Corrupt, Unsupported, Limit };
  Kind kind = Kind::NotCrw;
  std::string text;         // Corrupt and Unsupported
  std::string_view limit;   // Limit: one of the reader's fixed texts

  static CrwError not_crw() { return {}; }
  static CrwError corrupt(std::string text) { return {Kind::Corrupt, std::move(text), {}}; }
  static CrwError unsupported(std::string text) { return {Kind::Unsupported, std::move(text), {}}; }
  static CrwError limit_of(std::string_view text) { return {Kind::Limit, {}, text}; }
  friend bool operator==(const CrwError&, const CrwError&) = default;
};

template <class T>
using CrwResult = std::expected<T, CrwError>;

// max_pixels bounds width x height; allowed_missing is how many samples at the frame's end the
// entropy stream may fail to reach. Without decode the samples stay empty, black is 0 and the
// white level 2^bits - 1.
CrwResult<CrwImage> read_crw(std::span<const std::uint8_t> file, std::uint64_t max_pixels,
                             std::uint64_t allowed_missing, bool decode);

namespace crw {

struct Record {
  std::uint64_t offset = 0;  // absolute file offset of the data
  std::uint64_t size = 0;
  friend bool operator==(const Record&, const Record&) = default;
};
// Record type to its data; the first record of a type in walk order.
using Directory = std::map<std::uint16_t, Record>;

// Walks the heap at [start, start + length) and its sub-heaps (at most 17 levels), entering its
// data records; `budget` counts the records the whole walk may still visit.
void walk_heap(std::span<const std::uint8_t> file, bool big_endian, std::uint64_t start,
               std::uint64_t length, std::uint32_t depth, std::uint32_t& budget, Directory& dir);

struct Entropy {
  base::uninit_vector<std::uint16_t> samples;
  std::uint64_t missing = 0;
};
// One of the stream's canonical Huffman tables: the number of codes of each length 1 to 16 and
// the values in code order (high nibble a run of samples keeping their predictor, low nibble the
// size of the difference that follows). `first` selects the table of a block's first code.
struct TableSpec {
  std::array<std::uint8_t, 16> counts;
  std::vector<std::uint8_t> values;
};
const TableSpec& table_spec(bool first, std::uint32_t index);

// Decodes width x height samples with the table pair `table` (0 to 2) from a stuffed stream.
CrwResult<Entropy> decode_entropy(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t table);

// Black levels from the masked patches left of and above the crop.
std::array<float, 4> border_black_levels(std::span<const std::uint16_t> samples, std::uint32_t width,
                                         std::uint32_t height, const CrwRect& crop);

// The clipping level of the samples' histogram, or 2^bits - 1.
float estimate_white_level(std::span<const std::uint16_t> samples, std::uint32_t bits);

// The as-shot balance of record 0x10A9, the group chosen by the setting of record 0x102A.
std::optional<std::array<float, 3>> as_shot_wb(std::span<const std::uint8_t> file, bool big_endian,
                                               const Directory& dir);

}  // namespace crw

}  // namespace tovira_crw
