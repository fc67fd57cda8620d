// The single entry of the GPU develop render: it decides whether the GPU may render a request,
// runs the render under a panic guard and the device's error scopes, sorts out what went wrong,
// and either returns the image or declines with a reason, so that the caller renders on the CPU
// pipeline instead.
#pragma once

#include <any>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "sandrel/develop/settings.h"
#include "sandrel/gpu/ctx.h"
#include "sandrel/gpu/output.h"
#include "sandrel/gpu/render.h"
#include "sandrel/pipeline/request.h"
#include "sandrel/pipeline/source.h"
#include "sandrel/raster/image.h"

namespace sandrel_gpu {

// A caller's slot for the GPU render's cache object (a slot may hold an object of any kind).
struct RenderCacheSlot {
  std::mutex mutex;
  std::any object;
};

// The image, or a decline with the reason when one is known.
using RenderResult = std::expected<sandrel_pipeline::RenderOutput, std::optional<std::string>>;

// The entry's result holds images only, so it never offers the render the window hand-off:
// `flag` stays part of the call, and the render is asked with the hand-off not permitted.
RenderResult render_with_fallback(const sandrel_raster::Rgb32f& image,
                                  const sandrel_pipeline::SourceMeta& source,
                                  const sandrel_develop::DevelopSettings& settings,
                                  const sandrel_pipeline::RenderRequest& request,
                                  RenderCacheSlot* slot, bool flag);


}  // namespace sandrel_gpu

namespace sandrel_gpu::render {

// Records, submits and waits for its own GPU work; no image when none came back. Device-side
// problems travel through the thread's last GPU error and the device's error scopes. The flag
// permits the window hand-off of a packed result.
using RenderImage = std::function<Output(
    ctx::Ctx&, const sandrel_raster::Rgb32f&, const sandrel_pipeline::SourceMeta&,
    const sandrel_develop::DevelopSettings&, const sandrel_pipeline::RenderRequest&,
    GpuRenderCache*, bool)>;

// The GPU develop render of this build.
const RenderImage& render_image();

}  // namespace sandrel_gpu::render
