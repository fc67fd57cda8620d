// Kernels and data movement on the first Vulkan adapter, with GLSL kernels described by hand.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "base/large_blocks.h"
#include "base/parallel.h"
#include "platform/gpu/tests/gpu_fixture.h"

namespace gpu_test {
namespace {

using gpu::BufferUsage;
using wgsl::BindingKind;

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 31, mant = h & 1023;
  float v = 0;
  if (exp == 0) {
    v = std::ldexp(static_cast<float>(mant), -24);
  } else if (exp == 31) {
    v = mant ? NAN : INFINITY;
  } else {
    v = std::ldexp(static_cast<float>(mant | 1024), static_cast<int>(exp) - 25);
  }
  return sign ? -v : v;
}

class Compute : public GpuTest {};

TEST_F(Compute, VectorAddOverStorageBuffers) {
  const std::string glsl = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) readonly buffer A { float a[]; };
layout(set = 0, binding = 1, std430) readonly buffer B { float b[]; };
layout(set = 0, binding = 2, std430) buffer C { float c[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i < c.length()) c[i] = a[i] + b[i];
}
)";
  const auto e = entry({64, 1, 1}, {binding(0, 0, BindingKind::ReadOnlyStorageBuffer, "a"),
                                    binding(0, 1, BindingKind::ReadOnlyStorageBuffer, "b"),
                                    binding(0, 2, BindingKind::StorageBuffer, "c")});
  constexpr std::size_t n = 1000;  // not a multiple of the workgroup
  std::vector<float> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = static_cast<float>(i) * 0.5f;
    b[i] = 1000.0f - static_cast<float>(i);
  }
  auto p = pipeline(glsl, e);
  auto ba = buffer_with(bytes_of(a));
  auto bb = buffer_with(bytes_of(b));
  auto bc = empty_buffer(n * 4);
  EXPECT_EQ(static_cast<std::uint32_t>(kStorage), 0x008Cu);
  const auto index = dispatch(p, group(p, 0, {whole(0, ba), whole(1, bb), whole(2, bc)}), 16);
  EXPECT_GT(index, 0u);
  const auto c = read_as<float>(bc, n);
  ASSERT_EQ(c.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(c[i], a[i] + b[i]) << i;
}

TEST_F(Compute, TextureSampleStorageWritesAndPaddedCopies) {
  const std::string glsl = R"(#version 450
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D src;
layout(set = 0, binding = 1) uniform sampler smp;
layout(set = 0, binding = 2, rgba8) uniform writeonly image2D out8;
layout(set = 0, binding = 3, rgba16f) uniform writeonly image2D out16;
layout(set = 0, binding = 4, std430) buffer Probe { vec4 probe[2]; };
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = textureSize(src, 0);
  if (p.x >= size.x || p.y >= size.y) return;
  vec2 uv = (vec2(p) + 0.5) / vec2(size);
  vec4 s = textureLod(sampler2D(src, smp), uv, 0.0);
  vec4 mirrored = texelFetch(src, ivec2(size.x - 1 - p.x, p.y), 0);
  imageStore(out8, p, vec4(1.0) - mirrored);
  imageStore(out16, p, s * 2.0);
  if (p == ivec2(0)) {
    probe[0] = textureLod(sampler2D(src, smp), vec2(-1.0, 0.5 / size.y), 0.0);
    probe[1] = textureLod(sampler2D(src, smp), vec2(1.0 / size.x, 0.5 / size.y), 0.0);
  }
}
)";
  const auto e =
      entry({8, 8, 1},
            {binding(0, 0, BindingKind::SampledTexture, "src"),
             binding(0, 1, BindingKind::Sampler, "smp"),
             binding(0, 2, BindingKind::StorageTexture, "out8", wgsl::TexelFormat::Rgba8Unorm),
             binding(0, 3, BindingKind::StorageTexture, "out16", wgsl::TexelFormat::Rgba16Float),
             binding(0, 4, BindingKind::StorageBuffer, "probe")});
  constexpr std::uint32_t w = 5, h = 3;
  std::vector<std::uint8_t> pixels(w * h * 4);
  for (std::uint32_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<std::uint8_t>(i * 13 + 7);

  using gpu::TextureUsage;
  auto src = device.create_texture({"src",
                                    {w, h, 1},
                                    1,
                                    1,
                                    gpu::TextureFormat::Rgba8Unorm,
                                    TextureUsage::TextureBinding | TextureUsage::CopyDst});
  auto out8 = device.create_texture({"out8",
                                     {w, h, 1},
                                     1,
                                     1,
                                     gpu::TextureFormat::Rgba8Unorm,
                                     TextureUsage::StorageBinding | TextureUsage::CopySrc});
  auto out16 = device.create_texture({"out16",
                                      {w, h, 1},
                                      1,
                                      1,
                                      gpu::TextureFormat::Rgba16Float,
                                      TextureUsage::StorageBinding | TextureUsage::CopySrc});
  // Queue writes take tight rows.
  queue.write_texture({src, 0, {}}, std::as_bytes(std::span(pixels)), {0, w * 4, h}, {w, h, 1});
  gpu::SamplerDescriptor sd;
  sd.mag_filter = sd.min_filter = gpu::FilterMode::Linear;
  auto smp = device.create_sampler(sd);
  auto probe = empty_buffer(32);

  auto p = pipeline(glsl, e);
  auto g = group(p, 0,
                 {{0, src.create_view()},
                  {1, smp},
                  {2, out8.create_view()},
                  {3, out16.create_view()},
                  whole(4, probe)});
  auto readback8 =
      device.create_buffer({"r8", 256 * h, BufferUsage::MapRead | BufferUsage::CopyDst});
  auto readback16 =
      device.create_buffer({"r16", 256 * h, BufferUsage::MapRead | BufferUsage::CopyDst});
  auto enc = device.create_command_encoder();
  {
    auto pass = enc.begin_compute_pass();
    pass.set_pipeline(p);
    pass.set_bind_group(0, g);
    pass.dispatch_workgroups(1, 1);
  }
  enc.copy_texture_to_buffer({out8, 0, {}}, {readback8, {0, 256, h}}, {w, h, 1});
  enc.copy_texture_to_buffer({out16, 0, {}}, {readback16, {0, 256, h}}, {w, h, 1});
  queue.submit({enc.finish()});

  const auto r8 = map_read(readback8, 256 * h);
  const auto r16 = map_read(readback16, 256 * h);
  ASSERT_EQ(r8.size(), 256u * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (std::uint32_t c = 0; c < 4; ++c) {
        const auto got = static_cast<std::uint8_t>(r8[y * 256 + x * 4 + c]);
        const std::uint8_t mirrored = pixels[(y * w + (w - 1 - x)) * 4 + c];
        EXPECT_EQ(got, 255 - mirrored) << x << "," << y << "," << c;
        std::uint16_t half = 0;
        std::memcpy(&half, &r16[y * 256 + x * 8 + c * 2], 2);
        const float want = 2.0f * pixels[(y * w + x) * 4 + c] / 255.0f;
        EXPECT_NEAR(half_to_float(half), want, 2e-3f) << x << "," << y << "," << c;
      }
    }
  }
  const auto pr = read_as<float>(probe, 8);
  for (int c = 0; c < 4; ++c) {
    // Clamped to the edge texel; halfway between texels 0 and 1 of row 0.
    EXPECT_NEAR(pr[c], pixels[c] / 255.0f, 1e-3f);
    EXPECT_NEAR(pr[4 + c], (pixels[c] + pixels[4 + c]) / 2.0f / 255.0f, 3e-3f);
  }
}

TEST_F(Compute, AtomicHistogramWithClearedBins) {
  const std::string glsl = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) readonly buffer In { uint v[]; };
layout(set = 0, binding = 1, std430) buffer Bins { uint bins[256]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i < v.length()) atomicAdd(bins[v[i] & 255u], 1u);
}
)";
  auto bins_binding = binding(0, 1, BindingKind::StorageBuffer, "bins");
  bins_binding.min_size = 1024;
  const auto e =
      entry({64, 1, 1}, {binding(0, 0, BindingKind::ReadOnlyStorageBuffer, "v"), bins_binding});
  constexpr std::size_t n = 100003;
  std::vector<std::uint32_t> v(n);
  std::uint32_t state = 12345;
  std::vector<std::uint32_t> expect(256, 0);
  for (auto& x : v) {
    state = state * 1664525u + 1013904223u;
    x = state >> 8;
    ++expect[x & 255];
  }
  auto p = pipeline(glsl, e);
  auto in = buffer_with(bytes_of(v));
  std::vector<std::uint32_t> junk(256, 0xDEADBEEF);
  auto bins = buffer_with(bytes_of(junk));
  auto enc = device.create_command_encoder();
  enc.clear_buffer(bins);
  {
    auto pass = enc.begin_compute_pass();
    pass.set_pipeline(p);
    pass.set_bind_group(0, group(p, 0, {whole(0, in), whole(1, bins)}));
    pass.dispatch_workgroups((n + 63) / 64);
  }
  queue.submit({enc.finish()});
  EXPECT_EQ(read_as<std::uint32_t>(bins, 256), expect);
}

TEST_F(Compute, UniformBlockWithVec4ArrayAtFixedOffset) {
  const std::string glsl = R"(#version 450
layout(local_size_x = 4) in;
layout(set = 0, binding = 0, std140) uniform Params { vec4 dims; vec4 table[4]; float scale; } P;
layout(set = 0, binding = 1, std430) buffer Out { float o[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  o[i] = P.table[i].y * P.scale + P.dims.x;
}
)";
  auto params = binding(0, 0, BindingKind::UniformBuffer, "P");
  params.min_size = 96;
  const auto e = entry({4, 1, 1}, {params, binding(0, 1, BindingKind::StorageBuffer, "o")});
  std::vector<float> block(24, 0.0f);
  block[0] = 100.0f;  // dims.x at byte 0
  for (int i = 0; i < 4; ++i)
    block[4 + i * 4 + 1] = static_cast<float>(i + 1);  // table[i].y at 16 + 16 i + 4
  block[20] = 3.0f;                                    // scale at byte 80
  auto p = pipeline(glsl, e);
  auto u = buffer_with(bytes_of(block), BufferUsage::Uniform | BufferUsage::CopyDst);
  auto out = empty_buffer(16);
  dispatch(p, group(p, 0, {whole(0, u), whole(1, out)}), 1);
  EXPECT_EQ(read_as<float>(out, 4), (std::vector<float>{103, 106, 109, 112}));
}

TEST_F(Compute, IndexingPastTheBufferIsHarmless) {
  const std::string glsl = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) buffer Out { uint o[]; };
layout(set = 0, binding = 1, std430) readonly buffer In { uint v[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  o[i] = v[i] + 1u;
  o[i + 100000u] = 7u;
  o[i * 4096u] = 9u;
}
)";
  const auto e = entry({64, 1, 1}, {binding(0, 0, BindingKind::StorageBuffer, "o"),
                                    binding(0, 1, BindingKind::ReadOnlyStorageBuffer, "v")});
  std::vector<std::uint32_t> v(64);
  std::iota(v.begin(), v.end(), 10u);
  std::vector<std::uint32_t> canary_data(4096, 0xA5A5A5A5u);
  auto p = pipeline(glsl, e);
  auto out = empty_buffer(64 * 4);
  auto canary = buffer_with(bytes_of(canary_data));
  auto in = buffer_with(bytes_of(v));
  dispatch(p, group(p, 0, {whole(0, out), whole(1, in)}), 8);
  const auto o = read_as<std::uint32_t>(out, 64);
  // Element 0 is also written with 9 by invocation 0; the rest keep v + 1.
  for (std::size_t i = 1; i < 64; ++i) EXPECT_EQ(o[i], v[i] + 1) << i;
  EXPECT_TRUE(o[0] == 9u || o[0] == 11u);
  EXPECT_EQ(read_as<std::uint32_t>(canary, 4096), canary_data);
}

TEST_F(Compute, CopiesClearsAndOffsets) {
  std::vector<std::uint32_t> a(64);
  std::iota(a.begin(), a.end(), 1u);
  auto src = buffer_with(bytes_of(a));
  auto dst = empty_buffer(64 * 4);
  auto enc = device.create_command_encoder();
  enc.copy_buffer_to_buffer(src, 8, dst, 16, 40);  // elements 2..11 to 4..13
  enc.clear_buffer(src, 4, 8);                     // elements 1, 2
  queue.submit({enc.finish()});
  const auto d = read_as<std::uint32_t>(dst, 64);
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(d[i], (i >= 4 && i < 14) ? a[i - 2] : 0u) << i;
  }
  const auto s = read_as<std::uint32_t>(src, 4);
  EXPECT_EQ(s, (std::vector<std::uint32_t>{1, 0, 0, 4}));
  // A read at an offset.
  EXPECT_EQ(read_as<std::uint32_t>(src, 2, 8 * 4), (std::vector<std::uint32_t>{9, 10}));
}

TEST_F(Compute, CommandBuffersOfOneSubmissionRunInOrder) {
  const std::string glsl = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) buffer B { uint b[]; };
void main() { b[gl_GlobalInvocationID.x] = b[gl_GlobalInvocationID.x] * 3u + 1u; }
)";
  auto p = pipeline(glsl, entry({64, 1, 1}, {binding(0, 0, BindingKind::StorageBuffer, "b")}));
  std::vector<std::uint32_t> start(4096, 2);
  auto b = buffer_with(bytes_of(start));
  auto copy = empty_buffer(4096 * 4);
  auto g = group(p, 0, {whole(0, b)});
  std::vector<gpu::CommandBuffer> cbs;
  for (int i = 0; i < 3; ++i) {
    auto enc = device.create_command_encoder();
    {
      auto pass = enc.begin_compute_pass();
      pass.set_pipeline(p);
      pass.set_bind_group(0, g);
      pass.dispatch_workgroups(64);
    }
    if (i == 2) enc.copy_buffer_to_buffer(b, 0, copy, 0, 4096 * 4);
    cbs.push_back(enc.finish());
  }
  queue.submit(cbs);
  // ((2 * 3 + 1) * 3 + 1) * 3 + 1 = 67, seen by the copy in the last command buffer.
  EXPECT_EQ(read_as<std::uint32_t>(copy, 4096), std::vector<std::uint32_t>(4096, 67));
}

TEST_F(Compute, TextureRoundTripThroughPaddedRows) {
  constexpr std::uint32_t w = 7, h = 4;
  using gpu::TextureUsage;
  auto tex = device.create_texture({"t",
                                    {w, h, 1},
                                    1,
                                    1,
                                    gpu::TextureFormat::Rgba8Unorm,
                                    TextureUsage::CopyDst | TextureUsage::CopySrc});
  std::vector<std::uint8_t> rows(256 * h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w * 4; ++x)
      rows[y * 256 + x] = static_cast<std::uint8_t>(y * 31 + x);
  }
  auto up = buffer_with(std::as_bytes(std::span(rows)), BufferUsage::CopySrc);
  auto down = empty_buffer(512 * h, BufferUsage::CopyDst | BufferUsage::CopySrc);
  auto enc = device.create_command_encoder();
  enc.copy_buffer_to_texture({up, {0, 256, h}}, {tex, 0, {}}, {w, h, 1});
  enc.copy_texture_to_buffer({tex, 0, {}}, {down, {0, 512, 0}}, {w, h, 1});
  queue.submit({enc.finish()});
  const auto got = read(down, 512 * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w * 4; ++x) {
      ASSERT_EQ(static_cast<std::uint8_t>(got[y * 512 + x]), rows[y * 256 + x]) << x << "," << y;
    }
  }
}

// Rows staged for a texture are seen by no submission until they are queued, then land like
// write_texture's; a spent view or one of the wrong size is refused.
TEST_F(Compute, StagedTextureRowsLandOnlyOnceQueued) {
  constexpr std::uint32_t w = 7, h = 4, row = w * 4;
  using gpu::TextureUsage;
  auto tex = device.create_texture({"t",
                                    {w, h, 1},
                                    1,
                                    1,
                                    gpu::TextureFormat::Rgba8Unorm,
                                    TextureUsage::CopyDst | TextureUsage::CopySrc});
  std::vector<std::uint8_t> first(row * h), second(row * h);
  for (std::size_t i = 0; i < first.size(); ++i) {
    first[i] = static_cast<std::uint8_t>(i * 3 + 1);
    second[i] = static_cast<std::uint8_t>(i * 5 + 2);
  }
  auto down = empty_buffer(256 * h, BufferUsage::CopyDst | BufferUsage::CopySrc);
  const auto texels = [&] {
    auto enc = device.create_command_encoder();
    enc.copy_texture_to_buffer({tex, 0, {}}, {down, {0, 256, 0}}, {w, h, 1});
    queue.submit({enc.finish()});
    const auto got = read(down, 256 * h);
    std::vector<std::uint8_t> out;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < row; ++x) {
        out.push_back(static_cast<std::uint8_t>(got[y * 256 + x]));
      }
    }
    return out;
  };
  queue.write_texture({tex, 0, {}}, std::as_bytes(std::span(first)), {0, row, h}, {w, h, 1});
  auto staged = queue.stage_texture_rows(second.size());
  ASSERT_TRUE(staged.has_value());
  ASSERT_EQ(staged->data().size(), second.size());
  std::memcpy(staged->data().data(), second.data(), second.size());
  EXPECT_EQ(texels(), first);
  queue.write_texture({tex, 0, {}}, std::move(*staged), {w, h, 1});
  EXPECT_EQ(texels(), second);
  ASSERT_TRUE(uncaptured.empty());

  queue.write_texture({tex, 0, {}}, std::move(*staged), {w, h, 1});
  auto short_rows = queue.stage_texture_rows(second.size() - 4);
  ASSERT_TRUE(short_rows.has_value());
  queue.write_texture({tex, 0, {}}, std::move(*short_rows), {w, h, 1});
  ASSERT_EQ(uncaptured.size(), 2u);
  EXPECT_NE(uncaptured[0].find("spent"), std::string::npos) << uncaptured[0];
  EXPECT_NE(uncaptured[1].find("write_texture"), std::string::npos) << uncaptured[1];
  uncaptured.clear();
  EXPECT_EQ(texels(), second);
}

TEST_F(Compute, StagedQueueWriteFilledInParallelPrecedesTheSubmission) {
  constexpr std::size_t bytes = 3 * 1048576 + 4;
  auto target = empty_buffer(bytes);
  auto copy = empty_buffer(bytes);
  auto view = queue.write_buffer_with(target, 0, bytes);
  ASSERT_TRUE(view.has_value());
  auto data = view->data();
  ASSERT_EQ(data.size(), bytes);
  const std::size_t blocks = bytes / 1048576;
  base::parallel::for_each(blocks, [&](std::size_t b) {
    for (std::size_t i = 0; i < 1048576; ++i) {
      data[b * 1048576 + i] = static_cast<std::byte>((b * 1048576 + i) * 7 % 251);
    }
  });
  for (std::size_t i = blocks * 1048576; i < bytes; ++i)
    data[i] = static_cast<std::byte>(i * 7 % 251);
  view->release();
  // The write lands ahead of the command buffers of the next submission.
  auto enc = device.create_command_encoder();
  enc.copy_buffer_to_buffer(target, 0, copy, 0, bytes);
  queue.submit({enc.finish()});
  const auto got = read(copy, bytes);
  ASSERT_EQ(got.size(), bytes);
  for (std::size_t i = 0; i < bytes; i += 4099) {
    ASSERT_EQ(static_cast<unsigned>(got[i]), (i * 7 % 251)) << i;
  }
  ASSERT_EQ(static_cast<unsigned>(got[bytes - 1]), ((bytes - 1) * 7 % 251));

  // Small writes in order, the later one winning where they overlap.
  const std::vector<std::uint32_t> first{1, 2, 3, 4}, second{9, 9};
  queue.write_buffer(target, 0, bytes_of(first));
  queue.write_buffer(target, 4, bytes_of(second));
  EXPECT_EQ(read_as<std::uint32_t>(target, 4), (std::vector<std::uint32_t>{1, 9, 9, 4}));
}

class MappedAtCreation : public GpuTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MappedAtCreation, ContentsArriveDirectOrStaged) {
  gpu::testing::force_staged_uploads(device, GetParam());
  auto b = device.create_buffer({"init", 64, kStorage, true});
  EXPECT_EQ(b.map_state(), gpu::MapState::Mapped);
  auto range = b.get_mapped_range();
  ASSERT_TRUE(range.has_value()) << range.error();
  for (std::size_t i = 0; i < 64; ++i) (*range)[i] = static_cast<std::byte>(i + 1);
  b.unmap();
  EXPECT_EQ(b.map_state(), gpu::MapState::Unmapped);
  const auto got = read(b, 64);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(static_cast<int>(got[i]), static_cast<int>(i + 1));

  const std::vector<std::uint8_t> odd{1, 2, 3, 4, 5};  // rounded up to 8 bytes, zero-padded
  auto c = device.create_buffer_init({"init", std::as_bytes(std::span(odd)), kStorage});
  EXPECT_EQ(c.size(), 8u);
  const auto cg = read(c, 8);
  EXPECT_EQ(static_cast<int>(cg[4]), 5);
  EXPECT_EQ(static_cast<int>(cg[7]), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, MappedAtCreation, ::testing::Values(false, true));

TEST_F(Compute, MapWriteBufferFeedsACopy) {
  auto up = empty_buffer(16, BufferUsage::MapWrite | BufferUsage::CopySrc);
  auto dst = empty_buffer(16);
  std::optional<gpu::MapAsyncStatus> status;
  up.map_async(gpu::MapMode::Write, 0, 16,
               [&](gpu::MapAsyncStatus s, std::string_view) { status = s; });
  ASSERT_TRUE(device.wait().has_value());
  ASSERT_EQ(status, gpu::MapAsyncStatus::Success);
  auto range = up.get_mapped_range(8, 8);
  ASSERT_TRUE(range.has_value()) << range.error();
  std::memset(range->data(), 0x5A, 8);
  EXPECT_FALSE(up.get_mapped_range(4, 4).has_value());  // offset not a multiple of 8
  up.unmap();
  auto enc = device.create_command_encoder();
  enc.copy_buffer_to_buffer(up, 0, dst, 0, 16);
  queue.submit({enc.finish()});
  const auto got = read_as<std::uint32_t>(dst, 4);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 0, 0x5A5A5A5Au, 0x5A5A5A5Au}));
}

}  // namespace
}  // namespace gpu_test

namespace gpu_test {
namespace {

// The memory of destroyed buffers and textures is handed to later ones of about its size, which
// still start as zeros; a buffer of a very different size gets fresh memory, zeros too.
TEST_F(Compute, ResourcesOnTheMemoryOfDestroyedOnesStartAsZeros) {
  constexpr std::uint32_t w = 256, h = 256;
  constexpr std::uint64_t bytes = std::uint64_t{w} * h * 4;
  using gpu::TextureUsage;
  const gpu::TextureDescriptor td{
      "t", {w, h, 1}, 1, 1, gpu::TextureFormat::Rgba8Unorm,
      TextureUsage::CopyDst | TextureUsage::CopySrc};
  const auto texture_bytes = [&](const gpu::Texture& t) {
    auto down = empty_buffer(bytes, BufferUsage::CopyDst | BufferUsage::CopySrc);
    auto enc = device.create_command_encoder();
    enc.copy_texture_to_buffer({t, 0, {}}, {down, {0, w * 4, h}}, {w, h, 1});
    queue.submit({enc.finish()});
    return read(down, bytes);
  };
  const std::vector<std::byte> full(bytes, std::byte{0xAB});
  {
    auto b = buffer_with(full);
    auto t = device.create_texture(td);
    queue.write_texture({t, 0, {}}, full, {0, w * 4, h}, {w, h, 1});
    ASSERT_EQ(read(b, bytes), full);
    ASSERT_EQ(texture_bytes(t), full);
  }
  ASSERT_TRUE(device.wait());
  const std::uint64_t before = gpu::testing::memory_reuses(device);
  const std::vector<std::byte> zeros(bytes, std::byte{0});
  auto b = empty_buffer(bytes);
  auto t = device.create_texture(td);
  EXPECT_GE(gpu::testing::memory_reuses(device), before + 2);
  EXPECT_EQ(read(b, bytes), zeros);
  EXPECT_EQ(texture_bytes(t), zeros);
  auto larger = empty_buffer(bytes * 3);
  EXPECT_EQ(read(larger, bytes * 3), std::vector<std::byte>(bytes * 3, std::byte{0}));
}

// Large buffers and textures on the program's large blocks, imported, read and write as those on
// the driver's own memory, and start as zeros on a block that held other bytes. A block goes back
// only once its memory is freed: not while the memory is spare, kept for later resources.
TEST_F(Compute, LargeResourcesOnImportedBlocks) {
  if (!device.imports_large_blocks()) GTEST_SKIP() << "the device imports no host memory";
  constexpr std::uint64_t kBytes = 16ull << 20;
  constexpr std::uint32_t w = 2048, h = 1024;  // 8 MiB of RGBA8
  constexpr std::uint64_t kTexture = std::uint64_t{w} * h * 4;
  using gpu::TextureUsage;
  const gpu::TextureDescriptor td{
      "t", {w, h, 1}, 1, 1, gpu::TextureFormat::Rgba8Unorm,
      TextureUsage::CopyDst | TextureUsage::CopySrc};
  const auto pattern = [](std::uint64_t n, unsigned seed) {
    std::vector<std::byte> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((i * 131 + seed) >> 3);
    return v;
  };
  // The same writes and reads on imported blocks and on the driver's memory.
  const auto round_trips = [&] {
    const auto data = pattern(kBytes, 7), texels = pattern(kTexture, 11);
    auto b = empty_buffer(kBytes);
    queue.write_buffer(b, 4096, std::span(data).subspan(0, kBytes - 8192));
    auto t = device.create_texture(td);
    queue.write_texture({t, 0, {}}, texels, {0, w * 4, h}, {w, h, 1});
    auto down = empty_buffer(kTexture);
    auto enc = device.create_command_encoder();
    enc.copy_texture_to_buffer({t, 0, {}}, {down, {0, w * 4, h}}, {w, h, 1});
    queue.submit({enc.finish()});
    return std::pair(read(b, kBytes), read(down, kTexture));
  };
  const base::KeepFreedBlocks keep;  // freed blocks are handed out again, bytes and all
  // A block is in use as long as its memory lives, spare or not (the device has none spare yet).
  const std::size_t live = base::large_block_count().live;
  {
    const auto bytes = pattern(kBytes, 3);
    auto a = buffer_with(bytes);
    ASSERT_EQ(read(a, 64), std::vector<std::byte>(bytes.begin(), bytes.begin() + 64));
  }
  ASSERT_TRUE(device.wait());
  const std::size_t with_spares = base::large_block_count().live;
  EXPECT_GT(with_spares, live);
  const std::uint64_t reuses = gpu::testing::memory_reuses(device);
  {
    auto again = empty_buffer(kBytes);  // takes the spare memory, block and all
    EXPECT_EQ(gpu::testing::memory_reuses(device), reuses + 1);
    EXPECT_EQ(base::large_block_count().live, with_spares);
  }
  ASSERT_TRUE(device.wait());
  EXPECT_EQ(base::large_block_count().live, with_spares);
  // A larger one finds no spare memory to take and frees it all first: the block goes back, to
  // be kept and taken by its own import, grown (only the pages past it fresh), whose first bytes
  // are then the first buffer's; it reads zeros all the same.
  const std::size_t fresh = base::large_block_count().fresh_bytes;
  auto larger = empty_buffer(4 * kBytes);
  EXPECT_EQ(base::large_block_count().live, with_spares);
  EXPECT_EQ(base::large_block_count().fresh_bytes - fresh, 3 * kBytes);
  EXPECT_TRUE(read(larger, 4 * kBytes) == std::vector<std::byte>(4 * kBytes, std::byte{0}));
  larger = {};
  ASSERT_TRUE(device.wait());

  const std::uint64_t imports = gpu::testing::block_imports(device);
  const auto imported = round_trips();
  EXPECT_GT(gpu::testing::block_imports(device), imports);
  gpu::testing::import_large_blocks(device, false);
  const std::uint64_t imports_off = gpu::testing::block_imports(device);
  const auto plain = round_trips();
  EXPECT_EQ(gpu::testing::block_imports(device), imports_off);
  gpu::testing::import_large_blocks(device, true);
  EXPECT_TRUE(imported.first == plain.first);
  EXPECT_TRUE(imported.second == plain.second);
  EXPECT_TRUE(std::equal(plain.first.begin() + 4096, plain.first.end() - 4096,
                         pattern(kBytes, 7).begin()));
  EXPECT_TRUE(plain.second == pattern(kTexture, 11));
}

// A large buffer (4 MiB or more) takes the memory of a destroyed one however much larger, a small
// one only memory up to twice its size; either way it starts as zeros. Each case's destroyed
// buffer is the only spare memory that fits it: a large allocation that finds none frees the
// rest.
TEST_F(Compute, OnlyLargeBuffersTakeTheMemoryOfMuchLargerOnes) {
  constexpr std::uint64_t kLarge = 4ull << 20;
  struct Case {
    const char* name;
    std::uint64_t destroyed, asked;
    bool reused;
  };
  const Case cases[] = {
      {"large in three times its size", 3 * kLarge, kLarge, true},
      {"small in three times its size", 3 * kLarge / 8, kLarge / 8, false},
      {"small in one and a half times its size", 3 * kLarge / 16, kLarge / 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto old = empty_buffer(c.destroyed);
      queue.write_buffer(old, 0, std::vector<std::byte>(c.destroyed, std::byte{0xAB}));
      ASSERT_EQ(read(old, 64), std::vector<std::byte>(64, std::byte{0xAB}));
    }
    ASSERT_TRUE(device.wait());
    const std::uint64_t before = gpu::testing::memory_reuses(device);
    auto b = empty_buffer(c.asked);
    EXPECT_EQ(gpu::testing::memory_reuses(device), before + (c.reused ? 1 : 0));
    EXPECT_EQ(read(b, c.asked), std::vector<std::byte>(c.asked, std::byte{0}));
  }
}

// A small buffer that finds no spare memory to take leaves the larger spare memory alone: a large
// buffer made after it still takes it (a photo's resources of a new size come large and small in
// turn). The first buffer, larger than any spare memory, leaves its own as the only spare.
TEST_F(Compute, ASmallBufferLeavesSpareMemoryToTheLargeOnesAfterIt) {
  constexpr std::uint64_t kLarge = 4ull << 20;
  {
    auto only = empty_buffer(16 * kLarge);
    queue.write_buffer(only, 0, std::vector<std::byte>(64, std::byte{0xAB}));
    ASSERT_EQ(read(only, 64), std::vector<std::byte>(64, std::byte{0xAB}));
  }
  ASSERT_TRUE(device.wait());
  const std::uint64_t before = gpu::testing::memory_reuses(device);
  auto small = empty_buffer(kLarge / 8);
  EXPECT_EQ(gpu::testing::memory_reuses(device), before);
  auto large = empty_buffer(2 * kLarge);
  EXPECT_EQ(gpu::testing::memory_reuses(device), before + 1);
  EXPECT_EQ(read(large, 2 * kLarge), std::vector<std::byte>(2 * kLarge, std::byte{0}));
  EXPECT_EQ(read(small, kLarge / 8), std::vector<std::byte>(kLarge / 8, std::byte{0}));
}

// Large writes done one after another: a free chunk serves a later write of half to all of its
// size, and every other free chunk goes, so the staging held is one chunk whatever sizes came
// before (a larger earlier write's is not kept beside a smaller one's).
TEST_F(Compute, StagingHeldForLargeWritesIsTheLastChunk) {
  constexpr std::uint64_t kMiB = 1ull << 20;
  struct Step {
    std::uint64_t bytes, held;
  };
  const Step steps[] = {{8 * kMiB, 8 * kMiB},  {6 * kMiB, 8 * kMiB},   {5 * kMiB, 8 * kMiB},
                        {20 * kMiB, 20 * kMiB}, {5 * kMiB, 5 * kMiB},  {20 * kMiB, 20 * kMiB}};
  auto dst = empty_buffer(20 * kMiB);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.bytes / kMiB);
    const std::vector<std::byte> data(s.bytes, std::byte{0x3C});
    queue.write_buffer(dst, 0, data);
    queue.submit({});
    ASSERT_TRUE(device.wait());
    EXPECT_EQ(gpu::testing::large_staging_bytes(device), s.held);
    EXPECT_EQ(read(dst, 64), std::vector<std::byte>(64, std::byte{0x3C}));
  }
}

// A new texture on the memory of a destroyed one full of 0xAB bytes goes without its clear only
// when a write before its first use covers it whole: every texel the writes leave out reads as
// zero, on every level. One whose caller promised to write it whole first is never cleared (what
// its writes leave out is then undefined, and left unread).
TEST_F(Compute, NewTexturesReadZerosWhereTheirFirstWritesDoNotReach) {
  constexpr std::uint32_t w = 128, h = 32;  // level 1 rows of 256 bytes, as copies want
  constexpr std::uint64_t bytes = std::uint64_t{w} * h * 4;
  using gpu::TextureUsage;
  struct Case {
    const char* name;
    std::uint32_t levels;
    gpu::Origin3D origin;
    gpu::Extent3D size;
    bool clear_skipped;
    bool promised = false;  // written_before_read
  };
  const Case cases[] = {
      {"whole", 1, {0, 0, 0}, {w, h, 1}, true},
      {"all rows but the last", 1, {0, 0, 0}, {w, h - 1, 1}, false},
      {"from the second column", 1, {1, 0, 0}, {w - 1, h, 1}, false},
      {"level 0 of two", 2, {0, 0, 0}, {w, h, 1}, false},
      {"all rows but the last, whole writes promised", 1, {0, 0, 0}, {w, h - 1, 1}, true, true},
  };
  const std::vector<std::byte> stale(bytes, std::byte{0xAB});
  const std::vector<std::byte> written(bytes, std::byte{0x5C});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const gpu::TextureDescriptor td{"t", {w, h, 1}, c.levels, 1, gpu::TextureFormat::Rgba8Unorm,
                                    TextureUsage::CopyDst | TextureUsage::CopySrc};
    {
      auto old = device.create_texture(td);
      queue.write_texture({old, 0, {}}, stale, {0, w * 4, h}, {w, h, 1});
      if (c.levels > 1) {
        queue.write_texture({old, 1, {}}, stale, {0, w * 2, h / 2}, {w / 2, h / 2, 1});
      }
      queue.submit({});
      ASSERT_TRUE(device.wait());
    }
    ASSERT_TRUE(device.wait());
    const std::uint64_t skipped = gpu::testing::clears_skipped(device);
    gpu::TextureDescriptor promised = td;
    promised.written_before_read = c.promised;
    auto t = device.create_texture(promised);
    const std::uint64_t part = std::uint64_t{c.size.width} * 4 * c.size.height;
    queue.write_texture({t, 0, c.origin}, std::span(written).first(part),
                        {0, c.size.width * 4, c.size.height}, c.size);
    auto down = empty_buffer(bytes, BufferUsage::CopyDst | BufferUsage::CopySrc);
    auto level1 = empty_buffer(bytes / 4, BufferUsage::CopyDst | BufferUsage::CopySrc);
    auto enc = device.create_command_encoder();
    enc.copy_texture_to_buffer({t, 0, {}}, {down, {0, w * 4, h}}, {w, h, 1});
    if (c.levels > 1) {
      enc.copy_texture_to_buffer({t, 1, {}}, {level1, {0, w * 2, h / 2}}, {w / 2, h / 2, 1});
    }
    queue.submit({enc.finish()});
    EXPECT_EQ(gpu::testing::clears_skipped(device) - skipped, c.clear_skipped ? 1u : 0u);
    std::vector<std::byte> expected(bytes, std::byte{0});
    for (std::uint32_t y = c.origin.y; y < c.origin.y + c.size.height; ++y) {
      for (std::uint32_t x = c.origin.x; x < c.origin.x + c.size.width; ++x) {
        std::fill_n(expected.begin() + (std::size_t{y} * w + x) * 4, 4, std::byte{0x5C});
      }
    }
    std::vector<std::byte> got = read(down, bytes);
    if (c.promised) got.resize(part), expected.resize(part);
    EXPECT_EQ(got, expected);
    if (c.levels > 1) {
      EXPECT_EQ(read(level1, bytes / 4), std::vector<std::byte>(bytes / 4, std::byte{0}));
    }
  }
}

// A buffer on the memory of a destroyed one full of 0xAB bytes goes without clearing it only
// where its first use writes it whole (or writes a texture copy's rows, the bytes before, between
// and after them then cleared alone): whatever that use leaves out reads as zero, never as the
// old bytes, for a mappable buffer as for any other.
TEST_F(Compute, NewBuffersReadZerosWhereTheirFirstUseDoesNotWrite) {
  constexpr std::uint32_t tw = 64, th = 8;  // a texture of rows of 256 bytes
  constexpr std::uint64_t bytes = std::uint64_t{tw} * th * 4;
  constexpr auto kMapped = BufferUsage::MapRead | BufferUsage::CopyDst;
  enum class First : std::uint8_t { Copy, Write, TextureRows, Map };
  struct Case {
    const char* name;
    First first;
    BufferUsage usage;
    std::uint64_t offset, size;          // of a copy or write
    std::uint32_t width, height, pitch;  // of a texture copy, from `offset`
    bool clear_skipped;
  };
  const Case cases[] = {
      {"copy of the whole", First::Copy, kStorage, 0, bytes, 0, 0, 0, true},
      {"copy past the first 256 bytes", First::Copy, kStorage, 256, bytes - 256, 0, 0, 0, false},
      {"write of the whole", First::Write, kStorage, 0, bytes, 0, 0, 0, true},
      {"write of the first half", First::Write, kStorage, 0, bytes / 2, 0, 0, 0, false},
      {"tight texture rows", First::TextureRows, kStorage, 0, 0, tw, th, tw * 4, true},
      {"tight texture rows, one short", First::TextureRows, kStorage, 0, 0, tw, th - 1, tw * 4,
       true},
      {"padded texture rows", First::TextureRows, kStorage, 0, 0, 48, th, 256, true},
      {"padded rows into a mappable buffer", First::TextureRows, kMapped, 256, 0, 40, 6, 256, true},
      {"a mapping before any use", First::Map, kMapped, 0, 0, 0, 0, 0, false},
  };
  const std::vector<std::byte> stale(bytes, std::byte{0xAB});
  const std::vector<std::byte> written(bytes, std::byte{0x5C});
  auto texture = device.create_texture({"t",
                                        {tw, th, 1},
                                        1,
                                        1,
                                        gpu::TextureFormat::Rgba8Unorm,
                                        gpu::TextureUsage::CopyDst | gpu::TextureUsage::CopySrc});
  queue.write_texture({texture, 0, {}}, written, {0, tw * 4, th}, {tw, th, 1});
  auto source = buffer_with(written);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto old = empty_buffer(bytes, c.usage == kMapped ? kStorage : c.usage);
      queue.write_buffer(old, 0, stale);
      ASSERT_EQ(read(old, bytes), stale);
    }
    ASSERT_TRUE(device.wait());
    const std::uint64_t reuses = gpu::testing::memory_reuses(device);
    const std::uint64_t skipped = gpu::testing::buffer_clears_skipped(device);
    auto b = empty_buffer(bytes, c.usage);
    ASSERT_EQ(gpu::testing::memory_reuses(device), reuses + 1);
    std::vector<std::byte> expected(bytes, std::byte{0});
    const auto mark = [&](std::uint64_t at, std::uint64_t n) {
      std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(at), n, std::byte{0x5C});
    };
    auto enc = device.create_command_encoder();
    if (c.first == First::Copy) {
      enc.copy_buffer_to_buffer(source, 0, b, c.offset, c.size);
      mark(c.offset, c.size);
    } else if (c.first == First::Write) {
      queue.write_buffer(b, c.offset, std::span(written).first(c.size));
      mark(c.offset, c.size);
    } else if (c.first == First::TextureRows) {
      enc.copy_texture_to_buffer({texture, 0, {}}, {b, {c.offset, c.pitch, c.height}},
                                 {c.width, c.height, 1});
      for (std::uint32_t y = 0; y < c.height; ++y) mark(c.offset + y * c.pitch, c.width * 4);
    }
    queue.submit({enc.finish()});
    EXPECT_EQ(gpu::testing::buffer_clears_skipped(device) - skipped, c.clear_skipped ? 1u : 0u);
    EXPECT_EQ(c.usage == kMapped ? map_read(b, bytes) : read(b, bytes), expected);
  }
}

// A texture write from lent bytes and a copy into a buffer on the caller's memory. Where the
// device imports host memory the GPU reads and writes that memory in place: the lent bytes (and
// the owners given) are held until the work has run, and the caller's bytes around the copy's
// rows stay as they were; copies into it may have tight rows. With imports turned off the write
// copies the bytes at once and no buffer on host memory is made, so the copy goes through a
// buffer of the device's own.
TEST_F(Compute, LentTextureWritesAndBuffersOnHostMemory) {
  if (!device.imports_host_memory()) GTEST_SKIP() << "the driver imports no host memory";
  struct Restore {
    gpu::Device d;
    ~Restore() { gpu::testing::import_host_memory(d, true); }
  } restore{device};
  constexpr std::uint32_t w = 50, h = 6;
  constexpr std::uint32_t lent_at = 12, lent_pitch = 220;  // 55 texels a row
  constexpr std::uint32_t host_at = 8, host_pitch = 256;
  constexpr std::uint64_t host_bytes = std::uint64_t{host_pitch} * h;
  const auto pixel = [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    return static_cast<std::byte>(x * 7 + y * 31 + c * 3);
  };
  for (const bool imports : {true, false}) {
    SCOPED_TRACE(imports ? "imports" : "no imports");
    gpu::testing::import_host_memory(device, imports);
    EXPECT_EQ(device.imports_host_memory(), imports);
    const std::uint64_t made = gpu::testing::host_imports(device);

    auto lent = std::make_shared<std::vector<std::byte>>(lent_at + lent_pitch * h, std::byte{0x11});
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t i = 0; i < w * 4; ++i) {
        (*lent)[lent_at + y * lent_pitch + i] = pixel(i / 4, y, i % 4);
      }
    }
    auto t = device.create_texture({"t",
                                    {w, h, 1},
                                    1,
                                    1,
                                    gpu::TextureFormat::Rgba8Unorm,
                                    gpu::TextureUsage::CopyDst | gpu::TextureUsage::CopySrc});
    queue.write_texture_lent({t, 0, {}}, *lent, {lent_at, lent_pitch, h}, {w, h, 1}, lent);
    const std::weak_ptr<std::vector<std::byte>> lent_alive = lent;
    if (!imports) std::fill(lent->begin(), lent->end(), std::byte{0x22});  // copied already
    lent.reset();
    EXPECT_EQ(lent_alive.expired(), !imports);

    std::vector<std::byte> host(host_at + host_bytes + 64, std::byte{0xEE});
    auto owner = std::make_shared<int>(0);
    const std::weak_ptr<int> owner_alive = owner;
    auto onto = device.create_buffer_on_host(
        {"onto", std::span(host).subspan(host_at, host_bytes), BufferUsage::CopyDst, owner});
    owner.reset();
    ASSERT_EQ(static_cast<bool>(onto), imports);
    auto own = empty_buffer(host_bytes);
    auto enc = device.create_command_encoder();
    enc.copy_texture_to_buffer({t, 0, {}}, {onto ? onto : own, {0, host_pitch, h}}, {w, h, 1});
    queue.submit({enc.finish()});
    ASSERT_TRUE(device.wait());
    EXPECT_TRUE(lent_alive.expired());
    EXPECT_EQ(gpu::testing::host_imports(device) - made, imports ? 2u : 0u);

    // Rows of the pixels; around them the caller's 0xEE bytes, or a new buffer's zeros.
    std::vector<std::byte> expected(host.size(), std::byte{0xEE});
    std::vector<std::byte> got = host;
    if (!imports) {
      std::fill_n(expected.begin() + host_at, host_bytes, std::byte{0});
      const auto copied = read(own, host_bytes);
      std::copy(copied.begin(), copied.end(), got.begin() + host_at);
    }
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t i = 0; i < w * 4; ++i) {
        expected[host_at + y * host_pitch + i] = pixel(i / 4, y, i % 4);
      }
    }
    EXPECT_EQ(got, expected);
    if (onto) {
      // Tight rows, which only the caller's memory takes.
      std::vector<std::byte> tight(std::uint64_t{w} * 4 * h, std::byte{0xEE});
      auto tight_onto = device.create_buffer_on_host({"tight", tight, BufferUsage::CopyDst, {}});
      ASSERT_TRUE(tight_onto);
      auto tight_enc = device.create_command_encoder();
      tight_enc.copy_texture_to_buffer({t, 0, {}}, {tight_onto, {0, w * 4, h}}, {w, h, 1});
      queue.submit({tight_enc.finish()});
      ASSERT_TRUE(device.wait());
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t i = 0; i < w * 4; ++i) {
          ASSERT_EQ(tight[y * w * 4 + i], pixel(i / 4, y, i % 4)) << y << " " << i;
        }
      }
      EXPECT_FALSE(owner_alive.expired());
      onto = {};
      ASSERT_TRUE(device.wait());
    }
    EXPECT_TRUE(owner_alive.expired());
  }
}

}  // namespace
}  // namespace gpu_test
