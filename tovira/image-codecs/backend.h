// One decoder interface for GIF, BMP, TGA, ICO, QOI and Radiance HDR. Each format's reader opens
// over the whole file with width, height and allocation limits, tells its size, sample type and
// embedded ICC and EXIF blocks from the header alone, and decodes the pixels only when asked;
// its failures come in three classes (unsupported, limit, everything else). The layer above
// guards every decoder with the program's limits and a bound on what a file of its length can
// plausibly hold, maps sample types to the image record and converts the errors once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::backend {

enum class BackendFormat : std::uint8_t { Gif, Bmp, Tga, Ico, Qoi, Hdr };

enum class ColourType : std::uint8_t {
  L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F,
};
std::uint32_t bytes_per_pixel(ColourType t);
ColorLayout layout_of(ColourType t);
SampleType sample_type_of(ColourType t);

struct Limits {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint64_t max_alloc = 0;
};

enum class ErrorClass : std::uint8_t { Unsupported, ImageSizeLimit, MemoryLimit, StrictLimits, Other };
struct LibraryError {
  ErrorClass cls = ErrorClass::Other;
  std::string text;
};
template <class T>
using LibraryResult = std::expected<T, LibraryError>;

inline std::unexpected<LibraryError> lib_fail(ErrorClass c, std::string text) {
  return std::unexpected(LibraryError{c, std::move(text)});
}

struct Decoder {
  BackendFormat format = BackendFormat::Bmp;
  Limits limits;
  std::uint32_t width = 0, height = 0;
  ColourType colour = ColourType::Rgb8;
  std::optional<std::vector<std::uint8_t>> icc;
  std::optional<std::vector<std::uint8_t>> exif;
  // Decodes the whole image as samples of `colour`, native byte order.
  std::function<LibraryResult<std::vector<std::uint8_t>>(const Limits&)> read;
};

// The library-side check that every reader runs on its header size and again when limits change.
LibraryResult<void> check_library_size(std::uint32_t width, std::uint32_t height,
                                       const Limits& limits);
// The library-side check before a pixel buffer of `bytes` is reserved.
LibraryResult<void> check_library_alloc(std::uint64_t bytes, const Limits& limits);

// The readers behind the interface.
LibraryResult<Decoder> open_bmp(Bytes bytes, const Limits& limits);
LibraryResult<Decoder> open_tga(Bytes bytes, const Limits& limits);
LibraryResult<Decoder> open_ico(Bytes bytes, const Limits& limits);
LibraryResult<Decoder> open_qoi(Bytes bytes, const Limits& limits);
LibraryResult<Decoder> open_hdr(Bytes bytes, const Limits& limits);
LibraryResult<Decoder> open_gif(Bytes bytes, const Limits& limits);

CodecResult<Decoder> open_decoder(CodecFormat format, Bytes bytes, const DecodeLimits& limits);
// The dispatcher's Gif, Bmp, Tga, Ico, Qoi and Hdr cases.
CodecResult<CodecImage> decode(CodecFormat format, Bytes bytes, const DecodeLimits& limits);
// Width, height and the EXIF block, without decoding pixels.
CodecResult<std::tuple<std::uint32_t, std::uint32_t, std::optional<std::vector<std::uint8_t>>>>
probe(CodecFormat format, Bytes bytes, const DecodeLimits& limits);

CodecStatus check_gif_expansion(Bytes bytes, std::uint32_t width, std::uint32_t height,
                                std::uint64_t bytes_per_pixel);
CodecStatus check_icon_profiles(Bytes bytes, const DecodeLimits& limits);
// (frame count, reached the trailer)
std::pair<std::uint32_t, bool> count_gif_frames(Bytes bytes);
CodecError map_decoder_error(CodecFormat format, const LibraryError& error);

}  // namespace tovira_image_codecs::backend

namespace tovira_image_codecs::bmp {
// Sets the image's resolution from the BMP header's pixels-per-metre fields when it has them.
void read_resolution(Bytes bytes, CodecImage& image);
}  // namespace tovira_image_codecs::bmp
