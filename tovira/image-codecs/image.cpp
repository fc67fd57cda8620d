/*
 * Implements the image container, the error texts and the size limits that the readers share. The
 * limit checks build on each other: check_image_size works out the bytes per pixel for
 * check_allocation, which runs check_dimensions before it multiplies. Sample constructors copy
 * typed values into bytes and end in CodecImage::create, which compares the buffer length with the
 * dimensions; the typed getters copy the other way. Products that could overflow are capped or
 * refused, so a huge size cannot wrap round to a small one and pass.
 */
#include "tovira/image-codecs/image.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace tovira_image_codecs {
namespace {
// Stands for any product or sum too large for 64 bits.
constexpr std::uint64_t kSat = ~std::uint64_t{0};
// Both tables are indexed by enum value, so their order must follow ColorLayout and SampleType. No
// entry is zero, which create relies on when it divides.
constexpr std::array<std::uint32_t, 8> kChannels{1, 2, 3, 4, 4, 5, 3, 4};
constexpr std::array<std::uint32_t, 4> kBytes{1, 2, 2, 4};

template <class T>
CodecResult<CodecImage> from_samples(std::uint32_t w, std::uint32_t h, ColorLayout layout,
                                     SampleType type, std::span<const T> samples) {
  // Samples are stored in the machine's own byte order. The copy is skipped for an empty span,
  // whose data pointer may be null; a wrong sample count is left for create to report.
  std::vector<std::uint8_t> bytes(samples.size_bytes());
  if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return CodecImage::create(w, h, layout, type, std::move(bytes));
}

template <class T>
std::vector<T> copy_as(const std::vector<std::uint8_t>& pixels) {
  // The division drops trailing bytes that do not fill a whole sample.
  std::vector<T> out(pixels.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), pixels.data(), out.size() * sizeof(T));
  return out;
}
}  // namespace

// The mask keeps the index inside the table even for a value outside the enum; the lookups below
// do the same.
std::uint32_t channels(ColorLayout layout) { return kChannels[std::size_t(layout) & 7]; }
std::uint32_t bytes(SampleType type) { return kBytes[std::size_t(type) & 3]; }
bool has_alpha(ColorLayout l) {
  return l == ColorLayout::GrayA || l == ColorLayout::Rgba || l == ColorLayout::CmykA ||
         l == ColorLayout::LabA;
}

std::string_view name(ColorLayout layout) {
  static constexpr std::array<std::string_view, 8> kNames{"Gray", "GrayA", "Rgb",  "Rgba",
                                                          "Cmyk", "CmykA", "Lab", "LabA"};
  return kNames[std::size_t(layout) & 7];
}
std::string_view name(SampleType type) {
  static constexpr std::array<std::string_view, 4> kNames{"U8", "U16", "F16", "F32"};
  return kNames[std::size_t(type) & 3];
}

std::string CodecError::text() const {
  // Errors without a format show "?" in the kinds that print one.
  const std::string_view f = format ? name(*format) : std::string_view{"?"};
  switch (kind) {
    case ErrorKind::UnrecognizedFormat: return "unrecognized image format";
    case ErrorKind::Unsupported: return fmt::format("{}: {}", f, message);
    case ErrorKind::Malformed: return fmt::format("{}: malformed data: {}", f, message);
    case ErrorKind::LimitExceeded: return fmt::format("limit exceeded: {}", message);
    case ErrorKind::EncodeFailed: return fmt::format("{}: encode failed: {}", f, message);
    case ErrorKind::InvalidImage: return fmt::format("invalid image: {}", message);
  }
  return message;
}

CodecStatus DecodeLimits::check_dimensions(std::uint32_t width, std::uint32_t height) const {
  // A zero side is reported as an invalid image, not as an exceeded limit.
  if (width == 0 || height == 0)
    return fail(CodecError::invalid(fmt::format("zero-sized image {}x{}", width, height)));
  if (width > max_width || height > max_height)
    return fail(CodecError::limit(fmt::format("dimensions {}x{} exceed max {}x{}", width, height,
                                              max_width, max_height)));
  // Two 32-bit factors fit in 64 bits, so this cannot overflow. The product needs its own test:
  // 262144x262144 meets both side limits of kProbeLimits, but its 68719476736 pixels exceed the
  // 1073741824 allowed.
  const std::uint64_t pixels = std::uint64_t(width) * height;
  if (pixels > max_pixels)
    return fail(CodecError::limit(fmt::format("{} pixels exceed max {}", pixels, max_pixels)));
  return {};
}

CodecStatus DecodeLimits::check_allocation(std::uint32_t width, std::uint32_t height,
                                           std::uint64_t bytes_per_pixel) const {
  if (auto ok = check_dimensions(width, height); !ok) return ok;
  const std::uint64_t pixels = std::uint64_t(width) * height;
  // Dividing first detects the overflow before it happens, and the zero test protects the
  // division. A capped total exceeds every max_alloc except the largest 64-bit value, which
  // therefore acts as no byte limit.
  const std::uint64_t total =
      bytes_per_pixel != 0 && pixels > kSat / bytes_per_pixel ? kSat : pixels * bytes_per_pixel;
  if (total > max_alloc)
    return fail(CodecError::limit(fmt::format("{} bytes exceed max_alloc {}", total, max_alloc)));
  return {};
}

CodecStatus DecodeLimits::check_image_size(std::uint32_t width, std::uint32_t height,
                                           ColorLayout layout, SampleType type) const {
  // Rgba with F32 takes 4 x 4 = 16 bytes per pixel, so under kProbeLimits it reaches max_alloc at
  // 536870912 pixels, half of max_pixels.
  return check_allocation(width, height, std::uint64_t(channels(layout)) * bytes(type));
}

CodecStatus check_data_fits_file(std::uint64_t needed, std::uint64_t file_length,
                                 std::uint64_t ratio) {
  // Both steps are capped. A 1000 byte file with ratio 1000 may hold 1000000 + 1048576 = 2048576
  // bytes; the fixed part keeps tiny files of very uniform images from being refused.
  std::uint64_t allowance = ratio != 0 && file_length > kSat / ratio ? kSat : file_length * ratio;
  allowance = allowance > kSat - 1048576 ? kSat : allowance + 1048576;
  if (needed <= allowance) return {};
  return fail(CodecError::limit(
      fmt::format("a {} byte file cannot hold {} bytes of image data", file_length, needed)));
}

CodecResult<CodecImage> CodecImage::create(std::uint32_t width, std::uint32_t height,
                                           ColorLayout layout, SampleType type,
                                           std::vector<std::uint8_t> pixels) {
  const std::uint64_t pixels_n = std::uint64_t(width) * height;
  const std::uint64_t per_pixel = std::uint64_t(channels(layout)) * bytes(type);
  // The second test matters where size_t is narrower than 64 bits.
  if (pixels_n > kSat / per_pixel || pixels_n * per_pixel > SIZE_MAX)
    return fail(CodecError::invalid("image size overflows usize"));
  const std::uint64_t expected = pixels_n * per_pixel;
  // A 2x2 Rgb image of U16 needs exactly 4 x 6 = 24 bytes. Zero dimensions with an empty buffer
  // pass, since refusing them is the task of check_dimensions.
  if (expected != pixels.size())
    return fail(CodecError::invalid(fmt::format("buffer has {} bytes, expected {} for {}x{} {} {}",
                                                pixels.size(), expected, width, height,
                                                name(layout), name(type))));
  // Metadata, warnings, colour profile and code points start empty, for the reader to fill in
  // afterwards.
  CodecImage image;
  image.pixels = std::move(pixels);
  image.width = width;
  image.height = height;
  image.layout = layout;
  image.sample_type = type;
  return image;
}

CodecResult<CodecImage> CodecImage::from_u16_samples(std::uint32_t w, std::uint32_t h,
                                                     ColorLayout layout,
                                                     std::span<const std::uint16_t> s) {
  return from_samples(w, h, layout, SampleType::U16, s);
}
// Takes half floats as raw 16-bit patterns. The element type is the same as for U16, so just the
// stored sample type tells the two apart.
CodecResult<CodecImage> CodecImage::from_f16_samples(std::uint32_t w, std::uint32_t h,
                                                     ColorLayout layout,
                                                     std::span<const std::uint16_t> s) {
  return from_samples(w, h, layout, SampleType::F16, s);
}
CodecResult<CodecImage> CodecImage::from_f32_samples(std::uint32_t w, std::uint32_t h,
                                                     ColorLayout layout,
                                                     std::span<const float> s) {
  return from_samples(w, h, layout, SampleType::F32, s);
}

// The typed getters do not convert: asking for a type other than the stored one gives nothing.
std::optional<std::vector<std::uint16_t>> CodecImage::u16_samples() const {
  if (sample_type != SampleType::U16) return std::nullopt;
  return copy_as<std::uint16_t>(pixels);
}
std::optional<std::vector<std::uint16_t>> CodecImage::f16_samples() const {
  if (sample_type != SampleType::F16) return std::nullopt;
  return copy_as<std::uint16_t>(pixels);
}
std::optional<std::vector<float>> CodecImage::f32_samples() const {
  if (sample_type != SampleType::F32) return std::nullopt;
  return copy_as<float>(pixels);
}

}  // namespace tovira_image_codecs
