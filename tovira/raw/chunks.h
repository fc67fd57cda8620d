// tovira/raw/chunks.h -- decoding of the strips and tiles ("chunks") of a TIFF-based raw image
// and their placement in the image's sample buffer. A chunk is uncompressed, deflated, lossless
// JPEG, lossy JPEG or JPEG XL; every size is checked before anything proportional to it is
// allocated. A group of chunks decodes in parallel on the shared pool, each chunk into its own
// result slot, so results keep chunk order whatever the threads do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tovira/raw/error.h"
#include "tovira/raw/record.h"
#include "tovira/raw/samples.h"
#include "tovira/raw/unpack.h"
#include "tovira/tiff/image.h"
#include "base/saturate.h"

namespace tovira_raw::tiffraw {

using tovira_tiff::image::ImageChunk;
using tovira_tiff::image::ImageLayout;

// Saturating arithmetic for sizes read from files: overflow gives the largest value, which then
// fails the comparison that follows.
using base::sat_mul;
using base::sat_add;

// What every chunk of one image shares; read-only while chunks decode.
struct ChunkContext {
  std::span<const std::uint8_t> bytes;  // the file
  std::uint64_t file_length = 0;
  const ImageLayout* layout = nullptr;
  bool big_endian = false;
  unpack::Packing packing = unpack::Packing::MsbFirst;
  std::uint32_t samples_per_chunk_pixel = 1;
  std::uint32_t bits = 0;
  bool floating = false;
  RawDecodeLimits limits;
};

struct DecodedChunk {
  ImageChunk chunk;
  Samples samples;  // row by row, rows of chunk width x samples per chunk pixel
};

// 1 when the image stores separate planes of several samples, else the samples per pixel.
std::uint32_t samples_per_chunk_pixel(const ImageLayout& layout);

// The context of an image read: the first BitsPerSample value, SampleFormat 3 as float.
ChunkContext make_context(std::span<const std::uint8_t> bytes, std::uint64_t file_length,
                          const ImageLayout& layout, bool big_endian, unpack::Packing packing,
                          const RawDecodeLimits& limits);

RawResult<DecodedChunk> decode_chunk(const ChunkContext& context, const ImageChunk& chunk);

// The first sample of an image's buffer of the context's kind (the other is null): width x
// height x samples per pixel samples. A plain view, so that tasks writing samples never touch
// the vector while its owner is still growing it within its capacity.
struct ImageSamples {
  std::uint16_t* u16 = nullptr;
  float* f32 = nullptr;
};

// What one decoding task keeps from chunk to chunk: the buffer a deflated chunk is inflated
// into, grown to the largest chunk seen, so that chunks of one size allocate it once.
struct ChunkScratch {
  std::unique_ptr<std::uint8_t[]> inflated;
  std::size_t capacity = 0;
};

// Decodes one chunk of the image `context` describes and writes its in-image samples to their
// place in `image`, with the errors and the values of decode_chunk followed by place_chunks on a
// zero image. On success every in-image sample of the chunk is written, so an image whose chunks
// all succeed needs no zeros beforehand where they cover it. Chunks that cover different samples
// may be decoded into one image at the same time, each task with a scratch of its own.
RawResult<void> decode_chunk_into(const ChunkContext& context, const ImageChunk& chunk,
                                  ImageSamples image, ChunkScratch& scratch);

// Copies the in-image part of one decoded chunk of that image into `image`, by the copy rule of
// place_chunks, and writes zeros to the in-image samples it holds no value for.
void place_decoded_chunk(const ChunkContext& context, const DecodedChunk& chunk,
                         ImageSamples image);

// The deepest sample precision that the image's lossless JPEG or JPEG XL chunks declare in their
// own headers (those codecs give samples of that depth whatever BitsPerSample says); 0 for other
// compressions and for headers that do not read.
std::uint32_t stream_depth(std::span<const std::uint8_t> bytes, std::uint64_t file_length,
                           const ImageLayout& layout);

// One result per chunk, in chunk order; every chunk is decoded even when another fails.
std::vector<RawResult<DecodedChunk>> decode_chunk_group(const ChunkContext& context,
                                                        std::span<const ImageChunk> chunks);

// Copies the in-image part of every decoded chunk into `image` (width x height x
// samples_per_pixel samples), in parallel over bands of `band_length` samples (a whole number
// of rows). Chunks of the other sample kind are skipped; later chunks win where chunks overlap.
void place_chunks(Samples& image, std::size_t band_length, std::span<const DecodedChunk> chunks,
                  std::uint32_t width, std::uint32_t height, std::uint32_t samples_per_pixel,
                  bool separate_planes);

}  // namespace tovira_raw::tiffraw
