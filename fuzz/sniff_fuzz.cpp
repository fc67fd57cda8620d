// Drives the file-kind sniffer over arbitrary bytes, both with the true length and with a length
// claiming more than was given: no input may make it read outside the bytes it was handed.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovira/raw/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)tovira_raw::sniff_file_kind(bytes, size);
  (void)tovira_raw::sniff_file_kind(bytes, std::uint64_t{size} * 2 + 1000);
  return 0;
}
