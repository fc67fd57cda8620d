// Shared set-up of the GPU layer's tests: a device on the first Vulkan adapter (tests skip when
// there is none), GLSL kernels described by hand, and a blocking read-back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpu/gpu.h"
#include "platform/gpu/testing.h"

namespace gpu_test {

namespace gpu = platform_gpu;
namespace wgsl = platform_gpu::wgsl;

inline wgsl::Binding binding(std::uint32_t group, std::uint32_t index, wgsl::BindingKind kind,
                             std::string name, wgsl::TexelFormat format = wgsl::TexelFormat::None) {
  wgsl::Binding b;
  b.group = group;
  b.binding = index;
  b.kind = kind;
  b.format = format;
  b.name = std::move(name);
  return b;
}

// `size` has to repeat the local_size of the GLSL text by hand. The name is fixed because GLSL
// kernels start at `main`.
inline wgsl::EntryPoint entry(std::array<std::uint32_t, 3> size,
                              std::vector<wgsl::Binding> bindings,
                              std::uint64_t workgroup_bytes = 0) {
  wgsl::EntryPoint e;
  e.name = "main";
  e.workgroup_size = size;
  e.workgroup_storage_bytes = workgroup_bytes;
  e.bindings = std::move(bindings);
  return e;
}

// CopySrc is what lets `read` copy a buffer out, and CopyDst lets tests write to it. There is no
// map usage, so reading back goes through a separate staging buffer.
constexpr auto kStorage =
    gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst;  // 0x008C

template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
  // A view, not a copy: the vector must stay alive and unchanged in size while the span is in use.
  return std::as_bytes(std::span<const T>(v));
}

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    instance = gpu::Instance::create();
    auto a = instance.request_adapter({gpu::PowerPreference::HighPerformance, false});
    // Leaves SetUp with `device` still empty. The test body is skipped but TearDown runs all the
    // same, hence its check of `device`.
    if (!a) GTEST_SKIP() << "no Vulkan adapter: " << a.error();
    adapter = *a;
    gpu::DeviceDescriptor desc;
    desc.label = "test";
    // Asks for all that the adapter offers, so tests must take limits from the device and not
    // assume fixed numbers.
    desc.required_limits = adapter.limits();
    auto d = adapter.request_device(desc);
    ASSERT_TRUE(d.has_value()) << d.error();
    device = *d;
    queue = device.queue();
    device.on_uncaptured_error([this](const gpu::Error& e) { uncaptured.push_back(e.message); });
  }

  void TearDown() override {
    if (device) {
      // Makes every unexpected error fail the test that caused it. A test that provokes uncaptured
      // errors has to clear the list itself. `front()` is evaluated only on failure, when the list
      // is not empty.
      EXPECT_TRUE(uncaptured.empty()) << "uncaptured: " << uncaptured.front();
    }
  }

  // Leave `layout` out to have no explicit one; `group` then gets the bind group layouts back from
  // the pipeline.
  gpu::ComputePipeline pipeline(const std::string& glsl, const wgsl::EntryPoint& e,
                                gpu::PipelineLayout layout = {}) {
    gpu::ComputePipelineDescriptor d;
    d.label = "kernel";
    d.module = gpu::testing::create_glsl_module(device, "kernel", glsl, e);
    d.layout = layout;
    return device.create_compute_pipeline(d);
  }

  gpu::Buffer buffer_with(std::span<const std::byte> data, gpu::BufferUsage usage = kStorage) {
    return device.create_buffer_init({"data", data, usage});
  }

  gpu::Buffer empty_buffer(std::uint64_t size, gpu::BufferUsage usage = kStorage) {
    return device.create_buffer({"empty", size, usage, false});
  }

  gpu::BindGroup group(const gpu::ComputePipeline& p, std::uint32_t index,
                       std::vector<gpu::BindGroupEntry> entries) {
    // The layout comes from the pipeline, so `entries` must fit the bindings of that pipeline's
    // group `index`.
    return device.create_bind_group({"group", p.get_bind_group_layout(index), std::move(entries)});
  }

  static gpu::BindGroupEntry whole(std::uint32_t binding, const gpu::Buffer& b) {
    return {binding, gpu::BufferBinding{b, 0, gpu::kWholeSize}};
  }

  // Submits one dispatch of `p` with group 0.
  gpu::SubmissionIndex dispatch(const gpu::ComputePipeline& p, const gpu::BindGroup& g,
                                std::uint32_t x, std::uint32_t y = 1, std::uint32_t z = 1) {
    auto enc = device.create_command_encoder("dispatch");
    {
      auto pass = enc.begin_compute_pass("pass");
      pass.set_pipeline(p);
      pass.set_bind_group(0, g);
      pass.dispatch_workgroups(x, y, z);
      // The pass has to end before `finish`, as an encoder with an open pass cannot be finished.
      pass.end();
    }
    return queue.submit({enc.finish()});
  }

  // Copies `size` bytes of `src` into a mappable buffer, maps it and returns the bytes.
  std::vector<std::byte> read(const gpu::Buffer& src, std::uint64_t size,
                              std::uint64_t offset = 0) {
    auto staging = device.create_buffer(
        {"readback", size, gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst, false});
    auto enc = device.create_command_encoder("read");
    // WebGPU requires copy offsets and sizes to be multiples of 4, so `offset` and `size` must be
    // too.
    enc.copy_buffer_to_buffer(src, offset, staging, 0, size);
    queue.submit({enc.finish()});
    // No separate wait for the copy is needed: the mapping completes only after submitted work
    // using the buffer is done.
    return map_read(staging, size);
  }

  // Callbacks run inside whichever thread polls, so this waits until its own one has run.
  std::vector<std::byte> map_read(gpu::Buffer staging, std::uint64_t size) {
    // -1 means the callback has not run. The state is shared, not a local captured by reference,
    // because the early return below can leave while the callback is still outstanding.
    auto status = std::make_shared<std::atomic<int>>(-1);
    staging.map_async(
        gpu::MapMode::Read, 0, size,
        [status](gpu::MapAsyncStatus s, std::string_view) { status->store(static_cast<int>(s)); });
    while (status->load() < 0) {
      auto w = device.wait();
      if (!w) {
        ADD_FAILURE() << w.error().message;
        return {};
      }
      // Another polling thread may have picked up this callback and not finished it, so a
      // successful wait is no proof that it ran.
      if (status->load() < 0) std::this_thread::yield();
    }
    std::vector<std::byte> out;
    if (status->load() != static_cast<int>(gpu::MapAsyncStatus::Success)) {
      ADD_FAILURE() << "mapping failed";
      return out;
    }
    auto range = staging.get_mapped_range();
    EXPECT_TRUE(range.has_value());
    // Copied out before `unmap`, which ends the life of the mapped range.
    if (range) out.assign(range->begin(), range->end());
    staging.unmap();
    return out;
  }

  template <class T>
  std::vector<T> read_as(const gpu::Buffer& src, std::size_t count, std::uint64_t offset = 0) {
    auto raw = read(src, count * sizeof(T), offset);
    // Sized from the bytes received, not from `count`: after a failed read the result is empty.
    // `T` must be trivially copyable for the memcpy.
    std::vector<T> out(raw.size() / sizeof(T));
    std::memcpy(out.data(), raw.data(), out.size() * sizeof(T));
    return out;
  }

  gpu::Instance instance;
  gpu::Adapter adapter;
  gpu::Device device;
  gpu::Queue queue;
  // Messages of the errors no scope caught, in the order they were reported.
  std::vector<std::string> uncaptured;
};

}  // namespace gpu_test
