/*
 * Holds process-wide overrides that tests set and device code reads back. Larger values sit in
 * function-local statics, built on first use, and simple switches in atomics. Setters replace the
 * stored value, which stays in force until the next set, so a test must restore the default
 * itself.
 */
#include "sandrel/gpu/testing.h"

#include <atomic>

namespace sandrel_gpu::testing {

namespace {
// Unlike the atomic flags, this slot has no lock, so setting it must not overlap with reading it.
std::optional<DenoiserHook>& hook_slot() {
  static std::optional<DenoiserHook> h;
  return h;
}
ctx::KernelBuilder& builder_slot() {
  static ctx::KernelBuilder b;
  return b;
}
}  // namespace

// Leaves the optional engaged from then on; a default DenoiserHook resets the fields but not its
// presence.
void set_denoiser_hook(DenoiserHook hook) { hook_slot() = hook; }
const std::optional<DenoiserHook>& denoiser_hook() { return hook_slot(); }

// An empty function returns the slot to its initial state.
void set_kernel_builder(ctx::KernelBuilder builder) { builder_slot() = std::move(builder); }
const ctx::KernelBuilder& kernel_builder_override() { return builder_slot(); }

namespace {
std::atomic<bool> g_tile_fault{false};
}  // namespace

void set_tile_fault(bool on) { g_tile_fault.store(on); }
bool tile_fault() { return g_tile_fault.load(); }

namespace {
DispatchObserver& observer_slot() {
  static DispatchObserver o;
  return o;
}
std::optional<unsigned>& processors_slot() {
  static std::optional<unsigned> p;
  return p;
}
std::optional<std::pair<std::size_t, std::string>>& suffix_slot() {
  static std::optional<std::pair<std::size_t, std::string>> s;
  return s;
}
render::RenderImage& render_slot() {
  static render::RenderImage r;
  return r;
}
}  // namespace

void set_dispatch_observer(DispatchObserver observer) { observer_slot() = std::move(observer); }
// Returns a reference to the live slot, so a later set changes what its holder sees.
const DispatchObserver& dispatch_observer() { return observer_slot(); }

void set_build_processors(std::optional<unsigned> count) { processors_slot() = count; }
std::optional<unsigned> build_processors() { return processors_slot(); }

void set_kernel_text_suffix(std::optional<std::pair<std::size_t, std::string>> suffix) {
  suffix_slot() = std::move(suffix);
}
const std::optional<std::pair<std::size_t, std::string>>& kernel_text_suffix() { return suffix_slot(); }

namespace {
std::atomic<bool> g_unwritten{false};
std::atomic<bool> g_short_table{false};
std::atomic<bool> g_unknown_kernel{false};
}  // namespace

// Stores three separate flags, so set them before starting the render meant to see them together.
void set_render_faults(RenderFaults faults) {
  g_unwritten.store(faults.unwritten_pixel);
  g_short_table.store(faults.short_curve_table);
  g_unknown_kernel.store(faults.unknown_kernel);
}
RenderFaults render_faults() { return {g_unwritten.load(), g_short_table.load(), g_unknown_kernel.load()}; }

void set_render_image(render::RenderImage render) { render_slot() = std::move(render); }
const render::RenderImage& render_image_override() { return render_slot(); }

}  // namespace sandrel_gpu::testing
