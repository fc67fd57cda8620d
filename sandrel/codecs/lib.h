// The front door of still-image decoding: tells an image's kind from its leading bytes, decodes
// it through the reader of that kind under a guard that turns any escaping failure into an
// error value, and hands the reader's samples and metadata to the conversion. Callers treat any
// error as the absence of an image, so every refusal is a clear value, never a crash.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "sandrel/codecs/space.h"

namespace sandrel_codecs {

using Bytes = std::span<const std::uint8_t>;
using DecodeResult = std::expected<DecodedImage, DecodeError>;

std::optional<ImageKind> sniff_format(Bytes bytes);

DecodeResult decode(Bytes bytes, const DecodeOptions& options);

// Decodes bytes whose kind is already known.
DecodeResult decode_kind(Bytes bytes, ImageKind kind, const DecodeOptions& options);

// Refuses GIF and BMP files whose declared canvas is far beyond what their data can fill.
std::expected<void, DecodeError> check_plausible_size(ImageKind kind, Bytes bytes,
                                                      std::uint32_t width, std::uint32_t height);

}  // namespace sandrel_codecs
