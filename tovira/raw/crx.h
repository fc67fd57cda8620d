// tovira/raw/crx.h -- the CRX codec of Canon CR3 raw tracks. A track sample is a header area
// (tile, plane and band headers) followed by the tiles' data; each tile holds four colour planes,
// each plane one median-predicted band (lossless) or ten wavelet subbands (C-RAW). Bands are
// adaptive Golomb-Rice streams with run modes; version 0x200 tiles add an adaptive quantisation
// map. Planes decode in parallel and are interleaved into one Bayer mosaic.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovira/metadata/cr3.h"
#include "tovira/raw/crx_wavelet.h"
#include "tovira/raw/error.h"
#include "tovira/raw/samples.h"

namespace tovira_raw::crx {

using Cmp1 = tovira_metadata::container::Cr3Cmp1;
using Bytes = std::span<const std::uint8_t>;

struct CrxBand {
  std::uint64_t start = 0, end = 0;  // byte range in the track data, padding included
  std::uint64_t padding = 0;
  bool adaptive = false;
  std::uint8_t q_index = 0;
  std::uint32_t step_offset = 0;
  std::uint32_t step_scale = 0;
  bool partial = false;
};

struct CrxPlane {
  std::vector<CrxBand> bands;
  bool coded = false;
  std::uint8_t plane_field = 0;
};

struct CrxTile {
  bool has_qp = false;
  std::uint64_t qp_start = 0, qp_end = 0;
  std::vector<CrxPlane> planes;
  std::uint64_t x = 0, y = 0, width = 0, height = 0;
  bool left = false, right = false;  // neighbour tiles; top and bottom never have one
};

struct CrxQpMap {
  std::vector<std::int32_t> values;  // row order
  std::uint64_t width = 0, height = 0;
};

// The descriptions this decoder accepts.
RawResult<void> check_cmp1(const Cmp1& cmp1);
// The tile, plane and band headers with every range checked against the track data.
RawResult<std::vector<CrxTile>> parse_tiles(Bytes data, const Cmp1& cmp1);
RawResult<void> check_band_coding(std::span<const CrxTile> tiles, unsigned levels);
// All checks and the header parse, and every tile's quantisation map decoded and dropped; no
// plane is decoded.
RawResult<void> decode_simple(Bytes data, const Cmp1& cmp1);
// The mosaic, width x height samples in row order.
RawResult<Samples::U16> decode(Bytes data, const Cmp1& cmp1);

// Entropy streams, most significant bit first; reading past the end fails.
class BitStream {
 public:
  explicit BitStream(Bytes bytes) : bytes_(bytes) {}
  RawResult<std::uint32_t> bits(unsigned n);
  // Zeros before the next one bit (which is consumed), counting at most `limit` of them; more
  // than `limit` gives `limit` + 1 with the extra zeros consumed.
  RawResult<std::uint32_t> zeros(std::uint32_t limit);
  std::uint64_t consumed() const { return pos_ * 8 - valid_; }
  Bytes bytes() const { return bytes_; }

  // The fast path of a Rice code of parameter k: true with the code when its prefix has at most
  // 40 zeros, k is at most 20 and the whole code is in the buffer; false, with nothing consumed,
  // when read_rice must decide.
  bool quick_rice(unsigned k, std::uint32_t& code) {
    if (valid_ <= 56) refill();
    if (buf_ == 0 || k > 20) return false;
    const unsigned z = unsigned(std::countl_zero(buf_));
    const unsigned used = z + 1 + k;
    if (z > 40 || used > valid_) return false;
    const std::uint64_t rest = buf_ << (z + 1);
    code = (z << k) | (k ? std::uint32_t(rest >> (64 - k)) : 0u);
    buf_ <<= used;
    valid_ -= used;
    return true;
  }
  // One bit; false at the end of the stream.
  bool quick_bit(std::uint32_t& bit) {
    if (valid_ == 0) refill();
    if (valid_ == 0) return false;
    bit = std::uint32_t(buf_ >> 63);
    buf_ <<= 1;
    --valid_;
    return true;
  }

  // The read position, for a loop that keeps it in registers and hands it back before it calls
  // the readers above: the next byte, the buffer (`valid` bits at the top, zeros below) and its
  // count.
  struct Cursor {
    std::size_t pos = 0;
    std::uint64_t buf = 0;
    unsigned valid = 0;
  };
  Cursor cursor() const { return {pos_, buf_, valid_}; }
  void set_cursor(const Cursor& c) {
    pos_ = c.pos;
    buf_ = c.buf;
    valid_ = c.valid;
  }

 private:
  void refill();
  Bytes bytes_;
  std::size_t pos_ = 0;
  std::uint64_t buf_ = 0;  // valid bits at the top
  unsigned valid_ = 0;
};

RawResult<std::uint32_t> read_bits(BitStream& s, unsigned n);
RawResult<std::uint32_t> read_rice(BitStream& s, unsigned k);
RawResult<std::uint32_t> read_qp_rice(BitStream& s, unsigned k);
// One run length of at most `remaining` positions; updates the run index.
RawResult<std::uint64_t> read_run(BitStream& s, unsigned& run_index, std::uint64_t remaining);
// The Rice parameter after a value whose estimate is v.
unsigned adapt_rice(unsigned k, std::uint32_t v);
RawResult<void> finish_stream(const BitStream& s);

RawResult<std::vector<std::int32_t>> decode_predicted_band(Bytes bytes, std::uint64_t width,
                                                           std::uint64_t height);
RawResult<std::vector<std::int32_t>> decode_high_band(Bytes bytes, std::uint64_t width,
                                                      std::uint64_t height, unsigned band,
                                                      bool right);
// None for a tile without a map.
RawResult<std::optional<CrxQpMap>> decode_qp_map(Bytes data, const CrxTile& tile);
std::vector<RawResult<std::optional<CrxQpMap>>> decode_qp_maps(Bytes data,
                                                               std::span<const CrxTile> tiles);

// One dequantised band.
struct BandValues {
  std::vector<std::int32_t> values;
  std::uint64_t width = 0, height = 0;
};

// (width, height) of the ten bands of a wavelet plane w0 x h0.
std::vector<std::pair<std::uint64_t, std::uint64_t>> wavelet_band_sizes(std::uint64_t w0,
                                                                        std::uint64_t h0,
                                                                        bool left, bool right);
// The step of quantisation index q: (T[q mod 6] 2^(q div 6)) / 64.
std::uint64_t base_step(unsigned q);

RawResult<std::vector<BandValues>> decode_bands(
    Bytes data, std::span<const CrxBand> bands,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> sizes, unsigned first_band,
    const CrxTile& tile, const CrxQpMap* map);

// Samples of one plane; every one is written before it is read.
using PlaneSamples = std::vector<std::uint16_t, crx_wavelet::UninitAllocator<std::uint16_t>>;

// The plane's (tile width / 2) x (tile height / 2) samples; half and maximum are those of the
// bit depth (8 to 16 bits): 2^(depth - 1) and 2^depth - 1.
RawResult<PlaneSamples> decode_plane(Bytes data, const CrxTile& tile,
                                                   const CrxQpMap* map, unsigned plane_index,
                                                   const Cmp1& cmp1, std::int64_t half,
                                                   std::int64_t maximum);

RawResult<void> write_tiles(std::span<std::uint16_t> image, std::uint64_t width,
                            std::span<const CrxTile> tiles,
                            std::span<const PlaneSamples> planes);

}  // namespace tovira_raw::crx
