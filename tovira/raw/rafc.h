// tovira/raw/rafc.h -- Fujifilm's compressed RAF stream: a 16-byte header, a table of stripe
// sizes, optional per-stripe quantiser tables and vertical stripes of at most 768 columns, each
// coded on its own with an adaptive Golomb-like code over gradient contexts, lossless or with a
// quantisation step per group of six lines. Stripes decode in parallel on the shared pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovira/raw/error.h"
#include "tovira/raw/samples.h"

namespace tovira_raw::rafc {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint64_t kStripeWidth = 768;

// One stripe as the header locates it; the bytes refer into the strip.
struct FujiStripe {
  Bytes data;
  std::uint32_t size = 0;
  std::optional<Bytes> qtable;  // one q-base per line (group of six rows), lossy streams only
  std::uint64_t lines = 0;      // height / 6
  std::uint64_t width = 0;      // min(768, image width - 768 x index)
};

// Decodes every stripe on the shared pool straight into `image` (width x height samples): stripe
// t fills columns from 768 t, 6 x floor(height / 6) rows of its width; the first error met
// otherwise.
RawResult<void> decode_fuji_compressed(std::span<const FujiStripe> stripes, std::uint64_t height,
                                       std::uint32_t bits, bool xtrans, std::span<std::uint16_t> image,
                                       std::uint64_t width);

// The samples (width x height, row-major) of a compressed strip; empty when `skip` is set, after
// every header and table check. `max_pixels` bounds width x height (never above 2^30).
RawResult<Samples::U16> decode_compressed(Bytes strip, std::uint64_t width, std::uint64_t height,
                                                        std::uint32_t bits, bool xtrans, bool skip,
                                                        std::uint64_t max_pixels);

}  // namespace tovira_raw::rafc
