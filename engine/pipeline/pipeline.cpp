/*
 * Routes a photo by its content, not its name: bytes that open like a JPEG go to the JPEG decoder,
 * while others must be recognised as a raw and pass the raw switch before develop_raw takes them.
 * Failures travel back as text in std::expected, and decode_failure_reason picks the user's
 * sentence by matching prefixes of that text, so both sides must keep the same wording. Each
 * switch pairs a pure rule, which takes the value as read, with a function-local static that holds
 * the reading.
 */
#include "engine/pipeline/pipeline.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "base/env.h"
#include "platform/onnx/onnx.h"
#include "platform/os/system.h"
#include "engine/jpeg/jpeg.h"
#include "engine/process.h"
#include "engine/raw_loader.h"
#include "engine/text_util.h"
#include "engine/xmp/xmp.h"

namespace engine::pipeline {
namespace {

constexpr const char* kRawOff = "a leitura de RAW está desligada neste computador";

// Gives the extension without its dot: "foto.ARW" yields "arw". A name whose only dot comes first,
// such as ".jpg", has none and so counts as neither raw nor JPEG.
std::string lower_extension(const std::filesystem::path& path) {
  const std::string name = text::utf8_lossy(path.filename().string());
  if (name.empty() || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    // Shifting only A to Z leaves the bytes of multi-byte UTF-8 characters intact and does not
    // depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return ext;
}

}  // namespace

// Unset means on, and so does any text other than "0": "00" and "false" both leave the switch on.
bool switch_on_unless_zero(const std::optional<std::string>& value) {
  return !value || text::trim(*value) != "0";
}

// Unset means off here, and so do "01" and "true".
bool switch_exactly_one(const std::optional<std::string>& value) {
  return value && text::trim(*value) == "1";
}

bool raw_enabled() {
  static const base::env::Cached sw("DRAVIK_RAW");
  return switch_on_unless_zero(sw.get());
}
bool raw_nr_enabled() {
  static const base::env::Cached sw("DRAVIK_RAW_NR");
  return switch_on_unless_zero(sw.get());
}
bool raw_nr_gpu_enabled() {
  static const base::env::Cached sw("DRAVIK_RAW_NR_PLACA");
  return switch_on_unless_zero(sw.get());
}
bool v2_detail() {
  static const base::env::Cached sw("DRAVIK_V2_DETAIL");
  return switch_exactly_one(sw.get());
}

bool switch_exactly(const std::optional<std::string>& value, std::string_view word) {
  return value && text::trim(*value) == word;
}

std::optional<float> sharpen_value(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view s = text::trim(*value);
  // std::from_chars accepts no leading plus, so one is dropped first.
  if (s.starts_with('+')) s.remove_prefix(1);
  float v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "1.5x" stops at the x and gives none, not 1.5.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // The negated range also refuses NaN, which from_chars can parse and which fails both
  // comparisons.
  if (!(v >= 0.0f && v <= 3.0f)) return std::nullopt;
  return v == 0.0f ? 0.0f : v;  // "-0" is 0
}

// A "0" in norvel forbids whatever v3 holds; otherwise only a v3 of "1" does.
bool faithful_allowed(const std::optional<std::string>& norvel,
                      const std::optional<std::string>& v3) {
  if (norvel && text::trim(*norvel) == "0") return false;
  if (!v3) return true;
  return text::trim(*v3) != "1";
}

std::optional<float> preset_sharpen() {
  static const std::optional<float> v = [] {
    const base::env::Cached sw("DRAVIK_PRESET_SHARPEN");
    return sharpen_value(sw.get());
  }();
  return v;
}

// Tests whether a value is present, not whether it is non-zero: "0.5" gives 1.5 and "0" gives 0,
// while an unset or unreadable switch gives 0.3.
float preset_sharpen_strength() {
  const auto v = preset_sharpen();
  return v ? 3.0f * *v : 0.3f;
}

bool preset_faithful_allowed() {
  static const bool on = [] {
    const base::env::Cached norvel("DRAVIK_PRESET_NORVEL");
    const base::env::Cached v3("DRAVIK_PRESET_V3");
    return faithful_allowed(norvel.get(), v3.get());
  }();
  return on;
}

// Each expansion defines a function with its own static, so the switches share no cached value.
#define DRAVIK_ON_UNLESS_ZERO(fn, name)        \
  bool fn() {                                  \
    static const base::env::Cached sw(name);   \
    return switch_on_unless_zero(sw.get());    \
  }
DRAVIK_ON_UNLESS_ZERO(preset_gpu, "DRAVIK_PRESET_GPU")
DRAVIK_ON_UNLESS_ZERO(wb_lr, "DRAVIK_WB_LR")
DRAVIK_ON_UNLESS_ZERO(luz_lr, "DRAVIK_LUZ_LR")
DRAVIK_ON_UNLESS_ZERO(vig_lr, "DRAVIK_VIG_LR")
DRAVIK_ON_UNLESS_ZERO(clar_lr, "DRAVIK_CLAR_LR")
DRAVIK_ON_UNLESS_ZERO(luz_local, "DRAVIK_LUZ_LOCAL")
DRAVIK_ON_UNLESS_ZERO(partes, "DRAVIK_PARTES")
DRAVIK_ON_UNLESS_ZERO(recorte, "DRAVIK_RECORTE")
#undef DRAVIK_ON_UNLESS_ZERO

bool partes_limite() {
  static const base::env::Cached sw("DRAVIK_PARTES_LIMITE");
  return switch_exactly(sw.get(), "pessoas");
}

std::optional<MemoryInfo> memory_info() {
  if (const auto mb = base::env::get("DRAVIK_RAM_MB")) {
    const auto v = base::env::whole_number(text::trim(*mb));
    // Keeping the number below 2^44 lets the shift by 20 fit in 64 bits: 4096 becomes
    // 4,294,967,296 bytes. Zero, larger or unreadable values fall through to the system's answer.
    if (v && *v > 0 && *v < (1ULL << 44)) return MemoryInfo{*v << 20, *v << 20};
  }
  const auto mem = platform_os::memory();
  if (!mem || mem->total_bytes == 0) return std::nullopt;
  return MemoryInfo{mem->total_bytes, mem->available_bytes};
}

std::expected<const platform_onnx::Env*, std::string> onnx_env() {
  // Callers receive a pointer into this static, so they must not free it.
  static const std::expected<platform_onnx::Env, std::string> env =
      platform_onnx::create_env("dravik-cull");
  if (!env) return std::unexpected(env.error());
  return &*env;
}

const HouseLook& house_look() {
  static const HouseLook look = [] {
    Recipe r = xmp::parse_recipe(house_look_xmp());
    // Assigned after parsing, these values win over the XMP's own; fields not named here keep what
    // the XMP gave.
    r.exposure = 0.33f;
    r.contrast = 6;
    r.highlights = -1;
    r.whites = 45;
    r.blacks = -13;
    r.vibrance = 19;
    r.saturation = 3;
    r.shadows = 85;
    // Two separate clones, so that changing the shadows of one leaves the other at 85.
    HouseLook pair{r.clone(), r.clone()};
    pair.half_shadows.shadows = 42.5f;
    return pair;
  }();
  return look;
}

bool is_raw_path(const std::filesystem::path& path) {
  const std::string ext = lower_extension(path);
  return ext == "arw" || ext == "cr3" || ext == "nef" || ext == "raf" || ext == "dng";
}

bool is_jpeg_path(const std::filesystem::path& path) {
  const std::string ext = lower_extension(path);
  return ext == "jpg" || ext == "jpeg";
}

bool is_jpeg(Bytes data) { return data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8; }

std::expected<Rgba8Image, std::string> decode_jpeg(Bytes data) {
  auto decoded = jpeg::decode_with_options(data, jpeg::DecodeOptions{});
  if (!decoded) return std::unexpected(std::move(decoded).error());
  // Without the header there is no width or height to describe the pixels with.
  if (!decoded->header) return std::unexpected(std::string("sem info"));
  Rgba8Image out;
  out.width = decoded->header->width;
  out.height = decoded->header->height;
  out.pixels = std::move(decoded->pixels);
  return out;
}

namespace {

// The decoder puts the sentence for its kind of failure before the library's words.
std::string jpeg_failure_reason(std::string_view failure) {
  return std::string(jpeg::failure_sentence(failure).value_or(failure));
}

// The raw loader passes the raw library's English on whole for a CR3 file that does not open and
// for a development that fails; its other texts are sentences of its own, with the library's
// detail behind them for the log.
std::string raw_failure_reason(std::string_view failure) {
  // The loader's own sentences are tested before the library's English; a match drops the detail
  // behind the sentence.
  if (failure.starts_with(std::string_view(kDamagedRaw))) return kDamagedRaw;
  if (failure.starts_with(std::string(kRawUnsupported) + " (")) return kRawUnsupported;
  std::string_view words = failure;
  // With the prefix removed, the same tests serve CR3 and other raws: "CR3 corrupt raw data: x"
  // counts as damaged. CR3 text that matches neither of the next two tests ends as unsupported.
  const bool cr3 = words.starts_with("CR3 ");
  if (cr3) words.remove_prefix(4);
  if (words.starts_with("corrupt raw data: ")) return kDamagedRaw;
  if (words == "not a recognised raw file") return raw_loader::kNotRaw;
  if (cr3 || words.starts_with("unsupported raw variant: ") || words.starts_with("limit exceeded: ")) {
    return kRawUnsupported;
  }
  // Returns the original text, not the shortened view.
  return std::string(failure);
}

}  // namespace

std::string decode_failure_reason(bool jpeg_file, std::string_view failure) {
  return jpeg_file ? jpeg_failure_reason(failure) : raw_failure_reason(failure);
}

// Takes only the preview the camera stored and develops nothing; none tells the caller that no
// usable preview was found.
std::optional<Rgba8Image> decode_raw_rgba(Bytes data, std::uint32_t long_side) {
  if (is_jpeg(data) || !raw_enabled()) return std::nullopt;
  auto preview = raw_loader::load_camera_preview(data, long_side);
  if (!preview) return std::nullopt;
  const std::uint64_t w = preview->width, h = preview->height;
  // The longer side must reach the requested size, but never more than 1000 is demanded: for a
  // request of 2048, a preview of 1200 passes and one of 800 does not. The buffer must hold
  // exactly four bytes a pixel.
  const bool ok = w > 0 && h > 0 && std::max(w, h) >= std::min<std::uint64_t>(long_side, 1000) &&
                  preview->pixels.size() == w * h * 4;
  if (!ok) return std::nullopt;
  return preview;
}

std::expected<DecodedPhoto, std::string> develop_raw(Bytes data, std::uint32_t long_side,
                                                     bool full_quality,
                                                     std::function<void()> bytes_read) {
  raw_loader::RawDevelopRequest req;
  // Mode 0 needs both full quality and the noise switch; previews therefore get mode 2 whatever
  // the switch says.
  req.noise_mode = full_quality && raw_nr_enabled() ? 0 : 2;
  req.strength = 0;
  // A side of 0 or above 3500 leaves the request's default in place.
  if (long_side >= 1 && long_side <= 3500) req.long_side = long_side;
  req.gpu_develop = false;
  // The GPU takes part in noise reduction only while the process is at safe level 0, even with the
  // switch on.
  req.gpu_noise = raw_nr_gpu_enabled() && process::safe_level() == 0;
  req.bytes_read = std::move(bytes_read);
  auto dev = raw_loader::develop_raw_photo(data, req);
  if (!dev) return std::unexpected(std::move(dev).error());
  const std::uint64_t w = dev->width, h = dev->height;
  // Checked before the pixels are moved out, so later stages can index the buffer by width and
  // height.
  if (w == 0 || h == 0 || dev->pixels.size() != w * h * 4) {
    return std::unexpected(std::string("o RAW veio com tamanho inesperado"));
  }
  DecodedPhoto out;
  out.image.pixels = std::move(dev->pixels);
  out.image.width = dev->width;
  out.image.height = dev->height;
  RawTags tags;
  tags.make = std::move(dev->make);
  tags.model = std::move(dev->model);
  tags.iso = dev->iso;
  // Forces the tag into the range RawTags promises: 0 becomes 1 and 9 becomes 8.
  tags.orientation = std::clamp<std::uint16_t>(dev->orientation, 1, 8);
  out.raw = std::move(tags);
  return out;
}

std::optional<std::string> not_a_photo(Bytes data) {
  if (data.empty()) return std::string(kEmptyFile);
  if (!is_jpeg(data) && !raw_loader::recognised_raw(data)) return std::string(kNotAPhoto);
  return std::nullopt;
}

std::expected<Rgba8Image, std::string> decode_preview(Bytes data, std::uint32_t long_side) {
  if (is_jpeg(data)) return decode_jpeg(data);
  // Comes before the raw switch, so an empty or foreign file gets its own message even when raw
  // reading is off.
  if (auto none = not_a_photo(data)) return std::unexpected(std::move(*none));
  if (!raw_enabled()) return std::unexpected(std::string(kRawOff));
  // No bytes_read callback is passed, and full_quality is false to skip the costlier noise mode.
  auto dev = develop_raw(data, long_side, false);
  if (!dev) return std::unexpected(std::move(dev).error());
  return std::move(dev->image);
}

std::expected<DecodedPhoto, std::string> decode_photo(Bytes data, std::uint32_t long_side,
                                                      std::function<void()> bytes_read) {
  // JPEGs ignore long_side and come back at the decoder's size, without raw tags. bytes_read is
  // not called on this path, so a caller cannot count on it to free the bytes.
  if (is_jpeg(data)) {
    auto img = decode_jpeg(data);
    if (!img) return std::unexpected(std::move(img).error());
    return DecodedPhoto{std::move(*img), std::nullopt};
  }
  if (auto none = not_a_photo(data)) return std::unexpected(std::move(*none));
  if (!raw_enabled()) return std::unexpected(std::string(kRawOff));
  return develop_raw(data, long_side, true, std::move(bytes_read));
}

}  // namespace engine::pipeline
