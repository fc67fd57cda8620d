// Small operations the GPU develop render leans on: the device histogram of the packed output,
// the square minimum or maximum and the separable median of a plane, the affine resample of the
// source, the packing of brush strokes for the mask kernel, the unwritten-pixel count, the host
// planes of the mask and detail views, the orientation maps, and the stage line of a render.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "sandrel/develop/settings.h"
#include "sandrel/gpu/ctx.h"
#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/pipeline/masks/eval.h"
#include "sandrel/raster/histogram.h"
#include "sandrel/raster/image.h"

namespace sandrel_gpu::ctx {

// The clock of a render's stages; running only when the profile lines are on.
struct StageClock {
  std::optional<std::chrono::steady_clock::time_point> start;
  // A running clock when SANDREL_PROFILE is set, else a stopped one.
  static StageClock for_render();
};

// Ends a stage: submits the batch; with a running clock waits for it, writes the stage line to
// standard error and restarts the clock.
void profile_stage(StageClock& clock, Batch& batch, std::string_view stage);

// The stage line, from the milliseconds and the peak and current live bytes.
std::string stage_line(std::string_view stage, double ms, std::uint64_t peak, std::uint64_t now);

// Records a clear of the whole buffer into the batch.
void clear(Batch& batch, const DeviceBuffer& buffer);

}  // namespace sandrel_gpu::ctx

namespace sandrel_gpu::render {

using sandrel_raster::Plane32f;

// Two-dimensional 16 x 16 groups over an x by y grid: (max(1, ceil(x / 16)), ...).
std::array<std::uint32_t, 3> tiles16(std::uint64_t x, std::uint64_t y);
// One-dimensional 256-wide groups over n items, at most 32768 groups a row.
std::array<std::uint32_t, 3> groups256(std::uint64_t n);

// The histogram of a region of the packed output, counted on the device; equals
// Histogram::of_srgb8 of the region cut out.
sandrel_raster::Histogram gpu_histogram(ctx::Batch& batch, const ctx::DeviceBuffer& packed,
                                        std::uint64_t image_width, std::uint64_t x0,
                                        std::uint64_t y0, std::uint64_t w, std::uint64_t h);

// The (2r + 1)^2 square minimum (is_max 0) or maximum (is_max 1) of an n-element plane.
ctx::DeviceBuffer min_max(ctx::Batch& batch, const ctx::DeviceBuffer& src, std::uint64_t n,
                          std::uint32_t w, std::uint32_t h, std::uint32_t r, std::uint32_t is_max);

// The separable median of radius min(r, 24), rows first; a copy for a plane of zero size.
ctx::DeviceBuffer median_hv(ctx::Batch& batch, const ctx::DeviceBuffer& src, std::uint32_t w,
                            std::uint32_t h, std::uint32_t r);

// The ten words of the affine resample: source size, output size, the affine (a .. f).
std::array<std::uint32_t, 10> sample_affine_words(std::uint32_t bw, std::uint32_t bh, std::uint32_t w,
                                                  std::uint32_t h, const std::array<double, 6>& affine);
// The bilinear resample of the source through the affine into a new w x h RGB buffer.
ctx::SharedBuffer pack_sample_affine(ctx::Batch& batch, const ctx::SharedBuffer& src, std::uint32_t bw,
                                     std::uint32_t bh, std::uint32_t w, std::uint32_t h,
                                     const std::array<double, 6>& affine);

// The stroke buffer of the mask kernel: twelve words a stroke, then every stroke's dabs.
std::vector<float> pack_stroke_points(std::span<const sandrel_pipeline::masks::PreparedStroke> strokes,
                                      bool keep_erase);

// Pixels of the packed bytes (four a pixel) whose alpha is not 255.
std::uint64_t count_unwritten(std::span<const std::uint8_t> packed, std::uint64_t n);

// The masks that get a plane on the GPU: visible, with at least one component, in order, while
// they stay within the masks' work bound on a photo of that aspect ratio (the CPU render's own
// choice, sandrel_pipeline::masks::masks_within_bound).
std::vector<const sandrel_develop::Mask*> enabled_masks(const sandrel_develop::DevelopSettings& settings,
                                                        double aspect);

// The planes of the enabled masks, read back from the mask-plane buffer.
std::vector<Plane32f> read_planes(const sandrel_develop::DevelopSettings& settings, double aspect, ctx::Batch& batch,
                                  const ctx::DeviceBuffer& masks, std::uint64_t plane_len, std::uint64_t w,
                                  std::uint64_t h);

// Host copies of a render's device image and log luminance, each read back once.
struct HostCopies {
  std::shared_ptr<const sandrel_raster::Rgb32f> image;
  std::shared_ptr<const Plane32f> log_l;
};

struct ViewEnv {
  ctx::Batch& batch;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  HostCopies& copies;
  const ctx::DeviceBuffer* image = nullptr;  // RGB
  const ctx::DeviceBuffer* log_l = nullptr;
  const sandrel_pipeline::geometry::Frame* frame = nullptr;
  const sandrel_pipeline::masks::SegPlanes* seg = nullptr;
  const sandrel_develop::DevelopSettings& settings;
};

// The shown mask as a device plane (taken) or as a mask to evaluate on the CPU.
using OverlaySource = std::variant<ctx::DeviceBuffer, const sandrel_develop::Mask*>;

// The plane of the mask that a mask view shows.
Plane32f overlay_masks(OverlaySource source, ViewEnv& env);

struct DetailEnv {
  std::uint32_t view_mode = 0;
  // The base buffer below process version 3 and the one from 3 on.
  const ctx::DeviceBuffer* base_old = nullptr;
  const ctx::DeviceBuffer* base_new = nullptr;
  double scale = 0.0;
  std::uint64_t source_long = 0;
};

// The given mask plane; otherwise for the detail views (9, 10) the detail plane, else none.
std::optional<Plane32f> detail_view_on_cpu(std::optional<Plane32f> mask_plane, ViewEnv& env,
                                           const DetailEnv& detail);

// An orientation map: output pixel (x, y) takes input pixel (m0 x + m1 y + m2, m3 x + m4 y + m5).
using OrientMap = std::array<std::int32_t, 6>;
OrientMap mirror_map(std::int64_t w, std::int64_t h);
OrientMap half_turn_map(std::int64_t w, std::int64_t h);
// Its output is h x w pixels.
OrientMap quarter_turn_map(std::int64_t w, std::int64_t h);
// The one map of orientation code c (1..7) of a w x h source; the identity for 0.
OrientMap orientation_map(std::uint8_t code, std::int64_t w, std::int64_t h);

}  // namespace sandrel_gpu::render
