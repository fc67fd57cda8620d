// tovira/raw/preview.h -- the camera's own rendering embedded in a raw file: JPEG previews (and in
// some DNG and TIFF-based files JPEG XL or uncompressed 8-bit RGB) found without touching the
// sensor data. The search never fails: a file without a usable preview gives none. Every walk
// over the file's bytes is bounded by a budget, candidates stay ranges into the caller's buffer
// and only the chosen preview is copied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovira/tiff/tiff.h"

namespace tovira_raw {

struct EmbeddedPreview {
  // A JPEG from SOI to its last EOI, a JPEG XL codestream or container, or a small TIFF that
  // re-wraps an uncompressed RGB preview.
  std::vector<std::uint8_t> bytes;
};

enum class PreviewMode : std::uint8_t {
  Largest = 0,
  SmallestSufficient = 1,  // the smallest preview whose long side reaches the minimum
};

std::optional<EmbeddedPreview> extract_raw_preview(std::span<const std::uint8_t> file,
                                                   PreviewMode mode,
                                                   std::uint32_t min_long_side,
                                                   bool jpeg_only);

namespace preview {

struct Range {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t components = 0;
};

// max(8 x length, 1 MiB), saturating: the work units of one bounded walk.
std::uint64_t scan_budget(std::uint64_t file_length);

// The first baseline, extended or progressive frame header of a JPEG; each marker costs one
// unit of `budget` when one is given.
std::optional<FrameSize> jpeg_frame_size(std::span<const std::uint8_t> jpeg,
                                         std::uint64_t* budget = nullptr);

// The range cut right after its last FF D9 (whole when there is none).
std::span<const std::uint8_t> trim_jpeg(std::span<const std::uint8_t> jpeg);

// A JPEG at a file offset; when it runs past the end of the file it survives only cut after an
// EOI that follows a scan.
std::optional<Range> jpeg_at(std::span<const std::uint8_t> file, std::uint64_t offset,
                             std::uint64_t length, std::uint64_t& budget);

// The preview candidates of one directory, appended to `out`.
void collect_ifd_previews(std::span<const std::uint8_t> file, const tovira_tiff::Ifd& ifd,
                          std::uint64_t base, std::uint64_t& budget, std::vector<Range>& out);

// The candidate with the smallest long side of at least `min_long_side` whose aspect ratio
// matches the reference within about 1 percent.
std::optional<Range> smallest_sufficient(std::span<const std::uint8_t> file,
                                         std::span<const Range> candidates, Range reference,
                                         std::uint32_t min_long_side);

// The brute-force search for the longest complete three-component JPEG in the bytes.
std::optional<Range> scan_for_jpeg(std::span<const std::uint8_t> file);

}  // namespace preview

}  // namespace tovira_raw
