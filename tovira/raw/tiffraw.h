// tovira/raw/tiffraw.h -- the image data of one TIFF directory of a raw file (DNG and the
// TIFF-shaped maker files) read into one sample buffer. The strip or tile layout is checked
// against the file before anything is decoded; then every worker of the pool takes chunks in
// list order and decodes each straight into its place (uncompressed and deflated rows are
// unpacked there directly; other codecs decode into a buffer of the chunk's own that is copied
// in at once), while the calling thread zero-fills the image ahead of them. Decoded samples held besides the
// image stay within a quarter of it. A probe mode runs every check and reads the first chunk's
// codec header without decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tovira/raw/chunks.h"
#include "tovira/raw/error.h"
#include "tovira/raw/record.h"
#include "tovira/raw/samples.h"
#include "tovira/raw/unpack.h"
#include "tovira/tiff/image.h"

namespace tovira_raw::tiffraw {

// Bytes every TIFF-shaped file (classic, BigTIFF and the makers' variants) opens with.
inline constexpr std::uint64_t kTiffHeaderBytes = 8;

// Image data never starts inside the file header: an offset there would read the header's own
// bytes as samples. For the maker readers that take their data offsets themselves.
RawResult<void> check_data_offset(std::uint64_t offset);
// check_data_offset for the offset of every chunk of the layout.
RawResult<void> check_data_offsets(const ImageLayout& layout, std::uint64_t file_length);

// Every layout check; gives the image's sample count width x height x samples per pixel.
RawResult<std::uint64_t> read_chunks(std::uint64_t file_length, const ImageLayout& layout,
                                     std::uint64_t max_samples);

// The size checks of uncompressed chunks (nothing unless Compression is 1).
RawResult<void> check_uncompressed(std::uint64_t file_length, const ImageLayout& layout,
                                   std::span<const ImageChunk> chunks, unpack::Packing packing);

// For files whose BitsPerSample is the depth of their stored samples (DNG): uncompressed integer
// chunks that hold whole samples of one bit more than declared, full chunk by full chunk,
// contradict the declared depth (rows are padded to a byte at most, so no chunk of the declared
// depth is that long). Nothing is checked at 16 bits, nor for other compressions.
RawResult<void> check_declared_depth(std::uint64_t file_length, const ImageLayout& layout);

// Checks, decodes and assembles the whole image: F32 for SampleFormat 3, else U16, zero where
// no chunk covers the image.
RawResult<Samples> read_image_data(std::span<const std::uint8_t> bytes, std::uint64_t file_length,
                                   const ImageLayout& layout, bool big_endian,
                                   unpack::Packing packing, const RawDecodeLimits& limits);

// read_image_data, or with `probe` every check plus the first chunk's lossless JPEG or JPEG XL
// header, giving an empty buffer of the right kind.
RawResult<Samples> read_or_probe(bool probe, std::span<const std::uint8_t> bytes,
                                 std::uint64_t file_length, const ImageLayout& layout,
                                 bool big_endian, unpack::Packing packing,
                                 const RawDecodeLimits& limits);

// Ranges [first, end) of chunk indices: runs of consecutive chunks whose samples stay within
// max(total / 4, 2^20) (for images above 4,194,307 samples total / 4), at least one chunk each.
// For maker decoders that decode their chunks group by group.
std::vector<std::pair<std::size_t, std::size_t>> group_chunks(std::span<const ImageChunk> chunks,
                                                              std::uint32_t samples_per_chunk_pixel,
                                                              std::uint64_t total_samples);

// True when the directory's single-sample chunks hold exactly their packed rows, no padding.
bool is_tightly_packed(const ImageLayout& layout, std::uint64_t file_length);

}  // namespace tovira_raw::tiffraw
