// The FITS reader: 2880-byte blocks of 80-character header cards, each header followed by
// big-endian data. The first header-and-data unit holding a two-dimensional image (the primary
// one or an IMAGE extension) gives its first plane as grey, or its three planes as RGB, in 8-bit,
// 16-bit or float samples after BSCALE and BZERO; the other cards become text pairs. Every value
// is read in place from the file; only the output buffer is allocated, after its size has passed
// the caller's limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::fits {

struct FitsValue {
  enum class Kind : std::uint8_t { None = 0, Text, Token };
  Kind kind = Kind::None;
  std::string text;  // Text: the string without its quotes; Token: the trimmed token
  friend bool operator==(const FitsValue&, const FitsValue&) = default;
};

struct FitsCard {
  FitsValue value;
  std::string keyword;
  std::string commentary;  // cards without a value only
  bool hierarch = false;
};

struct FitsHeader {
  std::vector<FitsCard> cards;
  std::unordered_map<std::string, std::size_t> index;  // first non-HIERARCH card per keyword
  std::uint64_t data_offset = 0;

  const FitsCard* get(std::string_view keyword) const;
  std::optional<std::int64_t> get_int(std::string_view keyword) const;
  std::optional<double> get_float(std::string_view keyword) const;
  std::optional<std::string> row_order() const;
};

// The Fits case of decode_by_format.
CodecResult<CodecImage> decode_fits(Bytes file, const DecodeLimits& limits);

CodecResult<FitsHeader> parse_fits_header(Bytes file, std::uint64_t start);
// `card` must be 80 bytes long.
FitsCard parse_fits_card(Bytes card);
FitsValue parse_fits_value(std::string_view field);

CodecResult<std::vector<std::uint64_t>> read_fits_axes(const FitsHeader& header);
CodecResult<std::uint64_t> fits_data_size(const FitsHeader& header, std::int64_t bitpix);

// How the stored values of the chosen unit become physical values.
struct FitsSampling {
  std::uint64_t data_offset = 0;
  std::int64_t bitpix = 8;
  double bscale = 1.0;
  double bzero = 0.0;
  std::optional<std::int64_t> blank;  // integer data only
};

// Value number i as a physical value, or absent for a blank. The caller has checked that the
// value lies inside the file.
std::optional<double> read_fits_sample(Bytes file, const FitsSampling& sampling, std::uint64_t i);

// Value number i's sample index in the interleaved output.
std::uint64_t fits_output_index(std::uint64_t i, std::uint32_t width, std::uint32_t height,
                                std::uint32_t channels, bool top_down);

}  // namespace tovira_image_codecs::fits
