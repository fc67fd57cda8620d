/*
 * Does the size arithmetic and mark handling around a GPU render on plain integers.
 */
#include "sandrel/gpu/render_checks.h"

#include <algorithm>

#include <fmt/format.h>

namespace sandrel_gpu::render {

namespace {

constexpr std::uint32_t kWritten = 0x8000'0000u;
constexpr std::uint64_t kMiB = 1ull << 20;

}  // namespace

std::optional<std::string> output_size_refusal(std::uint64_t w, std::uint64_t h, std::uint64_t limit) {
  constexpr std::uint64_t kLargest = 1'537'228'672'809'129'301ull;  // its x 12 still fits
  // Dividing first detects a product that would wrap, and the second test does the same for the
  // later multiplication by 12.
  const bool overflow = w != 0 && h > UINT64_MAX / w;
  if (overflow || w * h > kLargest) return fmt::format("{}\u00d7{} output is too large", w, h);
  const std::uint64_t bytes = w * h * 12;
  if (bytes <= limit) return std::nullopt;
  // Need is rounded up and the limit down, so one byte over 128 MiB reads as 129 against 128.
  return fmt::format("{}\u00d7{} needs {} MiB buffers, over the device's {} MiB storage-buffer limit", w, h,
                     (bytes + kMiB - 1) / kMiB, limit / kMiB);
}

std::uint64_t finish_band_rows(std::uint64_t w) {
  // For w = 6000, 699 rows round down to 688; for w = 300000, 13 round down to 0 and the minimum
  // of 16 applies.
  return std::max<std::uint64_t>(16, 4'194'304 / std::max<std::uint64_t>(w, 1) / 16 * 16);
}

std::string unwritten_message(std::uint64_t count, std::uint64_t n) {
  return fmt::format("the GPU returned an incomplete image ({} of {} pixels unwritten)", count, n);
}

std::uint64_t take_written_marks(std::span<std::uint32_t> words) {
  std::uint64_t unwritten = 0;
  for (std::size_t i = 0; i + 2 < words.size(); i += 3) {
    // The mark is the float's sign bit, so clearing it leaves every value non-negative.
    const bool all = (words[i] & words[i + 1] & words[i + 2] & kWritten) != 0;
    unwritten += all ? 0 : 1;
    for (std::size_t k = 0; k < 3; ++k) words[i + k] &= ~kWritten;
  }
  return unwritten;
}

}  // namespace sandrel_gpu::render
