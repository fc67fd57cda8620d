// The denoiser's own GPU device ("sandrel-denoise"), its error record, and the pipeline builder
// of the block-matching denoise kernels. A failure of this device never stops the render
// context, and the render context's failures never stop it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gpu/gpu.h"

namespace sandrel_gpu::nn {

namespace gpu = platform_gpu;

inline constexpr std::string_view kTarget = "sandrel_gpu::nn";

struct DenoiseDevice {
  gpu::Adapter adapter;
  gpu::AdapterInfo info;
  gpu::Device device;
  gpu::Queue queue;
  gpu::Limits limits;

  // The smaller of the largest storage binding and the largest buffer.
  std::uint64_t storage_limit() const;

  using Outcome = std::expected<const DenoiseDevice*, std::string>;
  // The process's denoiser device, created on first call.
  static const Outcome& shared();
};

// Stores the first message and marks the denoiser device as failed.
void set_error(std::string_view message);
// None while no error was stored; the first message afterwards ("device error" without one).
std::optional<std::string> stored_error();

void on_uncaptured_error(const gpu::Error& error);
void on_device_lost(gpu::DeviceLostReason reason, std::string_view message);

}  // namespace sandrel_gpu::nn

namespace sandrel_gpu::bm3d {

struct BuildTime {
  std::string label;
  double ms = 0.0;
};

struct BuildEnv {
  const nn::DenoiseDevice* device = nullptr;
  std::string prelude;
  std::vector<BuildTime> times;
};

// The prelude, a line feed and `source` built as one compute pipeline with entry point "main"
// and workgroup memory left uninitialised; appends its build time.
platform_gpu::ComputePipeline build_pipeline(BuildEnv& env, std::string_view label,
                                             std::string_view source,
                                             const platform_gpu::BindGroupLayout& layout);

// A GPU tile's failure.
struct TileFailure {
  enum class Kind : std::uint8_t { OutOfMemory = 0, Lost = 1, Failed = 2 };
  Kind kind = Kind::Failed;
  std::string message;
};

TileFailure readback_error(std::string_view message);

}  // namespace sandrel_gpu::bm3d
