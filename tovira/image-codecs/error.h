// The single error type of the still-image codecs and the caller-chosen limits every decode runs
// under. The four checks turn a violation into an error with a fixed English message; a value
// equal to its limit always passes, and limits are tested before any large buffer exists.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tovira/image-codecs/format.h"

namespace tovira_image_codecs {

enum class ColorLayout : std::uint8_t;  // image.h
enum class SampleType : std::uint8_t;   // image.h

enum class ErrorKind : std::uint8_t {
  UnrecognizedFormat = 0,
  Unsupported = 1,
  Malformed = 2,
  LimitExceeded = 3,
  EncodeFailed = 4,
  InvalidImage = 5,
};

struct CodecError {
  ErrorKind kind = ErrorKind::UnrecognizedFormat;
  std::optional<CodecFormat> format;  // kinds 1, 2 and 4
  std::string message;                // kinds 1 to 5

  static CodecError unrecognized() { return {}; }
  static CodecError unsupported(CodecFormat f, std::string m) {
    return {ErrorKind::Unsupported, f, std::move(m)};
  }
  static CodecError malformed(CodecFormat f, std::string m) {
    return {ErrorKind::Malformed, f, std::move(m)};
  }
  static CodecError limit(std::string m) {
    return {ErrorKind::LimitExceeded, std::nullopt, std::move(m)};
  }
  static CodecError invalid(std::string m) {
    return {ErrorKind::InvalidImage, std::nullopt, std::move(m)};
  }

  // The text form, e.g. "Jpeg: malformed data: no dimensions" or "limit exceeded: ...".
  std::string text() const;

  friend bool operator==(const CodecError&, const CodecError&) = default;
};

template <class T>
using CodecResult = std::expected<T, CodecError>;
using CodecStatus = std::expected<void, CodecError>;

inline std::unexpected<CodecError> fail(CodecError e) { return std::unexpected(std::move(e)); }

struct DecodeLimits {
  std::uint64_t max_pixels;
  std::uint64_t max_alloc;
  std::uint32_t max_width;
  std::uint32_t max_height;
  bool skip_orientation;

  CodecStatus check_dimensions(std::uint32_t width, std::uint32_t height) const;
  CodecStatus check_allocation(std::uint32_t width, std::uint32_t height,
                               std::uint64_t bytes_per_pixel) const;
  // check_allocation with channels x sample bytes of the layout and type.
  CodecStatus check_image_size(std::uint32_t width, std::uint32_t height, ColorLayout layout,
                               SampleType sample_type) const;
};

// The header probe's built-in set, the only defaults there are.
inline constexpr DecodeLimits kProbeLimits{1073741824, 8589934592, 262144, 262144, true};

// Plausibility: could a file of this length hold `needed` bytes of image data at the format's
// largest expansion ratio (plus 1 MiB)?
CodecStatus check_data_fits_file(std::uint64_t needed, std::uint64_t file_length,
                                 std::uint64_t expansion_ratio);

}  // namespace tovira_image_codecs
