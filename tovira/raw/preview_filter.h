// tovira/raw/preview_filter.h -- the filter the embedded-preview search runs over every byte
// range it collects: a range is kept when it repeats no earlier range, is a JPEG whose first
// frame header is baseline, extended sequential or progressive Huffman, or is a JPEG XL stream,
// and still fits the search's byte budget. A budget of marker steps bounds all JPEG walks of one
// search together, so a file full of false JPEG starts stays cheap.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <utility>

namespace tovira_raw::preview {

struct PreviewFilter {
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;  // (start, length) examined so far
  std::uint64_t marker_steps = 0;  // JPEG marker steps all walks may still take
  std::uint64_t bytes_left = 0;    // bytes the ranges still to be accepted may total

  // The budgets of a search over a file of `file_length` bytes: eight times its length, at
  // least 1 MiB, unbounded when that does not fit in 64 bits.
  static PreviewFilter for_file(std::uint64_t file_length);
};

// Whether the range `bytes` starting at `start` in the file is kept; records it as seen and
// charges the budgets.
bool keep_candidate(PreviewFilter& filter, std::uint64_t start, std::span<const std::uint8_t> bytes);

}  // namespace tovira_raw::preview
