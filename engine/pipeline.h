// The photo side of the batch shared with the previews and analyses: the engine switches, the
// memory probe, the house-look recipes, which files of a folder count as raw or JPEG, and the one
// place that turns a photo's bytes into packed RGBA8 pixels (JPEG decoder, or the raw loader's
// camera preview or full development).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/image.h"
#include "engine/recipe.h"

namespace engine {

struct RawTags {
  std::string make;
  std::string model;
  std::optional<std::uint32_t> iso;
  std::uint16_t orientation = 1;  // 1..8
};

struct DecodedPhoto {
  Rgba8Image image;
  std::optional<RawTags> raw;
};

// The house look read from its built-in XMP, with its tone fixed: shadows 85 and 42.5.
struct HouseLook {
  Recipe full_shadows;
  Recipe half_shadows;
};

namespace pipeline {

using Bytes = std::span<const std::uint8_t>;

// Engine switches, read once per process.
bool raw_enabled();         // DRAVIK_RAW
bool raw_nr_enabled();      // DRAVIK_RAW_NR
bool raw_nr_gpu_enabled();  // DRAVIK_RAW_NR_PLACA
bool v2_detail();           // DRAVIK_V2_DETAIL

// The rules behind the switches, for their value as read.
bool switch_on_unless_zero(const std::optional<std::string>& value);
bool switch_exactly_one(const std::optional<std::string>& value);

// (total bytes, available bytes), or none when unknown.
std::optional<std::pair<std::uint64_t, std::uint64_t>> memory_info();

// The built-in house-look XMP text.
std::string_view house_look_xmp();
// Built once, on first use.
const HouseLook& house_look();

bool is_raw_path(const std::filesystem::path& path);
bool is_jpeg_path(const std::filesystem::path& path);
bool is_jpeg(Bytes data);

std::expected<Rgba8Image, std::string> decode_jpeg(Bytes data);
std::optional<Rgba8Image> decode_raw_rgba(Bytes data, std::uint32_t long_side);
std::expected<DecodedPhoto, std::string> develop_raw(Bytes data, std::uint32_t long_side,
                                                     bool full_quality);
std::expected<Rgba8Image, std::string> decode_preview(Bytes data, std::uint32_t long_side);
std::expected<DecodedPhoto, std::string> decode_photo(Bytes data, std::uint32_t long_side);

}  // namespace pipeline
}  // namespace engine
