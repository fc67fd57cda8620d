// Full development of a camera raw file for the engines: the per-photo raw pipeline, then the
// Sandrel CPU render with default settings, the as-shot white and the raw sharpening and noise
// defaults. The result is packed sRGB RGBA8 in the file's stored orientation, with the EXIF
// orientation value that turns it upright, like a decoded JPEG.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rawload/load_raw.h"
#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/request.h"
#include "sandrel/pipeline/source.h"

namespace rawload {

struct RawDevelopOptions {
  enum class Denoise : std::uint32_t { Default = 0, Strength = 1, Off = 2 };
  Denoise denoise = Denoise::Default;
  float strength = 0.0f;  // read with Denoise::Strength
  std::uint64_t max_side = 0;  // 0: none
  bool render_on_gpu = false;
  bool limited = false;  // max_side counts only with this set and max_side not 0
  bool denoise_on_gpu = false;
  // Called once the raw load is done with the file's bytes, before its denoise and develop (see
  // files::LoadOptions::bytes_read): a caller that owns them can free them there instead of
  // holding them beside the develop's and the render's buffers.
  std::function<void()> bytes_read;
};

struct DevelopedRaw {
  std::vector<std::uint8_t> pixels;  // R, G, B, A a pixel, stored orientation
  std::string make;
  std::string model;
  std::optional<std::uint32_t> iso;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t orientation = 1;  // EXIF value that turns pixels upright
  std::optional<std::string> note;
  std::optional<CfaDenoiseReport> denoise;
  files::Duration reserved_time{0};
  files::Duration open{0}, prepare{0}, denoise_time{0}, develop{0}, colour{0};
  files::Duration render{0};
  files::Duration orient{0};
  files::Duration total{0};
  bool reserved_flag = false;
};

// The note of a caller that asked for the render on the graphics card.
inline constexpr const char* kGpuRenderNote = "compilado sem a opção `gpu`";

// Blocks until done; failures are the pipeline's sentences.
std::expected<DevelopedRaw, std::string> develop_raw_photo(std::span<const std::uint8_t> bytes,
                                                           const RawDevelopOptions& options);

// What the render is told about a loaded raw.
sandrel_pipeline::SourceMeta source_record(const files::LoadedRaw& raw);

// The settings a raw is rendered with.
sandrel_develop::DevelopSettings raw_settings(const files::LoadedRaw& raw);

// The request: the box max_side x max_side when one counts, else the image's own size.
sandrel_pipeline::RenderRequest raw_request(const files::LoadedRaw& raw,
                                            std::optional<std::uint64_t> max_side);

}  // namespace rawload
