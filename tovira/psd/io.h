// Photoshop documents (PSD, and the large-document variant PSB) read from one in-memory byte
// slice: the reader's error type, the bounds-checked big-endian cursor every read goes through,
// the validated file header, the image-resource blocks and the Exif and XMP resources picked out
// of them. Nothing here allocates beyond the copies it returns; a read past the end of a slice
// fails with its position and the number of bytes that were missing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovira_psd {

using Bytes = std::span<const std::uint8_t>;

struct Error {
  enum class Kind : std::uint8_t {
    UnexpectedEof,
    InvalidSignature,
    UnsupportedVersion,
    LimitExceeded,
    OutOfMemory,
    InvalidData,
    Decompression,
    Read,
    Unsupported,
  };
  Kind kind = Kind::InvalidData;
  std::uint64_t offset = 0;           // UnexpectedEof
  std::uint64_t needed = 0;           // UnexpectedEof
  std::array<std::uint8_t, 4> found{};  // InvalidSignature
  std::uint16_t version = 0;          // UnsupportedVersion
  std::string_view what;              // InvalidSignature (expected), LimitExceeded, OutOfMemory
  std::string message;                // InvalidData, Decompression, Read, Unsupported

  static Error eof(std::uint64_t offset, std::uint64_t needed);
  static Error signature(std::array<std::uint8_t, 4> found, std::string_view expected);
  static Error unsupported_version(std::uint16_t v);
  static Error limit(std::string_view what);
  static Error out_of_memory(std::string_view what);
  static Error invalid(std::string message);
  static Error unsupported(std::string message);

  std::string fmt() const;
};

template <class T>
using Result = std::expected<T, Error>;

struct Cursor {
  Bytes data;
  std::uint64_t pos = 0;

  std::uint64_t remaining() const { return pos >= data.size() ? 0 : data.size() - pos; }
  Result<Bytes> take(std::uint64_t n);
  Result<std::uint8_t> u8();
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
};

enum class ColorModeKind : std::uint8_t {
  Bitmap,
  Grayscale,
  Indexed,
  Rgb,
  Cmyk,
  Multichannel,
  Duotone,
  Lab,
  Other,
};

struct ColorMode {
  ColorModeKind kind = ColorModeKind::Other;
  std::uint16_t other = 0;  // the number, for Other
  static ColorMode from_number(std::uint16_t n);
  bool operator==(const ColorMode&) const = default;
};

struct Header {
  ColorMode color_mode;
  std::uint16_t color_mode_number = 0;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::array<std::uint8_t, 6> reserved{};
  std::uint16_t channels = 0;
  std::uint16_t depth = 0;
  bool psb = false;
};

struct HeaderRead {
  Header header;
  Bytes color_mode_data;
  Bytes image_resources;
  std::uint64_t layer_mask_offset = 0;
};

// A resource block borrowed from the section it was read from.
struct ResourceBlock {
  std::array<std::uint8_t, 4> signature{};
  std::uint16_t id = 0;
  Bytes name;
  Bytes data;
};

struct Resource {
  std::array<std::uint8_t, 4> signature{};
  std::uint16_t id = 0;
  std::vector<std::uint8_t> name;
  std::vector<std::uint8_t> data;
};

struct Info {
  std::vector<std::uint8_t> color_mode_data;
  std::vector<Resource> resources;
  Header header;
  std::uint64_t layer_mask_offset = 0;
};

struct ResourceMetadata {
  std::optional<Bytes> exif;
  std::optional<std::string_view> xmp;
};

inline constexpr std::uint32_t kMaxSide = 300000;

Result<HeaderRead> read_header(Bytes file);
Result<ResourceBlock> read_image_resources(Cursor& cursor);
Result<Info> read_info(Bytes file);
std::optional<ResourceMetadata> resource_metadata(std::span<const Resource> resources);

}  // namespace tovira_psd
