// Test-only hooks of the Sandrel GPU devices. Nothing in the program proper calls these: they let
// tests reach the denoiser on a software adapter, lower its limits, and give the render context
// kernels of their own. Each must be set before the device it touches is created.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sandrel/gpu/ctx.h"
#include "sandrel/gpu/fallback.h"

namespace sandrel_gpu::testing {

struct DenoiserHook {
  // Lets the denoiser open on a software adapter.
  bool allow_software = false;
  // Lowers the storage-binding and buffer limits the denoiser sees.
  std::optional<std::uint64_t> storage_cap;
};

void set_denoiser_hook(DenoiserHook hook);
const std::optional<DenoiserHook>& denoiser_hook();

// Builds the render context's kernels instead of the render's own set.
void set_kernel_builder(ctx::KernelBuilder builder);
const ctx::KernelBuilder& kernel_builder_override();

// Makes every later GPU denoise tile run fault as if the runner had crashed.
void set_tile_fault(bool on);
bool tile_fault();

// Sees every dispatch a batch records (kernel name, words, workgroups), before its checks.
using DispatchObserver =
    std::function<void(std::string_view, std::span<const std::uint32_t>, std::array<std::uint32_t, 3>)>;
void set_dispatch_observer(DispatchObserver observer);
const DispatchObserver& dispatch_observer();

// The render kernel build as if the machine had this many processors.
void set_build_processors(std::optional<unsigned> count);
std::optional<unsigned> build_processors();

// Text appended to the render kernel text of this index (0..10) before it is compiled.
void set_kernel_text_suffix(std::optional<std::pair<std::size_t, std::string>> suffix);
const std::optional<std::pair<std::size_t, std::string>>& kernel_text_suffix();

// Stands in for the GPU develop render behind the render entry.
void set_render_image(render::RenderImage render);
const render::RenderImage& render_image_override();

// Faults of the GPU develop render: a finish that leaves one pixel unwritten, a curve table one
// entry short, and a finish kernel name the table lacks.
struct RenderFaults {
  bool unwritten_pixel = false;
  bool short_curve_table = false;
  bool unknown_kernel = false;
};
void set_render_faults(RenderFaults faults);
RenderFaults render_faults();

}  // namespace sandrel_gpu::testing
