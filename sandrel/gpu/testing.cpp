#include "sandrel/gpu/testing.h"

#include <atomic>

namespace sandrel_gpu::testing {

namespace {
std::optional<DenoiserHook>& hook_slot() {
  static std::optional<DenoiserHook> h;
  return h;
}
ctx::KernelBuilder& builder_slot() {
  static ctx::KernelBuilder b;
  return b;
}
}  // namespace

void set_denoiser_hook(DenoiserHook hook) { hook_slot() = hook; }
const std::optional<DenoiserHook>& denoiser_hook() { return hook_slot(); }

void set_kernel_builder(ctx::KernelBuilder builder) { builder_slot() = std::move(builder); }
const ctx::KernelBuilder& kernel_builder_override() { return builder_slot(); }

namespace {
std::atomic<bool> g_tile_fault{false};
}  // namespace

void set_tile_fault(bool on) { g_tile_fault.store(on); }
bool tile_fault() { return g_tile_fault.load(); }

namespace {
render::RenderImage& render_slot() {
  static render::RenderImage r;
  return r;
}
}  // namespace

void set_render_image(render::RenderImage render) { render_slot() = std::move(render); }
const render::RenderImage& render_image_override() { return render_slot(); }

}  // namespace sandrel_gpu::testing
