// The GPU render's checks that need no device: whether the output fits the device's storage
// buffers, the finish's band height, and the written marks of a float result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sandrel_gpu::render {

// None when a w x h RGB float image fits a storage buffer of `limit` bytes; otherwise the
// message of the refusal (code 0).
std::optional<std::string> output_size_refusal(std::uint64_t w, std::uint64_t h, std::uint64_t limit);

// Rows of one finish dispatch for an output w pixels wide: about 4,194,304 pixels, a multiple
// of 16, at least 16.
std::uint64_t finish_band_rows(std::uint64_t w);

// "the GPU returned an incomplete image ({} of {} pixels unwritten)".
std::string unwritten_message(std::uint64_t count, std::uint64_t n);

// Pixels of a float result (three words a pixel) not marked written in all three words; the
// marks are cleared, leaving the values.
std::uint64_t take_written_marks(std::span<std::uint32_t> words);

}  // namespace sandrel_gpu::render
