// Test-only hooks of the GPU compute layer: faults that a software renderer never produces (out
// of memory, a lost device, refused staging memory, failed mappings and polls) so that callers'
// recovery paths can be exercised, a way to build compute modules from GLSL text directly, and
// the counters of the process-wide shader caches. Nothing in the program proper calls these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gpu/gpu.h"
#include "platform/gpu/wgsl.h"

namespace platform_gpu::testing {

enum class Fault : std::uint8_t {
  // The next memory allocations of buffers and textures fail as out of device memory.
  OutOfMemory,
  // The device is lost ("Unknown") at the next poll or wait, as if the driver had reported it.
  LoseDevice,
  // The next staging requests (queue writes, staged mappings at creation) find no memory.
  RefuseStaging,
  // The next map requests complete with an error instead of mapping.
  FailMap,
  // The next polls or waits fail without a reason the layer knows.
  FailPoll,
};

// Arms `fault` for its next `count` occasions on this device.
void inject(const Device& device, Fault fault, std::uint32_t count = 1);

// Makes buffers that are not mappable take the staged path for their initial contents even where
// device memory is visible to the host, as on a graphics card with memory of its own.
void force_staged_uploads(const Device& device, bool on);

// Turns the device's imports of host memory off (or on again, where the driver offers them):
// off, buffers on host memory are refused and lent texture writes are copied as any other.
void import_host_memory(const Device& device, bool on);

// How many imports of host memory the device has made.
std::uint64_t host_imports(const Device& device);

// Turns off (or on again, where the driver offers imports) large buffers and textures made
// from now on taking the program's large blocks (base/large_blocks) as their memory; off, they
// take the driver's own.
void import_large_blocks(const Device& device, bool on);

// How many large blocks the device has imported as memory of buffers and textures.
std::uint64_t block_imports(const Device& device);

// A module holding one compute entry point written as GLSL 4.50 (Vulkan flavour, "main" as its
// function), described by `entry` (name, workgroup size and storage, the bindings it uses).
ShaderModule create_glsl_module(const Device& device, std::string_view label, std::string glsl,
                                const wgsl::EntryPoint& entry);

// Makes devices requested from now on take `max_elements` as the driver's texel buffer limit
// (0: the driver's own), so that both the texel and the storage path of read-only arrays can be
// exercised. Process-wide.
void limit_texel_buffers(std::uint64_t max_elements);

// How many buffers and textures of the device took the memory of a destroyed one.
std::uint64_t memory_reuses(const Device& device);

// The bytes of the staging chunks the device holds for large writes, in flight or free.
std::uint64_t large_staging_bytes(const Device& device);

// How many new textures of the device went without their clear to zeros, since a queue write
// covered them whole before any other use.
std::uint64_t clears_skipped(const Device& device);

// How many buffers of the device went without clearing all their memory to zeros, since their
// first use wrote it whole (or a texture copy's rows, the rest then cleared alone).
std::uint64_t buffer_clears_skipped(const Device& device);

// Whether the device reads read-only storage arrays of 32-bit scalars through texel buffers.
bool reads_through_texel_buffers(const Device& device);

struct CacheStats {
  std::uint64_t module_hits = 0;
  std::uint64_t module_misses = 0;
  std::uint64_t spirv_hits = 0;
  std::uint64_t spirv_misses = 0;
};

CacheStats cache_stats();

// True when this build carries the WGSL front end.
bool wgsl_available();

}  // namespace platform_gpu::testing
