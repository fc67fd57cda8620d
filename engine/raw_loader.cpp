/*
 * Translates between the engines' raw types and those of the raw libraries, so that callers need
 * only the engine's own header. Every function makes one library call and repackages its answer,
 * and no state is kept between calls. A failed development passes the library's error text on,
 * while the preview and the size probe turn failure into an absent value.
 */
#include "engine/raw_loader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "rawload/develop_raw.h"
#include "rawload/preview.h"
#include "tovira/raw/detect.h"

namespace engine::raw_loader {

bool recognised_raw(std::span<const std::uint8_t> file) {
  return tovira_raw::detect_raw_format(file).has_value();
}

std::expected<DevelopedRaw, std::string> develop_raw_photo(std::span<const std::uint8_t> file,
                                                           const RawDevelopRequest& request) {
  rawload::RawDevelopOptions options;
  using D = rawload::RawDevelopOptions::Denoise;
  // Any mode other than 0 or 1 switches noise reduction off, so 7 acts like 2.
  options.denoise = request.noise_mode == 0 ? D::Default : request.noise_mode == 1 ? D::Strength : D::Off;
  options.strength = request.strength;
  // An absent limit and a limit of 0 both give 0 here; the flag on the next line tells them apart.
  options.max_side = request.long_side.value_or(0);
  options.limited = request.long_side.has_value();
  options.render_on_gpu = request.gpu_develop;
  options.denoise_on_gpu = request.gpu_noise;
  options.bytes_read = request.bytes_read;
  auto developed = rawload::develop_raw_photo(file, options);
  if (!developed) return std::unexpected(std::move(developed).error());
  DevelopedRaw out;
  out.pixels = std::move(developed->pixels);
  out.width = developed->width;
  out.height = developed->height;
  out.make = std::move(developed->make);
  out.model = std::move(developed->model);
  out.iso = developed->iso;
  out.orientation = developed->orientation;
  out.note = std::move(developed->note);
  return out;
}

std::optional<Rgba8Image> load_camera_preview(std::span<const std::uint8_t> file,
                                              std::uint32_t long_side) {
  auto preview = rawload::load_camera_preview(file, long_side);
  if (!preview) return std::nullopt;
  return Rgba8Image{std::move(preview->pixels), preview->width, preview->height};
}

std::optional<RawDims> read_raw_geometry(std::span<const std::uint8_t> file) {
  const auto dims = rawload::read_raw_geometry(file);
  if (!dims) return std::nullopt;
  // The library's factor is passed on only when the file can be binned; otherwise it is 1, meaning
  // no reduction.
  return RawDims{dims->binnable, dims->binnable ? dims->bin_factor : 1, dims->raw_width,
                 dims->raw_height, dims->width, dims->height};
}

}  // namespace engine::raw_loader
