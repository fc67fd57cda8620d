/*
 * Develops a photo on the GPU and turns pairs of such renders into a delta image. run_passes is
 * the core: it uploads the photo, prepares a half-float copy, reduces and blurs it, combines the
 * parts and brings the pixels back, waiting for the device after each submission. render_delta
 * calls it twice with one factor and hands both images to delta_bytes. develop_preset builds its
 * recipe first, then takes the engine lock itself, while the other two renders expect the caller
 * to hold it.
 */
#include "engine/gpu/develop.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "engine/pipeline/pipeline.h"
#include "platform/gpu/gpu.h"

namespace engine::gpu {

namespace {

namespace pg = platform_gpu;

// Workgroups per axis at 16 pixels each, rounded up so a partial tile at the edge is still
// covered: 16 gives 1, 17 gives 2.
std::uint32_t groups(std::uint32_t n) { return (n + 15) / 16; }

// round(max side x 4 / divisor), halves up, within 1..16.
std::uint32_t factor_for(std::uint32_t width, std::uint32_t height, std::uint64_t divisor) {
  const std::uint64_t side = std::max(width, height);
  // Both sides are doubled so half a divisor can be added in whole numbers. Side 6000 with divisor
  // 3504 gives (48000 + 3504) / 7008 = 7.
  const std::uint64_t f = (side * 4 * 2 + divisor) / (2 * divisor);
  // A small photo would round to 0, which is no usable reduction, so the floor is 1.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(f, 1, 16));
}

// The layout comes from the kernel's own pipeline, so the entries have to match the bindings that
// kernel declares. That is why the reduction and blur groups carry no parameter block at 0.
pg::BindGroup bind(const GpuEngine& engine, Kernel kernel,
                   std::vector<pg::BindGroupEntry> entries) {
  const pg::ComputePipeline& p = engine.pipelines[kernel];
  return engine.device.create_bind_group(
      {std::string(kEntryPoints[kernel]), p.get_bind_group_layout(0), std::move(entries)});
}

// w and h are the size of the texture written, not of the one read: kDown reads the full-size
// image but is dispatched over the reduced size.
void pass(pg::CommandEncoder& enc, const GpuEngine& engine, Kernel kernel,
          const pg::BindGroup& group, std::uint32_t w, std::uint32_t h) {
  pg::ComputePassEncoder p = enc.begin_compute_pass(kEntryPoints[kernel]);
  p.set_pipeline(engine.pipelines[kernel]);
  p.set_bind_group(0, group);
  p.dispatch_workgroups(groups(w), groups(h));
  p.end();
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> run_passes(
    const GpuEngine& engine, std::span<const std::uint8_t> rgba, std::uint32_t width,
    std::uint32_t height, const Params& params, BlurSet blur_set, std::uint32_t factor) {
  // Checked before anything is made, so an empty or oversized image leaves no textures or error
  // scopes behind. The value is the padded row pitch.
  const auto pitch = check_size(engine, width, height);
  if (!pitch) return std::unexpected(pitch.error());
  // Opened ahead of the textures and buffers so that their creation errors are caught too; an
  // early return pops the scopes in the destructor.
  ErrorScopes scopes = open_error_scopes(engine);

  factor = std::max<std::uint32_t>(factor, 1);
  // Rounded up so the last partial block keeps a pixel: width 4001 at factor 4 gives 1001.
  const std::uint32_t dw = (width + factor - 1) / factor;
  const std::uint32_t dh = (height + factor - 1) / factor;
  const pg::Device& dev = engine.device;
  pg::Queue queue = engine.queue;  // a shared handle; submitting does not change the engine
  using TU = pg::TextureUsage;
  constexpr auto kRgba8 = pg::TextureFormat::Rgba8Unorm;
  constexpr auto kHalf = pg::TextureFormat::Rgba16Float;
  constexpr TU kWork = TU::TextureBinding | TU::StorageBinding;

  const pg::Texture photo =
      texture_2d(dev, "dravik-photo", width, height, kRgba8, TU::CopyDst | TU::TextureBinding);
  const pg::Texture linear = texture_2d(dev, "dravik-linear", width, height, kHalf, kWork);
  const pg::Texture reduced = texture_2d(dev, "dravik-reduced", dw, dh, kHalf, kWork);
  const pg::Texture scratch = texture_2d(dev, "dravik-scratch", dw, dh, kHalf, kWork);
  const pg::Texture medium = texture_2d(dev, "dravik-blur-m", dw, dh, kHalf, kWork);
  const pg::Texture large = texture_2d(dev, "dravik-blur-l", dw, dh, kHalf, kWork);
  const pg::Texture output =
      texture_2d(dev, "dravik-out", width, height, kRgba8, TU::CopySrc | TU::StorageBinding);
  const pg::Buffer uniform = dev.create_buffer_init(
      {"dravik-params", bytes(params), pg::BufferUsage::Uniform | pg::BufferUsage::CopyDst});
  // The rows land, tight, in memory that becomes the output where the device can import it.
  std::optional<HostLanding> landing = land_on_host(engine, std::uint64_t{width} * 4 * height);
  // Imported memory takes tight rows, the mapped buffer padded ones: width 1001 means 4004 bytes
  // against 4096. The copy and the unpacking below must use the same value.
  const std::uint32_t read_pitch = landing ? width * 4 : *pitch;
  pg::Buffer read =
      landing ? landing->buffer
              : dev.create_buffer({"dravik-read", std::uint64_t{*pitch} * height,
                                   pg::BufferUsage::MapRead | pg::BufferUsage::CopyDst, false});

  // Lent until the first submission, which this call waits for.
  LentUntilIdle lent{engine};
  // The caller's pixels are read in place, so they must outlive the upload. On an early return
  // lent is destroyed before the textures and buffers declared above it, and waits for the device
  // while they still exist.
  queue.write_texture_lent({photo, 0, {}}, std::as_bytes(rgba), {0, width * 4, height},
                           {width, height, 1});

  const pg::TextureView photo_v = photo.create_view();
  const pg::TextureView linear_v = linear.create_view();
  const pg::TextureView reduced_v = reduced.create_view();
  const pg::TextureView scratch_v = scratch.create_view();
  const pg::TextureView medium_v = medium.create_view();
  const pg::TextureView large_v = large.create_view();
  const pg::TextureView output_v = output.create_view();
  const pg::BufferBinding params_b{uniform, 0, pg::kWholeSize};

  // Groups are built from the chosen kernels' layouts, so the passes below must use these same
  // four variables.
  const bool quarter = blur_set == BlurSet::Quarter;
  const Kernel blur_h_m = quarter ? kBlurHMD : kBlurHM;
  const Kernel blur_v_m = quarter ? kBlurVMD : kBlurVM;
  const Kernel blur_h_l = quarter ? kBlurHLD : kBlurHL;
  const Kernel blur_v_l = quarter ? kBlurVLD : kBlurVL;

  const pg::BindGroup prep_g = bind(engine, kPrep, {{0, params_b}, {1, photo_v}, {2, linear_v}});
  const pg::BindGroup down_g = bind(engine, kDown, {{1, linear_v}, {2, reduced_v}});
  const pg::BindGroup blur1_g = bind(engine, blur_h_m, {{1, reduced_v}, {2, scratch_v}});
  const pg::BindGroup blur2_g = bind(engine, blur_v_m, {{1, scratch_v}, {2, medium_v}});
  const pg::BindGroup blur3_g = bind(engine, blur_h_l, {{1, reduced_v}, {2, scratch_v}});
  const pg::BindGroup blur4_g = bind(engine, blur_v_l, {{1, scratch_v}, {2, large_v}});
  // This kernel mixes inputs of two sizes, the linear image at full size and the blurs at dw x dh.
  const pg::BindGroup final_g = bind(engine, kFinal,
                                     {{0, params_b},
                                      {1, linear_v},
                                      {3, output_v},
                                      {4, engine.sampler},
                                      {5, medium_v},
                                      {6, large_v}});

  // The photo into linear light.
  {
    pg::CommandEncoder enc = dev.create_command_encoder("dravik-prep");
    pass(enc, engine, kPrep, prep_g, width, height);
    queue.submit({enc.finish()});
    if (auto w = wait_idle(engine); !w) return std::unexpected(w.error());
  }
  // The reduced copy and its two blurs.
  {
    pg::CommandEncoder enc = dev.create_command_encoder("dravik-blurs");
    pass(enc, engine, kDown, down_g, dw, dh);
    // Both blur pairs share the scratch texture: the third blur overwrites it, so the second must
    // have read it by then. The reduced copy stays untouched as the source of both pairs.
    pass(enc, engine, blur_h_m, blur1_g, dw, dh);
    pass(enc, engine, blur_v_m, blur2_g, dw, dh);
    pass(enc, engine, blur_h_l, blur3_g, dw, dh);
    pass(enc, engine, blur_v_l, blur4_g, dw, dh);
    queue.submit({enc.finish()});
    if (auto w = wait_idle(engine); !w) return std::unexpected(w.error());
  }
  // The final pass and the copy out.
  {
    pg::CommandEncoder enc = dev.create_command_encoder("dravik-final");
    pass(enc, engine, kFinal, final_g, width, height);
    enc.copy_texture_to_buffer({output, 0, {}}, {read, {0, read_pitch, height}},
                               {width, height, 1});
    queue.submit({enc.finish()});
  }

  std::expected<std::vector<std::uint8_t>, std::string> pixels;
  if (landing) {
    if (auto w = wait_idle(engine); !w) return std::unexpected(w.error());
    lent.waited = true;
    // This second handle would keep the imported memory shared, and take_landed would then have to
    // copy the rows instead of moving the vector out.
    read = {};
    pixels = take_landed(std::move(*landing), width, height, read_pitch);
  } else {
    pixels = readback(engine, read, width, height, *pitch);
    lent.waited = pixels.has_value();  // the mapping waited
  }
  if (!pixels) return std::unexpected(pixels.error());
  // Closed after the wait, so errors raised by the work are in; one of them discards the pixels
  // already read.
  if (auto closed = finish_error_scopes(engine, scopes); !closed) {
    return std::unexpected(closed.error());
  }
  return pixels;
}

// The divisor is a quarter of look_factor's, so a copy with side 1500 gets 7, the same as its 6000
// pixel original there.
std::uint32_t delta_factor(std::uint32_t width, std::uint32_t height) {
  if (pipeline::v2_detail()) return 4;
  return factor_for(width, height, 876);
}

std::uint32_t look_factor(std::uint32_t width, std::uint32_t height) {
  if (pipeline::v2_detail()) return 4;
  return factor_for(width, height, 3504);
}

// 128 stands for no change: 100 to 130 gives 158, while 200 to 40 gives -32 and is clamped to 0.
// The shorter input sets the length, so neither is read past its end.
std::vector<std::uint8_t> delta_bytes(std::span<const std::uint8_t> first,
                                      std::span<const std::uint8_t> second) {
  const std::size_t n = std::min(first.size(), second.size());
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 4 == 3) {
      out[i] = 255;
      continue;
    }
    const int d = int{second[i]} - int{first[i]} + 128;
    out[i] = static_cast<std::uint8_t>(std::clamp(d, 0, 255));
  }
  return out;
}

// Photo, strengths, blur set and factor are the same in both renders, so the bytes differ through
// the recipes alone. A failed first render skips the second.
std::expected<std::vector<std::uint8_t>, std::string> render_delta(
    const GpuEngine& engine, std::span<const std::uint8_t> rgba, std::uint32_t width,
    std::uint32_t height, const Recipe& first, const Recipe& second) {
  const std::uint32_t factor = delta_factor(width, height);
  auto a =
      run_passes(engine, rgba, width, height, build_params(first, width, height, kDeltaStrengths),
                 BlurSet::Quarter, factor);
  if (!a) return std::unexpected(a.error());
  auto b =
      run_passes(engine, rgba, width, height, build_params(second, width, height, kDeltaStrengths),
                 BlurSet::Quarter, factor);
  if (!b) return std::unexpected(b.error());
  return delta_bytes(*a, *b);
}

std::expected<std::vector<std::uint8_t>, std::string> develop_preset(
    LockedEngine& locked, std::span<const std::uint8_t> rgba, std::uint32_t width,
    std::uint32_t height, std::uint16_t orientation, const Recipe& preset) {
  // The recipe is worked out from the pixels before the lock is taken, so other renders are not
  // held up by it.
  const Recipe recipe = preset_recipe(preset, rgba, width, height);
  const EngineGuard guard = lock_engine(locked);
  Params params = build_params(recipe, width, height, kPresetStrengths);
  // Orientation 1 and values outside the EXIF range become 0, while 6 is passed on as 6.0. This
  // replaces what build_params left in the slot.
  params.sharp[2] = orientation >= 2 && orientation <= 8 ? static_cast<float>(orientation) : 0.0f;
  return run_passes(*guard, rgba, width, height, params, BlurSet::Full, 4);
}

}  // namespace engine::gpu
