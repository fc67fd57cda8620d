// The photo side of the batch shared with the previews and analyses: the engine switches and the
// other process-wide values worked out once (the sRGB decoding table, the house-look recipes),
// the memory probe, which files of a folder count as raw or JPEG, and the one place that turns a
// photo's bytes into packed RGBA8 pixels (JPEG decoder, or the raw loader's camera preview or
// full development). Switches are environment variables read once per process, on first use,
// trimmed and compared exactly; a later change of the environment has no effect.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "engine/image.h"
#include "engine/jpeg/jpeg.h"
#include "engine/recipe.h"

namespace platform_onnx {
struct Env;
}  // namespace platform_onnx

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
bool raw_enabled();         // DRAVIK_RAW: raw files listed and decoded
bool raw_nr_enabled();      // DRAVIK_RAW_NR: noise reduction of full-quality raw developments
bool raw_nr_gpu_enabled();  // DRAVIK_RAW_NR_PLACA: that noise reduction may use the GPU
bool v2_detail();           // DRAVIK_V2_DETAIL: the second detail handling
// DRAVIK_PRESET_SHARPEN: its number when it reads as one from 0 to 3.
std::optional<float> preset_sharpen();
// The client-preset renderer's final sharpening strength: 3 x the switch, else 0.3; 0 skips.
float preset_sharpen_strength();
bool preset_gpu();               // DRAVIK_PRESET_GPU
bool preset_faithful_allowed();  // DRAVIK_PRESET_NORVEL and DRAVIK_PRESET_V3
bool wb_lr();                    // DRAVIK_WB_LR
bool luz_lr();                   // DRAVIK_LUZ_LR
bool vig_lr();                   // DRAVIK_VIG_LR
bool clar_lr();                  // DRAVIK_CLAR_LR
bool luz_local();                // DRAVIK_LUZ_LOCAL
bool partes();                   // DRAVIK_PARTES
bool partes_limite();            // DRAVIK_PARTES_LIMITE ("pessoas")
bool recorte();                  // DRAVIK_RECORTE

// The rules behind the switches, for their value as read.
bool switch_on_unless_zero(const std::optional<std::string>& value);
bool switch_exactly_one(const std::optional<std::string>& value);
bool switch_exactly(const std::optional<std::string>& value, std::string_view word);
std::optional<float> sharpen_value(const std::optional<std::string>& value);
bool faithful_allowed(const std::optional<std::string>& norvel,
                      const std::optional<std::string>& v3);

// 8-bit sRGB to linear light, entry i for the value i / 255; built once.
using recipe::srgb_decode_table;

struct MemoryInfo {
  std::uint64_t total = 0;      // bytes of physical memory
  std::uint64_t available = 0;  // bytes the batch may count on
};

// DRAVIK_RAM_MB mebibytes for both when that is a positive number (an optional "+", white space
// around it), else the physical memory and the kernel's MemAvailable; none when unknown.
std::optional<MemoryInfo> memory_info();

// The process-wide ONNX Runtime environment named "dravik-cull", created once, on first use, with
// the runtime's default settings. When that failed (the library missing or unusable, or the
// runtime refusing), the failure text is kept: every caller gets the same text and the creation
// is never tried again.
std::expected<const platform_onnx::Env*, std::string> onnx_env();

// The built-in house-look XMP text.
std::string_view house_look_xmp();
// Built once, on first use.
const HouseLook& house_look();

// The most bytes a photo file may hold. A JPEG holds no more than the pixels the decoder
// accepts, 16,384 x 16,384 of 3 bytes (768 MiB), so 1 GiB; a raw holds no more than the largest
// image the raw decoders accept, 2^30 samples of 32-bit floats, so 4 GiB.
inline constexpr std::uint64_t kMaxJpegFileBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxRawFileBytes = std::uint64_t{4} << 30;

// A photo file's bytes, mapped: memory is spent only on the parts its reader touches. When the
// file shrank or was rewritten, or its medium failed while it was read (`lost`), what was made
// of it is discarded with kFileLost; a file replaced under its name or removed meanwhile still
// holds the bytes mapped, whole.
using PhotoFile = base::file::Mapped;

// The whole content of a photo file: the one reading of a photo for the batch, the previews,
// the thumbnails, the analyses and light matching. Only a regular file is taken (a FIFO or a
// device is refused without blocking), and none above its ceiling: kMaxJpegFileBytes for a
// JPEG by name or content, kMaxRawFileBytes for any other. Nothing is read here: the file's
// pages are read when its decoder touches them, so a file of zeros of gigabytes that is no
// photo costs the pages its first bytes and directories lie in. The failure text is the
// system's error as a Portuguese phrase, or a Portuguese sentence for a refusal of this routine's
// own (too large, not a regular file, out of memory). `log_words`, when given, receives the text
// for the log of a failure the system gave: the phrase with the system's own words.
std::expected<PhotoFile, std::string> read_photo_file(const std::filesystem::path& path,
                                                      std::string* log_words = nullptr);

// The failure of a photo whose file changed or could no longer be read while it was in use.
inline constexpr const char* kFileLost = "o arquivo mudou ou ficou ilegível enquanto era lido";

// The failure of a photo whose decoding ran out of memory.
inline constexpr const char* kNoMemoryToDecode = jpeg::kNoMemoryToDecode;

bool is_raw_path(const std::filesystem::path& path);
bool is_jpeg_path(const std::filesystem::path& path);
bool is_jpeg(Bytes data);

std::expected<Rgba8Image, std::string> decode_jpeg(Bytes data);

// A JPEG wider or taller than the decoder reads.
inline constexpr const char* kJpegTooLarge = jpeg::kJpegTooLarge;
// The raw loader's sentences without the raw library's words behind them.
inline constexpr const char* kDamagedRaw =
    "arquivo RAW danificado ou incompleto (cópia interrompida?)";
inline constexpr const char* kRawUnsupported = "RAW não suportado";

// What the photographer reads for a failure of decode_photo or decode_preview of a JPEG file
// (`jpeg_file`) or of another one. The imaging libraries' own words are English and mean nothing
// to them: wherever they are the whole text, they give way to the sentence for their kind of
// failure (a JPEG too large, memory short, a damaged file, a raw not recognised or not
// supported), and belong in the log beside the photo's name. Texts in Portuguese come back
// unchanged.
std::string decode_failure_reason(bool jpeg_file, std::string_view failure);
std::optional<Rgba8Image> decode_raw_rgba(Bytes data, std::uint32_t long_side);
// `bytes_read`, when given, is called once a raw's bytes are no longer read (before its develop),
// so that their owner may free them.
std::expected<DecodedPhoto, std::string> develop_raw(Bytes data, std::uint32_t long_side,
                                                     bool full_quality,
                                                     std::function<void()> bytes_read = {});
// The failures of a file that is no photo at all, before any raw reading is tried.
inline constexpr const char* kEmptyFile = "o arquivo está vazio (0 bytes)";
inline constexpr const char* kNotAPhoto =
    "o arquivo não é uma foto JPEG nem um arquivo RAW que o Dravik reconheça";

// kEmptyFile for no bytes, kNotAPhoto for bytes that are neither a JPEG nor a known raw, else none.
std::optional<std::string> not_a_photo(Bytes data);

std::expected<Rgba8Image, std::string> decode_preview(Bytes data, std::uint32_t long_side);
std::expected<DecodedPhoto, std::string> decode_photo(Bytes data, std::uint32_t long_side,
                                                      std::function<void()> bytes_read = {});

}  // namespace pipeline
}  // namespace engine
