#include "rawload/develop_raw.h"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/large_blocks.h"
#include "base/parallel.h"
#include "rawload/gpu_denoise.h"
#include "rawload/raster.h"
#include "sandrel/pipeline/render.h"

namespace rawload {
namespace {

using Clock = std::chrono::steady_clock;

files::Duration since(Clock::time_point start) {
  const auto d = std::chrono::duration_cast<files::Duration>(Clock::now() - start);
  return d.count() < 0 ? files::Duration{0} : d;
}

// Runs the work as one task of the shared pool and waits for it; a pool worker that calls this
// takes part in the work while it waits. A failure inside travels back to the caller.
void in_pool(const std::function<void()>& work) {
  base::parallel::Scope scope;
  scope.spawn(work);
  scope.wait();
}

}  // namespace

sandrel_pipeline::SourceMeta source_record(const files::LoadedRaw& raw) {
  sandrel_pipeline::SourceMeta s;
  s.full_res_long = raw.full_res_long;
  if (raw.lens_warp) s.lens = raw.lens_warp->lens;
  s.shot_temp = raw.temperature;
  s.shot_tint = raw.tint;
  s.camera_look = raw.from_raw_loader;
  s.fixed_white = raw.white_unknown;
  s.shot_known = raw.white_from_model;
  if (raw.from_raw_loader && raw.dng_profile) s.camera_colour = sandrel_pipeline::wb::source_colour(*raw.dng_profile);
  s.camera_tone = raw.camera_tone;
  s.clip_white = raw.clip_white;
  if (raw.from_raw_loader) {
    s.gain_map = raw.gain_table;
    s.camera_local_tone = raw.gain_table != nullptr;
  }
  s.seg_planes = raw.mattes;
  return s;
}

sandrel_develop::DevelopSettings raw_settings(const files::LoadedRaw& raw) {
  sandrel_develop::DevelopSettings s = sandrel_develop::DevelopSettings::defaults();
  if (raw.white_unknown) {
    s.wb.temp = 6500.0;
    s.wb.tint = 0.0;
  } else {
    s.wb.temp = raw.temperature;
    s.wb.tint = raw.tint;
    s.wb.scale = sandrel_develop::WbModel::Kelvin;
  }
  s.detail.sharpen_amount = 40.0;
  s.detail.nr_color = 25.0;
  s.detail.nr_outliers = true;
  s.optics.lens_profile = raw.lens_warp.has_value();
  return s;
}

sandrel_pipeline::RenderRequest raw_request(const files::LoadedRaw& raw,
                                            std::optional<std::uint64_t> max_side) {
  sandrel_pipeline::RenderRequest r;
  r.width = max_side ? *max_side : raw.image.width;
  r.height = max_side ? *max_side : raw.image.height;
  r.kind = sandrel_pipeline::OutputKind::Rgba8;
  r.keep_size = false;
  r.full_quality = true;
  r.apply_crop = true;
  r.hq_downscale = true;
  // The export reads the picture alone.
  r.histogram = false;
  return r;
}

std::expected<DevelopedRaw, std::string> develop_raw_photo(std::span<const std::uint8_t> bytes,
                                                           const RawDevelopOptions& options) {
  const Clock::time_point t0 = Clock::now();
  // The raw road's image-sized buffers are done with once the picture is upright; what follows
  // (the export's encode) has memory of its own, beside which they would only sit, unless
  // another photo's develop running beside this one takes them.
  base::LargeBlockTask blocks;
  files::LoadOptions load;
  using D = RawDevelopOptions::Denoise;
  load.denoise_strength = options.denoise == D::Strength ? options.strength : 0.9f;
  if (options.denoise == D::Off) {
    load.denoise_mode = files::DenoiseMode::Off;
  } else {
    load.denoise_mode = options.denoise_on_gpu ? files::DenoiseMode::TryGpu : files::DenoiseMode::Cpu;
  }
  if (load.denoise_mode == files::DenoiseMode::TryGpu) load.gpu_filter = sandrel_gpu_filter;
  const bool counts = options.limited && options.max_side != 0;
  const std::optional<std::uint64_t> max_side =
      counts ? std::optional<std::uint64_t>(options.max_side) : std::nullopt;
  load.bin_target = counts ? options.max_side : files::kFullSize;
  load.size_limited = options.limited;
  load.bytes_read = options.bytes_read;

  files::RawLoadTimings report;
  std::expected<files::LoadedRaw, std::string> loaded = std::unexpected(std::string());
  in_pool([&] { loaded = files::load_raw_photo(bytes, load, report); });
  if (!loaded) return std::unexpected(std::move(loaded).error());
  const Clock::time_point t1 = Clock::now();

  const sandrel_develop::DevelopSettings settings = raw_settings(*loaded);
  // The picture goes out as the sensor lies, turned back from upright by the inverse of the
  // orientation, which the render stores it turned by where it can.
  const std::uint8_t k = std::min<std::uint8_t>(loaded->orientation, 7);
  const std::uint8_t inverse = k == 5 ? 7 : k == 7 ? 5 : k;
  sandrel_pipeline::RenderRequest request = raw_request(*loaded, max_side);
  request.turn = inverse;
  DevelopedRaw out;
  if (options.render_on_gpu) out.note = kGpuRenderNote;
  sandrel_pipeline::RenderOutput rendered;
  {
    const sandrel_pipeline::SourceMeta source = source_record(*loaded);
    in_pool([&] { rendered = sandrel_pipeline::render(std::move(loaded->image), source, settings, request); });
  }
  loaded->image = sandrel_raster::Rgb32f{};
  out.render = since(t1);

  const Clock::time_point orient_start = Clock::now();
  Rgba8Image picture;
  picture.pixels = std::move(rendered.picture.data);
  picture.width = static_cast<std::uint32_t>(rendered.picture.width);
  picture.height = static_cast<std::uint32_t>(rendered.picture.height);
  if (rendered.turned != inverse) picture = orient(picture, static_cast<Orientation>(inverse));
  out.orient = since(orient_start);
  blocks.end();

  out.pixels = std::move(picture.pixels);
  out.width = picture.width;
  out.height = picture.height;
  out.orientation = static_cast<std::uint16_t>(k + 1);
  out.make = std::move(loaded->make);
  out.model = std::move(loaded->model);
  out.iso = loaded->iso;
  out.denoise = std::move(report.denoise);
  out.open = report.open;
  out.prepare = report.prepare;
  out.denoise_time = report.denoise_time;
  out.develop = report.develop;
  out.colour = report.colour;
  out.total = since(t0);
  return out;
}

}  // namespace rawload
