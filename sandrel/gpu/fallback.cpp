/*
 * Decides by request, settings and device state whether the GPU renders an image, then turns the
 * outcome into a picture or a decline. The checks come first; after them a device use is taken,
 * the shared context fetched, and the render run while errors gather in two places, the thread's
 * last GPU error and the device's error scopes. One error is picked from both, and its code
 * settles whether just this render is given up, memory is freed as well, or the GPU is ruled out
 * for later renders. Declines made before the render starts carry no reason; those made after it
 * do.
 */
#include "sandrel/gpu/fallback.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "sandrel/gpu/backend.h"
#include "sandrel/gpu/driver.h"
#include "sandrel/gpu/lib.h"
#include "sandrel/gpu/testing.h"
#include "sandrel/pipeline/finish/profiles.h"

namespace sandrel_gpu {
namespace {

namespace gpu = platform_gpu;
using sandrel_develop::DevelopSettings;
using sandrel_pipeline::OutputKind;

constexpr const char* kTarget = "sandrel_gpu";

std::unexpected<std::optional<std::string>> decline(std::optional<std::string> reason = std::nullopt) {
  return std::unexpected(std::move(reason));
}

bool any_fill_spot(const DevelopSettings& s) {
  for (const auto& spot : s.spots)
    if (spot.mode == sandrel_develop::SpotMode::Fill) return true;
  return false;
}

std::string size_prefix(const std::optional<sandrel_pipeline::RenderOutput>& out) {
  if (!out) return "GPU render";
  if (out->deep) return base::format("{}×{}", out->deep->width, out->deep->height);
  return base::format("{}×{}", out->picture.width, out->picture.height);
}

// Holds the first use of the gate until the call ends.
struct GateHold {
  std::optional<DeviceUse> use;
  // Runs on every way out of the function, so an early decline need not release the device itself.
  ~GateHold() {
    if (use) release_device(std::move(*use));
  }
};

}  // namespace

RenderResult render_with_fallback(const sandrel_raster::Rgb32f& image,
                                  const sandrel_pipeline::SourceMeta& source,
                                  const DevelopSettings& given,
                                  const sandrel_pipeline::RenderRequest& request,
                                  RenderCacheSlot* slot, bool /*flag*/) {
  const sandrel_develop::DerivedSettings enabled = DevelopSettings::without_disabled_sections(given);
  const bool needs_cpu_profile = sandrel_pipeline::finish::registered_profile(request.proof.profile) != nullptr;
  if (!gpu_allowed()) return decline();
  if (needs_cpu_profile || request.kind == OutputKind::Rgb16 || request.kind == OutputKind::Linear)
    return decline();
  if (request.visualize.kind == 5) return decline();
  std::optional<sandrel_develop::DerivedSettings> folded;
  if (request.kind != OutputKind::Deep) folded.emplace(DevelopSettings::fold_sdr_sliders(*enabled));
  // `settings` refers into one of the two derived objects above, so both must live until the
  // render is over.
  const DevelopSettings& settings = folded ? **folded : *enabled;
  if (any_fill_spot(settings)) return decline();

  const render::RenderImage& render_image = testing::render_image_override()
                                                ? testing::render_image_override()
                                                : render::render_image();

  GateHold gate;
  gate.use = acquire_device();
  if (!gate.use) return decline();
  // While no context exists yet, its creation runs under a second device use, given back at once;
  // the first stays with `gate` until the function returns.
  if (ctx::Ctx::existing() == nullptr) {
    std::optional<DeviceUse> second = acquire_device();
    if (!second) return decline();
    (void)ctx::Ctx::shared();
    release_device(std::move(*second));
  }
  const ctx::Ctx::Outcome& outcome = ctx::Ctx::shared();
  if (!outcome) return decline();
  ctx::Ctx& c = **outcome;

  std::shared_ptr<render::GpuRenderCache> cache;
  if (slot != nullptr) {
    // The lock covers only the lookup. The local shared pointer keeps the cache alive during the
    // render even if the slot is given another object meanwhile; a slot holding some other type
    // gets a new cache in its place.
    const std::lock_guard lock(slot->mutex);
    if (auto* held = std::any_cast<std::shared_ptr<render::GpuRenderCache>>(&slot->object); held && *held) {
      cache = *held;
    } else {
      cache = std::make_shared<render::GpuRenderCache>();
      slot->object = cache;
    }
  }

  // Without this, an error left by earlier work on the same thread would be blamed on this render.
  ctx::clear_last_error();
  ctx::begin_render_scope();
  c.device.push_error_scope(gpu::ErrorKind::OutOfMemory);
  c.device.push_error_scope(gpu::ErrorKind::Validation);
  c.device.push_error_scope(gpu::ErrorKind::Internal);
  bool panicked = false;
  std::optional<sandrel_pipeline::RenderOutput> out;
  try {
    render::Output got = render_image(c, image, source, settings, request, cache.get(), false);
    if (sandrel_pipeline::RenderOutput* picture = got.image()) out = std::move(*picture);
  } catch (...) {
    panicked = true;
  }
  // Scopes pop in the reverse of the order they were pushed. The pops sit after the try block so
  // that a throwing render leaves the device's scope stack balanced too.
  const auto internal = c.device.pop_error_scope();
  const auto validation = c.device.pop_error_scope();
  const auto oom = c.device.pop_error_scope();
  std::optional<ctx::GpuError> scope;
  // Memory exhaustion wins over the other two kinds and gets the code that leaves the GPU in use.
  if (oom) {
    scope = ctx::GpuError{"out of device memory: " + std::string(gpu::error_text(*oom)), ctx::kNoStaging};
  } else if (internal || validation) {
    scope = ctx::GpuError{"device error: " + std::string(gpu::error_text(internal ? *internal : *validation)),
                          ctx::kFailed};
  }
  ctx::end_render_scope(c);
  std::optional<ctx::GpuError> thread_error = ctx::take_last_error();
  std::optional<ctx::GpuError> error;
  // An over-limit error outranks the scopes: if the same render also raised a validation error,
  // taking that one would rule out the GPU for good over a single oversized request.
  if (thread_error && thread_error->code == ctx::kOverLimit) {
    error = std::move(thread_error);
  } else if (scope) {
    error = std::move(scope);
  } else {
    error = std::move(thread_error);
  }

  if (panicked) {
    base::log::write(base::log::Level::Error, kTarget,
                     "gpu: render failed; using the CPU pipeline from now on");
    record_failure("a GPU render panicked");
    return decline(std::string("a GPU render panicked; the GPU is not used again"));
  }
  if (!error) {
    if (!out) return decline(std::string("GPU render: no image came back"));
    // The device can fail while the render itself reports no error; its image is then dropped
    // rather than returned.
    if (gpu_failed()) {
      return decline(base::format("device failure during the render: {}",
                                  unavailable_reason().value_or("")));
    }
    return std::move(*out);
  }
  // Keeps later renders from picking up entries that the failed render put in the cache.
  if (cache) cache->clear();
  const std::string prefix = size_prefix(out);
  std::string reason;
  if (error->code == ctx::kNoStaging) {
    // Frees the shared source and the pool's idle buffers so that a later, perhaps smaller, render
    // can still use the GPU.
    ctx::drop_shared_source();
    c.pool.trim(c, 0);
    reason = base::format("{}: {}", prefix, error->message);
  } else if (error->code == ctx::kFailed) {
    record_failure(error->message);
    reason = base::format("{}: {}; the GPU is not used again", prefix, error->message);
  } else {
    reason = base::format("{}: {}", prefix, error->message);
  }
  base::log::write(base::log::Level::Warning, kTarget, "gpu: rendering on the CPU instead: " + reason);
  if (backend::profile_enabled()) std::fputs(("  gpu fallback to the CPU: " + reason + "\n").c_str(), stderr);
  return decline(std::move(reason));
}

}  // namespace sandrel_gpu

namespace sandrel_gpu::render {

const RenderImage& render_image() {
  static const RenderImage gpu = [](ctx::Ctx& c, const sandrel_raster::Rgb32f& image,
                                    const sandrel_pipeline::SourceMeta& source, const DevelopSettings& settings,
                                    const sandrel_pipeline::RenderRequest& request, GpuRenderCache* cache,
                                    bool handoff) {
    return develop(c, image, source, settings, request, cache, handoff);
  };
  return gpu;
}

}  // namespace sandrel_gpu::render
