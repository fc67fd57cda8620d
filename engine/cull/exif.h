// The header record of the culling preparation: what can be known of a photo from the first
// 192 KiB of its file without decoding it -- capture time, orientation, a camera key that tells
// bodies apart, focal length, whether the time carries sub-seconds, and where the embedded EXIF
// thumbnail and the multi-picture preview lie in the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace engine::cull::exif {

inline constexpr std::size_t kHeadBytes = 196'608;

struct FilePart {
  std::uint64_t offset = 0;  // from the start of the file
  std::uint32_t length = 0;
};

struct PhotoHead {
  std::optional<std::int64_t> capture_ms;
  std::optional<FilePart> thumbnail;  // the EXIF IFD1 JPEG
  std::optional<FilePart> preview;    // the largest multi-picture image
  std::string camera_key;             // body serial, else "modelo:" and the model; empty unknown
  std::optional<float> focal_length;  // millimetres as stored
  std::uint16_t orientation = 1;
  bool sub_second = false;
};

// Reads up to kHeadBytes of the file and parses them; the system's error when it cannot be read.
base::Result<PhotoHead> read_head(const std::filesystem::path& path);

PhotoHead parse_head(std::span<const std::uint8_t> bytes);

}  // namespace engine::cull::exif
