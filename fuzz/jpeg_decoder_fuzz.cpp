// Drives the own JPEG decoder (Huffman and arithmetic, sequential and progressive, 8 and 12 bits)
// over arbitrary bytes, with and without an Adobe transform, under limits small enough that a
// hostile frame header is refused before its buffers exist.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovira/jpeg/jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tovira_jpeg::Bytes bytes(data, size);
  const bool adobe = (size & 1) != 0;
  const std::uint8_t transform = size > 2 ? data[size - 1] % 3 : 0;
  (void)tovira_jpeg::decode_jpeg_stream(bytes, 1u << 22, 64u << 20, adobe, transform);
  return 0;
}
