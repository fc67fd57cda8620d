// The GPU compute layer on a 24-megapixel photo (6000 x 4000): a per-pixel kernel over packed
// RGBA8 in a storage buffer and over an rgba8unorm texture, timed as upload, dispatch and
// readback. A float RGB buffer of that photo would exceed llvmpipe's 128 MiB storage binding,
// which is why the engines move such photos as packed bytes or textures.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/gpu/gpu.h"
#include "platform/gpu/testing.h"
#include "bench/trivial_kernel.h"

namespace {

namespace gpu = platform_gpu;

constexpr std::uint32_t kWidth = 6000, kHeight = 4000;
// One operand is widened before the multiplication, so the size is computed in 64 bits: 6000 *
// 4000 * 4 = 96,000,000 bytes.
constexpr std::uint64_t kBytes = std::uint64_t{kWidth} * kHeight * 4;
// Copies from a texture into a buffer need rows aligned to 256 bytes. A row of 6000 pixels takes
// 24,000 bytes and is rounded up to 24,064, which leaves 64 bytes of padding at the end of each
// row.
constexpr std::uint32_t kPitch = (kWidth * 4 + 255) / 256 * 256;

// The pixel index is rebuilt from a two-dimensional dispatch: one step in y skips n.x * 256
// pixels, the full width of the dispatch. Invocations past the end of dst return early, so the
// dispatch may be larger than the photo.
const char* kBufferWgsl = R"(
@group(0) @binding(0) var<storage, read> src: array<u32>;
@group(0) @binding(1) var<storage, read_write> dst: array<u32>;
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = g.x + g.y * n.x * 256u;
  if (i >= arrayLength(&dst)) { return; }
  let c = unpack4x8unorm(src[i]);
  dst[i] = pack4x8unorm(vec4<f32>(sqrt(c.rgb) * 0.9 + 0.05, 1.0));
}
)";

// GLSL twin of kBufferWgsl. Its arithmetic has to stay identical, or the timings would depend on
// which shader language the build accepts; its bindings and local size must also match the entry
// point described in rig().
const char* kBufferGlsl = R"(#version 450
layout(local_size_x = 256) in;
layout(set = 0, binding = 0, std430) readonly buffer S { uint src[]; };
layout(set = 0, binding = 1, std430) buffer D { uint dst[]; };
void main() {
  uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 256u;
  if (i >= dst.length()) return;
  vec4 c = unpackUnorm4x8(src[i]);
  dst[i] = packUnorm4x8(vec4(sqrt(c.rgb) * 0.9 + 0.05, 1.0));
}
)";

const char* const kTextureWgsl = bench_gpu::kTrivialTextureWgsl;

// Same maths as the buffer kernel, one texel per invocation. The bounds test matters only for
// sizes that are not multiples of 16; 6000 x 4000 divides evenly.
const char* kTextureGlsl = R"(#version 450
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 16, local_size_y = 16) in;
layout(set = 0, binding = 0) uniform texture2D src;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D dst;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, textureSize(src, 0)))) return;
  vec4 c = texelFetch(src, p, 0);
  imageStore(dst, p, vec4(sqrt(c.rgb) * 0.9 + 0.05, 1.0));
}
)";

struct Rig {
  gpu::Device device;
  gpu::Queue queue;
  std::vector<std::uint8_t> photo;
  std::vector<std::uint8_t> result;
  gpu::Buffer src, dst, readback;
  gpu::ComputePipeline buffer_kernel;
  gpu::BindGroup buffer_group;
  gpu::Texture tex_src, tex_dst;
  gpu::ComputePipeline texture_kernel;
  gpu::BindGroup texture_group;
};

// Uses the WGSL source when that path is available and the GLSL one otherwise. Only the GLSL path
// receives the entry description, so a wrong binding there would go unnoticed on a WGSL build.
gpu::ComputePipeline build(const gpu::Device& device, const char* wgsl, const char* glsl,
                           platform_gpu::wgsl::EntryPoint entry) {
  gpu::ComputePipelineDescriptor d;
  d.module = gpu::testing::wgsl_available()
                 ? device.create_shader_module({"bench", wgsl})
                 : gpu::testing::create_glsl_module(device, "bench", glsl, entry);
  return device.create_compute_pipeline(d);
}

// Built once, on the first call, and kept for the whole process. A failed setup is kept too, as
// null, so later benchmarks skip instead of retrying. Callers fetch it before their timed loop,
// which keeps the setup out of the figures.
Rig* rig() {
  static std::unique_ptr<Rig> r = [] {
    auto instance = gpu::Instance::create();
    auto adapter = instance.request_adapter({gpu::PowerPreference::HighPerformance, false});
    if (!adapter) return std::unique_ptr<Rig>();
    auto device = adapter->request_device({"bench", adapter->limits()});
    if (!device) return std::unique_ptr<Rig>();
    auto x = std::make_unique<Rig>();
    x->device = *device;
    x->queue = device->queue();
    x->photo.resize(kBytes);
    // Repeatable noise without a generator: the product is 64-bit and the cast keeps its bits 24
    // to 31. Byte 1 becomes 0x9E and byte 2 becomes 0x3C.
    for (std::uint64_t i = 0; i < kBytes; ++i)
      x->photo[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    // Resizing also writes every byte, so the first readback does not pay for fresh pages here.
    x->result.resize(kBytes);
    using U = gpu::BufferUsage;
    const auto storage = U::Storage | U::CopySrc | U::CopyDst;
    x->src = device->create_buffer({"src", kBytes, storage, false});
    x->dst = device->create_buffer({"dst", kBytes, storage, false});
    // Sized for padded texture rows, 24,064 * 4000 = 96,256,000 bytes, which also holds the
    // 96,000,000 tightly packed bytes of the buffer path.
    x->readback = device->create_buffer(
        {"readback", std::uint64_t{kPitch} * kHeight, U::MapRead | U::CopyDst, false});
    namespace w = platform_gpu::wgsl;
    w::EntryPoint be;
    be.name = "main";
    be.workgroup_size = {256, 1, 1};
    be.bindings = {{0, 0, w::BindingKind::ReadOnlyStorageBuffer, w::TexelFormat::None, 0, "src",
                    w::TexelElement::None},
                   {0, 1, w::BindingKind::StorageBuffer, w::TexelFormat::None, 0, "dst",
                    w::TexelElement::None}};
    x->buffer_kernel = build(*device, kBufferWgsl, kBufferGlsl, be);
    x->buffer_group = device->create_bind_group(
        {"buffers",
         x->buffer_kernel.get_bind_group_layout(0),
         {{0, gpu::BufferBinding{x->src}}, {1, gpu::BufferBinding{x->dst}}}});
    using T = gpu::TextureUsage;
    x->tex_src = device->create_texture({"tsrc",
                                         {kWidth, kHeight, 1},
                                         1,
                                         1,
                                         gpu::TextureFormat::Rgba8Unorm,
                                         T::TextureBinding | T::CopyDst});
    x->tex_dst = device->create_texture({"tdst",
                                         {kWidth, kHeight, 1},
                                         1,
                                         1,
                                         gpu::TextureFormat::Rgba8Unorm,
                                         T::StorageBinding | T::CopySrc});
    w::EntryPoint te;
    te.name = "main";
    te.workgroup_size = {16, 16, 1};
    te.bindings = {{0, 0, w::BindingKind::SampledTexture, w::TexelFormat::None, 0, "src",
                    w::TexelElement::None},
                   {0, 1, w::BindingKind::StorageTexture, w::TexelFormat::Rgba8Unorm, 0, "dst",
                    w::TexelElement::None}};
    x->texture_kernel = build(*device, kTextureWgsl, kTextureGlsl, te);
    x->texture_group =
        device->create_bind_group({"textures",
                                   x->texture_kernel.get_bind_group_layout(0),
                                   {{0, x->tex_src.create_view()}, {1, x->tex_dst.create_view()}}});
    // First touches of staging memory cost a page fault per page; measure the steady state.
    x->queue.write_buffer(x->src, 0, std::as_bytes(std::span(x->photo)));
    x->queue.write_texture({x->tex_src, 0, {}}, std::as_bytes(std::span(x->photo)),
                           {0, kWidth * 4, kHeight}, {kWidth, kHeight, 1});
    // The writes above are queued without a command buffer; an empty submission sends them off so
    // that the wait covers them.
    x->queue.submit({});
    if (!x->device.wait()) return std::unique_ptr<Rig>();
    return x;
  }();
  return r.get();
}

void wait(Rig& r, benchmark::State& state) {
  if (auto w = r.device.wait(); !w) state.SkipWithError(w.error().message.c_str());
}

// Shared end of both readbacks: maps the first size bytes, then copies the pixels row by row into
// result, leaving out any padding. The buffer is unmapped at the end because the next iteration
// copies into it again.
void map_out(Rig& r, benchmark::State& state, std::uint64_t size, std::uint32_t pitch) {
  bool done = false;
  r.readback.map_async(gpu::MapMode::Read, 0, size, [&](gpu::MapAsyncStatus s, std::string_view) {
    done = s == gpu::MapAsyncStatus::Success;
  });
  // The callback writes to the local flag by reference, so the wait has to come before the flag is
  // read and before this function returns.
  wait(r, state);
  auto range = r.readback.get_mapped_range(0, size);
  if (!done || !range) {
    state.SkipWithError("mapping failed");
    return;
  }
  // With a pitch of 24,064, row 1 is read from offset 24,064 and stored at 24,000; with a pitch of
  // 24,000 both offsets agree.
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    std::memcpy(r.result.data() + std::uint64_t{y} * kWidth * 4,
                range->data() + std::uint64_t{y} * pitch, kWidth * 4);
  }
  r.readback.unmap();
}

void BM_BufferUpload(benchmark::State& state) {
  Rig* r = rig();
  if (r == nullptr) return state.SkipWithError("no Vulkan adapter");
  for (auto _ : state) {
    // The photo is copied straight into the staging view, and the view is released before the
    // submission that carries the write.
    auto view = r->queue.write_buffer_with(r->src, 0, kBytes);
    if (!view) return state.SkipWithError("no staging memory");
    std::memcpy(view->data().data(), r->photo.data(), kBytes);
    view->release();
    r->queue.submit({});
    wait(*r, state);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_BufferDispatch(benchmark::State& state) {
  Rig* r = rig();
  if (r == nullptr) return state.SkipWithError("no Vulkan adapter");
  const std::uint32_t groups = (kWidth * kHeight + 255) / 256;
  for (auto _ : state) {
    auto enc = r->device.create_command_encoder();
    {
      auto pass = enc.begin_compute_pass();
      pass.set_pipeline(r->buffer_kernel);
      pass.set_bind_group(0, r->buffer_group);
      // The photo needs 93,750 groups, more than WebGPU's default limit of 65,535 per dimension,
      // so they are spread over 32,768 x 3. That makes 98,304 groups, and the 4,554 extra ones
      // return at the kernel's bounds test.
      pass.dispatch_workgroups(32768, (groups + 32767) / 32768);
    }
    r->queue.submit({enc.finish()});
    wait(*r, state);
  }
}

// Times the device copy, the mapping and the copy into result together. It reads whatever dst
// holds, so it can run without the dispatch benchmark.
void BM_BufferReadback(benchmark::State& state) {
  Rig* r = rig();
  if (r == nullptr) return state.SkipWithError("no Vulkan adapter");
  for (auto _ : state) {
    auto enc = r->device.create_command_encoder();
    enc.copy_buffer_to_buffer(r->dst, 0, r->readback, 0, kBytes);
    r->queue.submit({enc.finish()});
    map_out(*r, state, kBytes, kWidth * 4);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_TextureUpload(benchmark::State& state) {
  Rig* r = rig();
  if (r == nullptr) return state.SkipWithError("no Vulkan adapter");
  for (auto _ : state) {
    r->queue.write_texture({r->tex_src, 0, {}}, std::as_bytes(std::span(r->photo)),
                           {0, kWidth * 4, kHeight}, {kWidth, kHeight, 1});
    r->queue.submit({});
    wait(*r, state);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_TextureDispatch(benchmark::State& state) {
  Rig* r = rig();
  if (r == nullptr) return state.SkipWithError("no Vulkan adapter");
  for (auto _ : state) {
    auto enc = r->device.create_command_encoder();
    {
      auto pass = enc.begin_compute_pass();
      pass.set_pipeline(r->texture_kernel);
      pass.set_bind_group(0, r->texture_group);
      // 375 x 250 groups of 256 pixels, the same 93,750 that the buffer kernel needs, here without
      // surplus.
      pass.dispatch_workgroups((kWidth + 15) / 16, (kHeight + 15) / 16);
    }
    r->queue.submit({enc.finish()});
    wait(*r, state);
  }
}

void BM_TextureReadback(benchmark::State& state) {
  Rig* r = rig();
  if (r == nullptr) return state.SkipWithError("no Vulkan adapter");
  for (auto _ : state) {
    auto enc = r->device.create_command_encoder();
    enc.copy_texture_to_buffer({r->tex_dst, 0, {}}, {r->readback, {0, kPitch, kHeight}},
                               {kWidth, kHeight, 1});
    r->queue.submit({enc.finish()});
    map_out(*r, state, std::uint64_t{kPitch} * kHeight, kPitch);
  }
  // Counts pixel bytes only, not row padding, so the rate compares directly with the buffer
  // readback.
  state.SetBytesProcessed(state.iterations() * kBytes);
}

// Wall-clock time is used throughout because the calling thread's processor time would miss work
// it merely waits for.
BENCHMARK(BM_BufferUpload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BufferDispatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BufferReadback)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextureUpload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextureDispatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextureReadback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
