// The DirectDraw Surface reader: single 2-D textures held whole in memory, either uncompressed
// (pixels described by bit masks, or 16-bit channels) or block-compressed (BC1 to BC5). The
// header reader validates the container and settles the pixel format, refusing cube maps,
// volumes, arrays, premultiplied and signed formats with a text that names what was found; the
// decoders turn the top-level image (never its mipmaps) into interleaved 8-bit or 16-bit samples
// in Gray, GrayA, Rgb or Rgba order. All sizes are measured and checked against the caller's
// allocation ceiling before anything is allocated, and the output rows are spread over the shared
// data-parallel pool. The header borrows the input and lives no longer than it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tovira_dds {

using Bytes = std::span<const std::uint8_t>;

struct Error {
  struct Malformed { std::string text; };          // the file breaks the format
  struct Unsupported { std::string text; };        // a valid file this reader refuses
  struct AllocationFailed { std::uint64_t bytes; };
  struct LimitExceeded { std::uint64_t needed, limit; };

  std::variant<Malformed, Unsupported, AllocationFailed, LimitExceeded> value;

  // "malformed DDS: ...", "unsupported DDS: ...", "cannot allocate N bytes for the texture",
  // "decoded texture requires N bytes, exceeding limit M".
  std::string fmt() const;
};

template <class T>
using Result = std::expected<T, Error>;

// The layouts a texture decodes to; the code plus one is the channel count.
enum class ColorLayout : std::uint8_t { Gray = 0, GrayA = 1, Rgb = 2, Rgba = 3 };

inline std::uint32_t channels(ColorLayout layout) { return std::uint32_t(layout) + 1; }

// One channel of a masked pixel: (pixel >> shift) & max, max always 2^n - 1.
struct ChannelField {
  std::uint32_t shift = 0;
  std::uint32_t max = 0;
  std::uint32_t bits() const;
  friend bool operator==(const ChannelField&, const ChannelField&) = default;
};

struct Format {
  enum class Kind : std::uint8_t { Masked, Bc1, Bc2, Bc3, Bc4, Bc5, Uncompressed16 };
  Kind kind = Kind::Masked;
  // Masked: the fields (absent where the mask is 0), 1 to 4 bytes per pixel, and whether the
  // red field holds luminance.
  std::optional<ChannelField> red, green, blue, alpha;
  std::uint64_t bytes_per_pixel = 0;
  bool luminance = false;
  // Uncompressed16: 1, 2 or 4 channels (R, RG or RGBA).
  std::uint64_t channels = 0;

  // The bit width of the widest channel: 8 for block formats, 16 for Uncompressed16.
  std::uint32_t sample_bits() const;
  friend bool operator==(const Format&, const Format&) = default;
};

struct Header {
  Format format;
  Bytes file;                     // the whole input, borrowed
  std::uint64_t data_offset = 0;  // 128, or 148 with the DX10 extension
  std::uint32_t flags = 0;        // the header flags word
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  ColorLayout color_layout() const;
};

Result<Header> read_header(Bytes file);

// Samples of the top-level image, rows top to bottom, no row padding, in color_layout() order.
Result<std::vector<std::uint8_t>> decode_u8(const Header& header, std::uint64_t max_alloc);
Result<std::vector<std::uint16_t>> decode_u16(const Header& header, std::uint64_t max_alloc);

// The pieces of the readers, exposed for their tests.

Result<std::uint32_t> read_u32(Bytes file, std::uint64_t offset);
std::string fourcc_text(std::uint32_t fourcc);
Result<Format> masked_format(std::uint32_t bit_count, std::uint32_t red, std::uint32_t green,
                             std::uint32_t blue, std::uint32_t alpha, bool luminance);

// The sizes of one decode, computed before any allocation.
struct PixelData {
  Bytes source;                   // exactly `needed` bytes from the data offset
  std::uint64_t needed = 0;
  std::uint64_t row_stride = 0;   // pixel rows, or rows of 4x4 blocks
  std::uint64_t output_bytes = 0;
};
Result<PixelData> pixel_data(const Header& header, std::uint32_t sample_bytes,
                             std::uint64_t max_alloc);

using Rgba8 = std::array<std::uint8_t, 4>;
std::array<Rgba8, 16> decode_bc1_colour(const std::uint8_t* block, bool three_colour_allowed);
std::array<std::uint8_t, 16> decode_bc4_block(const std::uint8_t* block);
std::array<std::uint16_t, 16> decode_bc4_block_u16(const std::uint8_t* block);

}  // namespace tovira_dds
