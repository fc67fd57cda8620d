// tovira/raw/unpack.h -- turns the bytes of one strip or tile of a TIFF-based raw file into
// samples: undoes the bit packing, the byte order and the horizontal predictors, and widens 16-,
// 24- and 32-bit floating-point samples to 32-bit floats. Also the value converters for numeric
// tag tables and a plain stream unpacker for packed data. Pure computation on byte slices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tovira/raw/error.h"
#include "tovira/raw/samples.h"

namespace tovira_raw::unpack {

using Bytes = std::span<const std::uint8_t>;

// How integer samples whose bit depth is neither 8 nor 16 are laid out in a row. Bit depth 8 is
// always one byte per sample and 16 one word per sample in the sample byte order.
enum class Packing : std::uint8_t {
  MsbFirst = 0,  // continuous bit stream, most significant bit first; ceil(n b / 8) bytes a row
  LsbFirst = 1,  // continuous bit stream filled from each byte's lowest bit; ceil(n b / 8) bytes
  Word16 = 2,    // one right-aligned sample per 16-bit word in the sample byte order; 2 n bytes
  Word32 = 3,    // MSB-first stream inside 32-bit words in the sample byte order; ceil(n b/32) 4
};

// Decodes one uncompressed (or already inflated) chunk of `rows` rows of `width` pixels with
// `samples_per_pixel` samples each. The result holds exactly width x samples_per_pixel x rows
// samples: U16 for integer data, F32 when `floating`. Bytes the chunk lacks read as zero. Fails
// on an unknown predictor, a predictor of the wrong kind for the data, a bit depth that cannot
// be unpacked (integer 1 to 16, floating point 16, 24 or 32) and a sample count that cannot be
// allocated.
RawResult<Samples> unpack_chunk(Bytes bytes, bool big_endian, Packing packing, std::uint32_t width,
                                std::uint32_t rows, std::uint32_t samples_per_pixel,
                                std::uint32_t bits, bool floating, std::uint16_t predictor);

// Where unpack_chunk_into puts a chunk's samples: of each of the chunk's first `rows` rows, the
// first `samples` samples, sample k of row r at r x row_stride + k x sample_step from the
// start. `u16` is the start for integer data, `f32` for floating-point data; without the one
// of the data's kind nothing is written.
struct RowDestination {
  std::uint16_t* u16 = nullptr;
  float* f32 = nullptr;
  std::size_t rows = 0;
  std::size_t samples = 0;
  std::size_t row_stride = 0;
  std::size_t sample_step = 1;
};

// unpack_chunk writing into `to` instead of a buffer of its own: the same checks and errors, the
// same value for every sample written. Rows past to.rows are not decoded.
RawResult<void> unpack_chunk_into(Bytes bytes, bool big_endian, Packing packing,
                                  std::uint32_t width, std::uint32_t rows,
                                  std::uint32_t samples_per_pixel, std::uint32_t bits,
                                  bool floating, std::uint16_t predictor,
                                  const RowDestination& to);

// Bytes one row of `samples` samples occupies; overflow gives the largest value.
std::uint64_t row_bytes(std::uint64_t samples, std::uint32_t bits, Packing packing, bool floating);

// Fills every element of `out` with the next `bits`-bit sample (1 to 16) of a continuous
// most-significant-bit-first stream starting at the first byte; bytes past the end read as zero.
// Other bit depths give zeros.
void unpack_msb_stream(Bytes bytes, std::uint32_t bits, std::span<std::uint16_t> out);

// The least-significant-bit-first twin of unpack_msb_stream: each next byte enters above the bits
// already held and every sample takes the lowest `bits` bits (1 to 16); bytes past the end read
// as zero. Other bit depths give zeros.
void unpack_lsb_stream(Bytes bytes, std::uint32_t bits, std::span<std::uint16_t> out);

// Table value converters, one output per input element, in order. Word inputs use only the
// whole words of the slice.
// Each value rounded to 32 bits; a result that is infinite or NaN becomes 0.
std::vector<float> f64_to_f32(std::vector<double> values);
// 16-bit words v mapped to (maximum - minimum) x (v / 65535) + minimum.
std::vector<float> u16_to_range_f32(Bytes bytes, bool big_endian, float minimum, float maximum);
// Bytes v mapped to (v / 255) x (maximum - minimum) + minimum.
std::vector<float> u8_to_range_f32(Bytes bytes, float minimum, float maximum);
// 16-bit words read as IEEE 754 half-precision values, exactly.
std::vector<float> half_to_f32(Bytes bytes, bool big_endian);
// 32-bit words taken as 32-bit float patterns unchanged.
std::vector<float> u32_words(Bytes bytes, bool big_endian);

// The value of one IEEE 754 half-precision pattern (subnormals, infinities and NaN included).
float half_bits_to_f32(std::uint16_t half);

}  // namespace tovira_raw::unpack

namespace tovira_raw {

// The MSB-first stream unpacker under the names the maker decoders call it by.
inline void unpack_bits_msb(unpack::Bytes bytes, std::uint32_t bits, std::span<std::uint16_t> out) {
  unpack::unpack_msb_stream(bytes, bits, out);
}
inline void unpack_msb_first(unpack::Bytes bytes, std::uint32_t bits, std::span<std::uint16_t> out) {
  unpack::unpack_msb_stream(bytes, bits, out);
}
namespace srw {
inline void unpack_row_msb_first(unpack::Bytes bytes, std::uint32_t bits, std::span<std::uint16_t> out) {
  unpack::unpack_msb_stream(bytes, bits, out);
}
}  // namespace srw

}  // namespace tovira_raw
