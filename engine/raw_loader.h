// The raw loader as the engines call it: full development of a raw file to RGBA8 (the Sandrel raw
// pipeline and CPU render), its embedded camera preview, and the size probe, all the raw loader's
// own. Development refuses with a sentence the user can read; the preview and the probe answer
// absent when they cannot serve.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "engine/image.h"

namespace engine::raw_loader {

struct RawDevelopRequest {
  std::uint32_t noise_mode = 2;  // 0 default strength 0.9, 1 given strength, 2 none
  float strength = 0;
  std::optional<std::uint64_t> long_side;
  bool gpu_develop = false;
  bool gpu_noise = false;
  // Called once the file's bytes are no longer read, before the develop (see
  // rawload::RawDevelopOptions::bytes_read).
  std::function<void()> bytes_read;
};

struct DevelopedRaw {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string make;
  std::string model;
  std::optional<std::uint32_t> iso;
  std::uint16_t orientation = 1;
  std::optional<std::string> note;
};

struct RawDims {
  bool binnable = false;
  std::uint64_t bin_factor = 1;
  std::uint64_t raw_width = 0;
  std::uint64_t raw_height = 0;
  std::uint64_t output_width = 0;
  std::uint64_t output_height = 0;
};

// The refusal of a file that is no camera raw file known here.
inline constexpr const char* kNotRaw = "não é um arquivo RAW reconhecido";

// Whether the bytes are a camera raw file of a format the raw library knows.
bool recognised_raw(std::span<const std::uint8_t> file);

std::expected<DevelopedRaw, std::string> develop_raw_photo(std::span<const std::uint8_t> file,
                                                           const RawDevelopRequest& request);
std::optional<Rgba8Image> load_camera_preview(std::span<const std::uint8_t> file,
                                              std::uint32_t long_side);
std::optional<RawDims> read_raw_geometry(std::span<const std::uint8_t> file);

}  // namespace engine::raw_loader
