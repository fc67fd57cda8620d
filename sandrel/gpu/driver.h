// The GPU develop render of one image: the CPU render's plan, then its stages as kernel
// dispatches on the render device ("sample", "wb/nr", "planes", "masks", "finish + readback"),
// with the steps no kernel covers run on the CPU inside the render, the result read back and
// checked. No image means the thread's last GPU error says why.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sandrel/develop/settings.h"
#include "sandrel/gpu/blur.h"
#include "sandrel/gpu/ctx.h"
#include "sandrel/gpu/output.h"
#include "sandrel/gpu/render.h"
#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/pipeline/masks/records.h"
#include "sandrel/pipeline/request.h"
#include "sandrel/pipeline/source.h"
#include "sandrel/raster/image.h"

namespace sandrel_gpu::render {

// The settings come folded as the render entry folds them; `cache` may be null. With `handoff`
// a packed render of the whole photo view that fits the device's textures goes to the window
// texture instead of being read back, when the context can hand off.
Output develop(ctx::Ctx& c, const sandrel_raster::Rgb32f& image, const sandrel_pipeline::SourceMeta& source,
               const sandrel_develop::DevelopSettings& settings, const sandrel_pipeline::RenderRequest& request,
               GpuRenderCache* cache, bool handoff = false);

// What the masks stage reads besides the device buffers.
struct MaskInputs {
  const sandrel_pipeline::geometry::Frame& frame;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  double ev = 0.0;
  const sandrel_pipeline::masks::SegPlanes* seg = nullptr;
};

struct MaskPlanes {
  // The planes of the enabled masks that hold one, in order, then the chroma plane when one was
  // given; empty without either.
  std::optional<ctx::DeviceBuffer> alpha;
  std::vector<sandrel_pipeline::masks::MaskTerms> terms;
  std::vector<std::uint32_t> ids;
  // For each enabled mask, the index of its plane in `alpha`; none for a mask of linear and
  // radial gradients alone, which holds no plane: the finish draws it band by band
  // (mask_band), as the CPU finish folds such a mask row by row.
  std::vector<std::optional<std::size_t>> held;
  std::vector<const sandrel_develop::Mask*> masks;
  bool chroma = false;
  // Components evaluated on the CPU.
  std::size_t cpu_components = 0;

  // Whether some enabled mask is drawn band by band.
  bool banded() const;
};

// Every enabled mask as a plane on the device, in settings order, but for the masks drawn band
// by band: the kinds the mask kernel draws on the device, the rest evaluated on the CPU from host
// copies of the image and its log luminance (read back once) and uploaded.
MaskPlanes mask_planes(ctx::Batch& batch, const sandrel_develop::DevelopSettings& settings, const MaskInputs& in,
                       const ctx::DeviceBuffer& image, const ctx::DeviceBuffer& log_l,
                       const ctx::DeviceBuffer* chroma);

// The rows of each band the finish draws when some mask is drawn band by band: all the masks'
// rows of a band together (and the chroma plane's) take the planes the masks' work bound lets
// them hold less the planes held whole, at least one plane, and fit a buffer binding of
// `storage_limit` bytes (0: none); a multiple of 16 rows, at least 16.
std::uint64_t mask_band_rows(const MaskPlanes& planes, std::uint64_t w, std::uint64_t h, std::uint64_t storage_limit);

// Every enabled mask's values over `rows` rows from row y0, as band slot k (rows x w values
// each, in enabled order) of `band`, then the chroma plane's rows: the banded masks drawn, each
// component into `plane` (at least rows x w values) in turn, the others copied from their planes.
void mask_band(ctx::Batch& batch, const MaskPlanes& planes, const MaskInputs& in, std::uint64_t y0,
               std::uint64_t rows, const ctx::DeviceBuffer& band, const ctx::DeviceBuffer& plane);

// Stroke points a single spot may carry through the point loop of its kernel; a spot with more
// runs on the CPU inside the render.
inline constexpr std::size_t kSpotPointBudget = kLoopBudget;

}  // namespace sandrel_gpu::render
