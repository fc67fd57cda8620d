/*
 * Creates the denoiser's device once per process, keeps the first error it reports, and builds
 * compute pipelines on it. create_device picks an adapter, turns down those that are unsuitable,
 * and connects the device's error and loss callbacks to set_error. The outcome, device or error
 * text, is shared by all callers of DenoiseDevice::shared, while stored_error tells them whether
 * the device has failed since.
 */
#include "sandrel/gpu/nn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "sandrel/gpu/backend.h"
#include "sandrel/gpu/testing.h"

namespace sandrel_gpu::nn {

namespace {

struct ErrorRecord {
  std::mutex mutex;
  std::optional<std::string> message;
  std::atomic<bool> failed{false};
};

// Never freed, so a device callback that arrives during process shutdown still has a record to
// write to.
ErrorRecord& record() {
  static ErrorRecord* r = new ErrorRecord;
  return *r;
}

DenoiseDevice::Outcome create_device() {
  auto backends = backend::instance_backends();
  if (!backends) return std::unexpected(std::string("disabled by SANDREL_GPU_BACKEND=off"));
  gpu::Instance instance = gpu::Instance::create(
      {*backends, backend::instance_flags(), backend::backend_options()});
  auto adapter = backend::pick_adapter(instance, *backends, backend::adapter_wish());
  if (!adapter) return std::unexpected(adapter.error());
  // Owned here so that the early returns below free it; release() at the end hands it over for the
  // life of the process.
  auto dev = std::make_unique<DenoiseDevice>();
  dev->adapter = *adapter;
  dev->info = dev->adapter.info();
  const std::string& name = dev->info.name;
  const auto& hook = testing::denoiser_hook();
  if (dev->info.device_type == gpu::DeviceType::Cpu && !(hook && hook->allow_software)) {
    return std::unexpected(fmt::format("software adapter ({}) skipped: the CPU is faster", name));
  }
  gpu::Limits limits = dev->adapter.limits();
  // Compared on the adapter before a device is requested, so an adapter below these limits costs
  // no device creation and the caller gets a text naming it.
  if (limits.max_storage_buffers_per_shader_stage < 6 ||
      limits.max_compute_invocations_per_workgroup < 256 ||
      limits.max_compute_workgroup_size_x < 256) {
    return std::unexpected(fmt::format("{} is too limited for the denoise kernels", name));
  }
  if (limits.max_compute_workgroup_storage_size < 16384) {
    return std::unexpected(
        fmt::format("{} has too little workgroup memory for the denoise kernels", name));
  }
  auto device = dev->adapter.request_device({"sandrel-denoise", limits});
  if (!device) {
    return std::unexpected(fmt::format("{}: device creation failed ({})", name, device.error()));
  }
  dev->device = *device;
  dev->queue = dev->device.queue();
  // Applied after the device exists, so a cap lowers only the limits recorded here and read by
  // storage_limit, not those the device was requested with.
  if (hook && hook->storage_cap) {
    limits.max_storage_buffer_binding_size =
        std::min(limits.max_storage_buffer_binding_size, *hook->storage_cap);
    limits.max_buffer_size = std::min(limits.max_buffer_size, *hook->storage_cap);
  }
  dev->limits = limits;
  dev->device.on_uncaptured_error(on_uncaptured_error);
  dev->device.set_device_lost_callback(on_device_lost);
  base::log::info(kTarget, "gpu (denoise): {} ({})", name, gpu::backend_name(dev->info.backend));
  return dev.release();
}

}  // namespace

std::uint64_t DenoiseDevice::storage_limit() const {
  return std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
}

const DenoiseDevice::Outcome& DenoiseDevice::shared() {
  // A failed creation is kept as well: later calls get the same error text and do not try again.
  // Concurrent first callers wait for the one initialisation.
  static const Outcome* outcome = new Outcome(create_device());
  return *outcome;
}

void set_error(std::string_view message) {
  ErrorRecord& r = record();
  std::lock_guard lock(r.mutex);
  if (!r.message) r.message.emplace(message);
  r.failed.store(true);
}

std::optional<std::string> stored_error() {
  ErrorRecord& r = record();
  // Read without the lock, so the usual case of no error takes no mutex. set_error stores the
  // message before the flag, so the text is there once the flag is seen.
  if (!r.failed.load()) return std::nullopt;
  std::lock_guard lock(r.mutex);
  return r.message.value_or("device error");
}

void on_uncaptured_error(const gpu::Error& error) {
  std::string_view text = gpu::error_text(error);
  base::log::error(kTarget, "gpu (denoise): {}", text);
  set_error(fmt::format("device error: {}", text));
}

void on_device_lost(gpu::DeviceLostReason reason, std::string_view message) {
  std::string_view why = gpu::device_lost_reason_name(reason);
  base::log::error(kTarget, "gpu (denoise): device lost ({}): {}", why, message);
  set_error(fmt::format("device lost ({}): {}", why, message));
}

}  // namespace sandrel_gpu::nn

namespace sandrel_gpu::bm3d {

// env must have its device set. Its times grow without a lock, so concurrent builds need separate
// environments.
platform_gpu::ComputePipeline build_pipeline(BuildEnv& env, std::string_view label,
                                             std::string_view source,
                                             const platform_gpu::BindGroupLayout& layout) {
  auto start = std::chrono::steady_clock::now();
  std::string text = env.prelude;
  // Keeps source from joining the prelude's last line when that has no line feed of its own.
  text += '\n';
  text += source;
  const platform_gpu::Device& device = env.device->device;
  platform_gpu::ShaderModule module = device.create_shader_module({"", std::move(text)});
  platform_gpu::PipelineLayout pl = device.create_pipeline_layout({"", {layout}});
  platform_gpu::ComputePipelineDescriptor d;
  d.label = std::string(label);
  d.layout = pl;
  d.module = module;
  d.entry_point = "main";
  // Kernels built here must write their workgroup variables before reading them, as the starting
  // contents are not cleared.
  d.zero_initialize_workgroup_memory = false;
  platform_gpu::ComputePipeline pipeline = device.create_compute_pipeline(d);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Whole seconds and the remainder are converted apart: 1.25 s becomes 1 s and 250,000,000 ns,
  // stored as 1250.0 ms.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  env.times.push_back({std::string(label),
                       (static_cast<double>(secs.count()) +
                        static_cast<double>(nanos.count()) / 1e9) * 1000.0});
  return pipeline;
}

TileFailure readback_error(std::string_view message) {
  return {TileFailure::Kind::Failed, fmt::format("reading the result back failed: {}", message)};
}

}  // namespace sandrel_gpu::bm3d
