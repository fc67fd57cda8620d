// tovira/raw/llvc_codec.h -- the LLVC codec inside each ARW6 tile: the picture header, group
// table, stream headers and index tables; the row lists of each half; the line entropy decoder,
// the dequantiser, band placement, the coarsest band's running sums and the inverse three-level
// 5/3 wavelet that rebuilds one colour component.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "tovira/raw/error.h"
#include "tovira/raw/llvc.h"

namespace tovira_raw::llvc {

// "ARW6: {what}" (corrupt) and "ARW6 {what}" (unsupported).
RawError arw6_corrupt(std::string what);
RawError arw6_unsupported(std::string what);
// "ARW6: missing residual stream".
RawError missing_residual_error();

inline constexpr std::size_t kStreamCount = 13;
inline constexpr std::size_t kResidualStream = 12;

// One coded stream of a tile; positions and sizes in 16-byte units.
struct Stream {
  std::uint64_t position = 0;     // the stream header's unit
  std::uint64_t size = 0;         // header, index table and data
  std::uint16_t index_units = 0;
  std::uint32_t data_units = 0;
  std::uint8_t group = 0;         // 0..4
  std::uint8_t member = 0;        // index within the group
};

struct PictureHeader {
  std::vector<Stream> streams;    // the 13 streams, in group order
  std::uint32_t hs = 0;           // tile width
  std::uint32_t vs = 0;           // plane rows, half the tile height
};

// The picture header and group table checked against a tile of width x height samples.
RawResult<PictureHeader> parse_picture_header(std::span<const std::uint8_t> tile, std::uint64_t width,
                                              std::uint64_t height);

// The residual rows of the first half minus 2 (0..5), from decoding that half's lines.
RawResult<std::uint64_t> first_half_rows(std::span<const std::uint8_t> tile, std::uint64_t position,
                                         std::uint16_t index_units, std::uint64_t w2);

// One half of a stream: its coded bytes within the tile and its three quantisers.
struct Half {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint32_t p = 0, o = 0, q = 0;
};

// The stream's 2 x tus halves, in order.
RawResult<std::vector<Half>> read_index_table(std::span<const std::uint8_t> tile, const Stream& stream,
                                              std::uint64_t tus);

struct RowSplit {
  std::vector<std::uint64_t> low, high;
};

// Rows of parity `phase` to the low list as (r - phase) / 2, the others to the high list.
RowSplit split_rows(std::span<const std::uint64_t> rows, unsigned phase);

// The plane rows [start, end) of one half and their three-level dyadic split.
struct TuRows {
  RowSplit level1, level2, level3;
  std::uint64_t start = 0, end = 0;
};

// The low-pass row parity of levels 1, 2 and 3 for a first half of r rows.
std::array<unsigned, 3> phase_bits(std::uint64_t r);
// TUs of a tile of vs plane rows whose first half holds r rows.
std::uint64_t tu_count(std::uint64_t vs, std::uint64_t r);
// The row lists of the 2 x TU-count halves.
std::vector<TuRows> half_rows(std::uint64_t vs, std::uint64_t r);

// Reads one half most significant bit first; bytes past its end read as 0 and the bits it
// hands out never exceed its limit.
class BitReader {
 public:
  BitReader(std::span<const std::uint8_t> bytes, std::uint64_t limit_bits) : bytes_(bytes), limit_(limit_bits) {}
  // The next n (<= 32) bits without consuming them; bytes past the end read as zero.
  std::uint32_t peek(unsigned n) const {
    if (n == 0) return 0;
    const std::uint64_t byte = pos_ >> 3;
    if (byte + 8 > bytes_.size()) [[unlikely]]
      return peek_near_end(n);
    std::uint64_t word;
    std::memcpy(&word, bytes_.data() + byte, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return static_cast<std::uint32_t>((word << (pos_ & 7)) >> (64 - n));
  }
  // Consumes n bits; past the limit the reader is marked overrun.
  void skip(unsigned n) {
    pos_ += n;
    if (pos_ > limit_) overrun_ = true;
  }
  std::uint32_t read(unsigned n) {
    const std::uint32_t v = peek(n);
    skip(n);
    return v;
  }
  std::uint64_t consumed() const { return pos_; }
  std::uint64_t limit() const { return limit_; }
  bool overrun() const { return overrun_; }

 private:
  std::uint32_t peek_near_end(unsigned n) const;

  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
  std::uint64_t limit_ = 0;
  bool overrun_ = false;
};

inline constexpr unsigned kMaxDpt = 24;

// The count of 0 bits before the next 1 bit (0..24).
RawResult<unsigned> read_dpt_code(BitReader& reader);
// One line of out.size() coefficients.
RawResult<void> decode_line(BitReader& reader, std::span<std::int32_t> out);

// The dequantised value of o under quantiser q (0..15).
std::int32_t dequantise(std::int32_t o, std::uint32_t q);

// The decoded lines of one half, each `width` values.
struct HalfLines {
  std::uint64_t start = 0, length = 0;
  std::uint32_t p = 0, o = 0, q = 0;
  std::size_t width = 0;
  Samples32 values;  // every value written by the line decoder

  std::size_t count() const { return width ? values.size() / width : 0; }
  std::span<const std::int32_t> line(std::size_t j) const { return std::span(values).subspan(j * width, width); }
};

struct BandTarget {
  Plane* band;
  std::span<const std::uint64_t> rows;
  std::uint32_t quantiser;
};

// Row r of a band, or "band row outside its band".
RawResult<std::span<std::int32_t>> band_row(Plane& band, std::uint64_t r);
// A decoded line to band values under quantiser q; an LL3 line to its running sums from 2048
// (component 0) or 0. The row may be the line itself.
void dequantise_row(std::span<const std::int32_t> line, std::span<std::int32_t> row, std::uint32_t q);
void ll3_running_sum(std::span<const std::int32_t> line, std::span<std::int32_t> row, unsigned component);

// The lines of a detail half into its three bands (HL, LH, HH), in that order.
RawResult<void> place_band_rows(std::span<const BandTarget> bands, const HalfLines& half);
// An LL3 half: per row a running sum from 2048 (component 0) or 0.
RawResult<void> place_ll3_rows(Plane& band, std::span<const std::uint64_t> rows, const HalfLines& half,
                               unsigned component);

enum class Direction { Vertical, Horizontal };

// Joins a low and a high band along the direction; the low band holds the positions of
// parity `phase` (always 0 across columns).
RawResult<Plane> combine_bands(const Plane& low, const Plane& high, unsigned phase, Direction direction);

// The ten bands of one component, zero-filled at their sizes for a w2 x vs plane.
struct ComponentBands {
  Plane ll3, hl3, lh3, hh3, hl2, lh2, hh2, hl1, lh1, hh1;
};
ComponentBands component_bands(std::uint64_t vs, std::uint64_t w2, const std::array<unsigned, 3>& phases);
// The component (w2 x vs) from its bands: three inverse levels, coarsest first. The bands are
// used up: each is released once its level has been rebuilt.
RawResult<Plane> reconstruct_bands(ComponentBands& bands, const std::array<unsigned, 3>& phases);

}  // namespace tovira_raw::llvc
