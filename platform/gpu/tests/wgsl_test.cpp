// WGSL through the whole layer: modules, layouts derived from entry points, explicit layouts
// checked against the shader, and kernels whose results the CPU predicts. Skipped in builds
// without the WGSL front end.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "platform/gpu/tests/gpu_fixture.h"

namespace gpu_test {
namespace {

using gpu::BufferUsage;
using gpu::ErrorKind;

// Fixture that builds pipelines from WGSL text and turns a device error into a failure of the test
// that asked for the pipeline.
class Wgsl : public GpuTest {
 protected:
  // The availability check comes first because GTEST_SKIP returns from SetUp at once:
  // GpuTest::SetUp() is then not run, and gtest leaves out the test body.
  void SetUp() override {
    if (!gpu::testing::wgsl_available()) GTEST_SKIP() << "the WGSL front end is not built";
    GpuTest::SetUp();
  }

  // Creates module and pipeline inside two error scopes, so a compile or validation problem shows
  // up in the calling test with its message. ADD_FAILURE is not fatal: the pipeline is returned
  // even after an error and the test goes on with it. A default layout asks for one derived from
  // the shader. An empty entry_point is passed on as it is, which the tests do only for sources
  // with a single entry point.
  gpu::ComputePipeline wgsl_pipeline(const std::string& source, const std::string& entry_point = {},
                                     gpu::PipelineLayout layout = {},
                                     std::vector<std::pair<std::string, double>> constants = {}) {
    device.push_error_scope(ErrorKind::Validation);
    device.push_error_scope(ErrorKind::Internal);
    gpu::ComputePipelineDescriptor d;
    d.label = entry_point.empty() ? "wgsl" : entry_point;
    d.module = device.create_shader_module({"wgsl", source});
    d.entry_point = entry_point;
    d.layout = layout;
    d.constants = std::move(constants);
    auto p = device.create_compute_pipeline(d);
    // Scopes close in the reverse order of opening, so the first pop belongs to Internal and the
    // second to Validation. Swapping the two would mislabel the messages.
    if (auto e = device.pop_error_scope()) ADD_FAILURE() << "internal: " << e->message;
    if (auto e = device.pop_error_scope()) ADD_FAILURE() << "validation: " << e->message;
    return p;
  }
};

TEST_F(Wgsl, VectorAddWithADerivedLayout) {
  auto p = wgsl_pipeline(R"(
@group(0) @binding(0) var<storage, read> a: array<f32>;
@group(0) @binding(1) var<storage, read> b: array<f32>;
@group(0) @binding(2) var<storage, read_write> c: array<f32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = gid.x;
  if (i >= arrayLength(&c)) { return; }
  c[i] = a[i] + b[i];
}
)");
  // 777 is deliberately no multiple of the workgroup size, so the last workgroup runs past the end
  // of the data and the arrayLength check in the kernel matters.
  constexpr std::size_t n = 777;
  std::vector<float> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Multiples of 0.25 this small, and their sums with 3, are exact in a float, which is why the
    // results can be compared with ASSERT_EQ instead of a tolerance.
    a[i] = 0.25f * static_cast<float>(i);
    b[i] = 3.0f;
  }
  auto ba = buffer_with(bytes_of(a)), bb = buffer_with(bytes_of(b));
  auto bc = empty_buffer(n * 4);
  // The group count rounds up: (777 + 63) / 64 = 13 workgroups, or 832 invocations, of which the
  // last 55 return without writing.
  dispatch(p, group(p, 0, {whole(0, ba), whole(1, bb), whole(2, bc)}), (n + 63) / 64);
  const auto c = read_as<float>(bc, n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(c[i], a[i] + b[i]) << i;
}

// The two entry points share one module but use different bindings: first needs 0 and 2, second
// needs 1 and 2. A layout taken from the module as a whole would have three entries for both.
TEST_F(Wgsl, DerivedLayoutsHoldOnlyTheBindingsAnEntryPointUses) {
  const std::string source = R"(
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<uniform> unused: vec4<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
fn put(i: u32, v: u32) { output[i] = v; }
@compute @workgroup_size(1)
fn first(@builtin(global_invocation_id) g: vec3<u32>) { put(g.x, input[g.x] * 2u); }
@compute @workgroup_size(1)
fn second(@builtin(global_invocation_id) g: vec3<u32>) { put(g.x, unused.x); }
)";
  auto p = wgsl_pipeline(source, "first");
  const auto entries = p.get_bind_group_layout(0).entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].binding, 0u);
  EXPECT_EQ(entries[1].binding, 2u);  // reached through put()
  const std::vector<std::uint32_t> in{5, 6};
  auto bi = buffer_with(bytes_of(in));
  auto bo = empty_buffer(8);
  // The bind group leaves out binding 1, which fits only because the derived layout has no entry
  // for it. Two workgroups of one invocation each double 5 and 6.
  dispatch(p, group(p, 0, {whole(0, bi), whole(2, bo)}), 2);
  EXPECT_EQ(read_as<std::uint32_t>(bo, 2), (std::vector<std::uint32_t>{10, 12}));
  EXPECT_EQ(wgsl_pipeline(source, "second").get_bind_group_layout(0).entries().size(), 2u);
}

// One module, pipelines of several sets of override values: each computes with its own, a bind
// group made for one serves the others, and constants the module cannot take are refused.
TEST_F(Wgsl, OverridesSetByEachPipelinesConstants) {
  const std::string source = R"(
@id(7) override SCALE: f32 = 2.0;
override OFFSET: i32;
override FLIP = false;
@group(0) @binding(0) var<storage, read> a: array<f32>;
@group(0) @binding(1) var<storage, read_write> c: array<f32>;
fn scaled(x: f32) -> f32 { return x * SCALE + f32(OFFSET); }
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = gid.x;
  if (i >= arrayLength(&c)) { return; }
  var v = scaled(a[i]);
  if (FLIP) { v = -v; }
  c[i] = v + SCALE * 0.5;
}
)";
  constexpr std::size_t n = 100;
  std::vector<float> a(n);
  // Multiples of 0.75 shifted by 20 keep every step of the kernel exact in a float, and the
  // negative values at the start make the sign change of FLIP visible in both directions.
  for (std::size_t i = 0; i < n; ++i) a[i] = 0.75f * static_cast<float>(i) - 20.0f;
  auto ba = buffer_with(bytes_of(a));
  auto bc = empty_buffer(n * 4);
  // Only OFFSET is given, so SCALE keeps its default 2 and FLIP stays false. The kernel computes a
  // * 2 + 3, then adds SCALE * 0.5 = 1.
  auto first = wgsl_pipeline(source, "main", {}, {{"OFFSET", 3}});
  // SCALE is addressed by its @id as "7", not by name. OFFSET is an i32, so -2.5 is cut to -2, and
  // any non-zero number makes FLIP true: the result is -(a * 0.5 - 2) + 0.25.
  auto second = wgsl_pipeline(source, "main", {}, {{"7", 0.5}, {"OFFSET", -2.5}, {"FLIP", 1}});
  // The group comes from the first pipeline's derived layout and is also bound with the second, so
  // both derived layouts have to be compatible although the pipelines were created separately.
  const auto shared = group(first, 0, {whole(0, ba), whole(1, bc)});
  dispatch(first, shared, 2);
  auto c = read_as<float>(bc, n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(c[i], (a[i] * 2.0f + 3.0f) + 1.0f) << i;
  dispatch(second, shared, 2);
  c = read_as<float>(bc, n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(c[i], -(a[i] * 0.5f - 2.0f) + 0.25f) << i;
  // The error scopes in wgsl_pipeline() are closed by now, so this looks for errors raised outside
  // them, such as one from using the shared group with the second pipeline.
  EXPECT_TRUE(uncaptured.empty());

  // Each row pairs a set of constants with a part of the message it must cause. The first leaves
  // OFFSET without a value, the second uses the name of an override that has an @id and so answers
  // only to "7", and the third exceeds the i32 maximum of 2147483647.
  const std::pair<std::vector<std::pair<std::string, double>>, const char*> refused[] = {
      {{}, "override 'OFFSET' has no default"},
      {{{"OFFSET", 1}, {"SCALE", 1}}, "\"SCALE\" names no override"},
      {{{"OFFSET", 1e10}}, "does not fit i32"},
  };
  for (const auto& [constants, message] : refused) {
    device.push_error_scope(ErrorKind::Validation);
    gpu::ComputePipelineDescriptor d;
    d.label = "refused";
    d.module = device.create_shader_module({"wgsl", source});
    d.constants = constants;
    device.create_compute_pipeline(d);
    const auto e = device.pop_error_scope();
    ASSERT_TRUE(e.has_value()) << message;
    EXPECT_NE(e->message.find(message), std::string::npos) << e->message;
  }
}

TEST_F(Wgsl, InvalidSourceNamesLineAndColumnEveryTime) {
  const std::string source =
      "@compute @workgroup_size(1)\nfn main() {\n  let x = undefined_name;\n}\n";
  // The same source is compiled twice, so the full message must come back on a repeat as well, not
  // only the first time the text is seen.
  for (int i = 0; i < 2; ++i) {
    device.push_error_scope(ErrorKind::Validation);
    auto m = device.create_shader_module({"broken", source});
    auto e = device.pop_error_scope();
    ASSERT_TRUE(e.has_value()) << i;
    // The label given to the module has to be part of the message, so that a reader can tell which
    // shader failed.
    EXPECT_NE(e->message.find("\"broken\""), std::string::npos) << e->message;
    EXPECT_NE(e->message.find(" 3:"), std::string::npos) << e->message;  // line 3
    EXPECT_TRUE(m.entry_points().empty());
    // And the pipeline from it is one more validation error, not a crash.
    device.push_error_scope(ErrorKind::Validation);
    gpu::ComputePipelineDescriptor d;
    // A module that failed to compile is still a usable handle: it has no entry points, and
    // passing it on must end in a captured error.
    d.module = m;
    device.create_compute_pipeline(d);
    EXPECT_TRUE(device.pop_error_scope().has_value());
  }
}

TEST_F(Wgsl, ExplicitLayoutMismatchIsAValidationError) {
  const std::string source = R"(
@group(0) @binding(0) var<storage, read> a: array<u32>;
@group(0) @binding(1) var<storage, read_write> b: array<u32>;
@compute @workgroup_size(1) fn main() { b[0] = a[0]; }
)";
  using gpu::BufferBindingType;
  // Builds a pipeline with an explicit layout of two buffer bindings and returns the validation
  // error, if there is one. The scope opens after the bind group layout is made, so the result
  // reflects the module, the pipeline layout and the match between layout and shader.
  const auto make = [&](BufferBindingType t0, BufferBindingType t1) {
    auto bgl = device.create_bind_group_layout({"bgl",
                                                {{0, gpu::BufferBindingLayout{t0, false, 0}},
                                                 {1, gpu::BufferBindingLayout{t1, false, 0}}}});
    device.push_error_scope(ErrorKind::Validation);
    gpu::ComputePipelineDescriptor d;
    d.module = device.create_shader_module({"m", source});
    d.layout = device.create_pipeline_layout({"l", {bgl}});
    device.create_compute_pipeline(d);
    return device.pop_error_scope();
  };
  // The only matching pair: the shader declares binding 0 as read and binding 1 as read_write.
  // Each call below changes one of the two types, so each error has a single cause.
  EXPECT_FALSE(make(BufferBindingType::ReadOnlyStorage, BufferBindingType::Storage).has_value());
  // A writable binding is refused for a read-only variable too: the access has to be equal, not
  // merely sufficient.
  EXPECT_TRUE(make(BufferBindingType::Storage, BufferBindingType::Storage).has_value());
  EXPECT_TRUE(
      make(BufferBindingType::ReadOnlyStorage, BufferBindingType::ReadOnlyStorage).has_value());
  EXPECT_TRUE(make(BufferBindingType::Uniform, BufferBindingType::Storage).has_value());
}

TEST_F(Wgsl, TextureSampleStorageWriteAndPaddedCopy) {
  // One 8x8 workgroup covers the 6x2 image and the surplus invocations return. Sampling at (g +
  // 0.5) / size hits texel centres, where linear filtering gives the texel itself, so out16 holds
  // twice the source. The unfiltered load reads the row mirrored, so out8 shows swapped or shifted
  // columns.
  auto p = wgsl_pipeline(R"(
@group(0) @binding(0) var src: texture_2d<f32>;
@group(0) @binding(1) var smp: sampler;
@group(0) @binding(2) var out8: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(3) var out16: texture_storage_2d<rgba16float, write>;
@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) g: vec3<u32>) {
  let size = textureDimensions(src);
  if (g.x >= size.x || g.y >= size.y) { return; }
  let uv = (vec2<f32>(g.xy) + 0.5) / vec2<f32>(size);
  let s = textureSampleLevel(src, smp, uv, 0.0);
  let m = textureLoad(src, vec2<i32>(i32(size.x) - 1 - i32(g.x), i32(g.y)), 0);
  textureStore(out8, vec2<i32>(g.xy), vec4<f32>(1.0) - m);
  textureStore(out16, vec2<i32>(g.xy), s * 2.0);
}
)");
  constexpr std::uint32_t w = 6, h = 2;
  std::vector<std::uint8_t> px(w * h * 4);
  // The cast wraps at 256, for example 24 * 11 = 264 becomes 8, so the bytes spread over the whole
  // range without a table.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 11);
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
  // The upload rows are tightly packed at w * 4 = 24 bytes. The 256-byte row alignment applies to
  // the copies between textures and buffers on the encoder, not to write_texture.
  queue.write_texture({src, 0, {}}, std::as_bytes(std::span(px)), {0, w * 4, h}, {w, h, 1});
  gpu::SamplerDescriptor sd;
  sd.mag_filter = sd.min_filter = gpu::FilterMode::Linear;
  auto g = group(p, 0,
                 {{0, src.create_view()},
                  {1, device.create_sampler(sd)},
                  {2, out8.create_view()},
                  {3, out16.create_view()}});
  // WebGPU wants bytes per row in a texture-to-buffer copy to be a multiple of 256. The rows hold
  // only 24 and 48 bytes of data, so the rest is padding and the checks below must step by 256 per
  // row.
  auto r8 = empty_buffer(256 * h, BufferUsage::CopyDst | BufferUsage::CopySrc);
  auto r16 = empty_buffer(256 * h, BufferUsage::CopyDst | BufferUsage::CopySrc);
  auto enc = device.create_command_encoder();
  {
    auto pass = enc.begin_compute_pass();
    pass.set_pipeline(p);
    pass.set_bind_group(0, g);
    pass.dispatch_workgroups(1, 1);
  }
  enc.copy_texture_to_buffer({out8, 0, {}}, {r8, {0, 256, h}}, {w, h, 1});
  enc.copy_texture_to_buffer({out16, 0, {}}, {r16, {0, 256, h}}, {w, h, 1});
  queue.submit({enc.finish()});
  const auto b8 = read(r8, 256 * h);
  const auto b16 = read(r16, 256 * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (std::uint32_t c = 0; c < 4; ++c) {
        // The kernel stores one minus the mirrored texel, which in 8-bit steps is 255 minus the
        // byte. At x = 0, y = 0, c = 0 the source byte is px[20] = 220, so 35 is expected.
        EXPECT_EQ(static_cast<std::uint8_t>(b8[y * 256 + x * 4 + c]),
                  255 - px[(y * w + w - 1 - x) * 4 + c]);
        std::uint16_t half = 0;
        // An rgba16float texel takes 8 bytes, 2 for each channel. memcpy reads the half without an
        // alignment or aliasing problem.
        std::memcpy(&half, &b16[y * 256 + x * 8 + c * 2], 2);
        // 2 x/255 as a half float: read back through its exponent and mantissa.
        const int e = (half >> 10) & 31;
        // Exponent 0 means a subnormal, mantissa * 2^-24. Otherwise the hidden bit 1024 is added
        // and the scale is e - 25: the half for 2.0 has e = 16 and mantissa 0, giving 1024 * 2^-9
        // = 2. The sign bit is ignored because the values lie between 0 and 2.
        const float v = e == 0 ? std::ldexp(float(half & 1023), -24)
                               : std::ldexp(float((half & 1023) | 1024), e - 25);
        // Neighbouring halves between 1 and 2 are 2^-10, about 0.001, apart, so 2e-3 leaves room
        // for rounding while still telling 8-bit steps of 2/255, about 0.008, apart.
        EXPECT_NEAR(v, 2.0f * px[(y * w + x) * 4 + c] / 255.0f, 2e-3f);
      }
    }
  }
}

// Loads from a constant level 0 take a shorter path than loads from a level known only at run
// time; both keep the coordinate within the texture, so they agree texel for texel, edges too.
TEST_F(Wgsl, LevelZeroLoadsAgreeWithRuntimeLevelLoadsPastTheEdges) {
  // The signed coordinate runs from -2 to 5 across and -2 to 3 down over a 4x2 texture, so it
  // passes all four edges. The level taken from g.z is 0 in this dispatch, but the shader cannot
  // know that in advance. The third load uses unsigned coordinates, which can pass only the right
  // and bottom edges.
  auto p = wgsl_pipeline(R"(
@group(0) @binding(0) var src: texture_2d<f32>;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= 8u || g.y >= 6u) { return; }
  let q = vec2<i32>(g.xy) - vec2<i32>(2);
  let level = i32(g.z);
  let i = (g.y * 8u + g.x) * 3u;
  out[i] = pack4x8unorm(textureLoad(src, q, 0));
  out[i + 1u] = pack4x8unorm(textureLoad(src, q, level));
  out[i + 2u] = pack4x8unorm(textureLoad(src, vec2<u32>(g.xy) + vec2<u32>(1u), 0u));
}
)");
  constexpr std::uint32_t w = 4, h = 2;
  std::vector<std::uint8_t> px(w * h * 4);
  // 37 is odd, so the 32 bytes are all different after wrapping at 256, and a load from a wrong
  // texel cannot pass by chance.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 37 + 5);
  using gpu::TextureUsage;
  auto src = device.create_texture({"src",
                                    {w, h, 1},
                                    1,
                                    1,
                                    gpu::TextureFormat::Rgba8Unorm,
                                    TextureUsage::TextureBinding | TextureUsage::CopyDst});
  queue.write_texture({src, 0, {}}, std::as_bytes(std::span(px)), {0, w * 4, h}, {w, h, 1});
  // 8 * 6 invocations write 3 words of 4 bytes each, 576 bytes in all.
  constexpr std::uint64_t n = 8 * 6 * 3 * 4;
  auto out = empty_buffer(n, BufferUsage::Storage | BufferUsage::CopySrc);
  auto g = group(p, 0, {{0, src.create_view()}, {1, gpu::BufferBinding{out}}});
  auto enc = device.create_command_encoder();
  {
    auto pass = enc.begin_compute_pass();
    pass.set_pipeline(p);
    pass.set_bind_group(0, g);
    pass.dispatch_workgroups(1, 1);
  }
  queue.submit({enc.finish()});
  const auto b = read(out, n);
  // The expected value on the CPU: clamp both coordinates, then pack the four bytes with the first
  // in the lowest bits, as pack4x8unorm does. For (-2, -2) this is texel 0 with bytes 5, 42, 79
  // and 116, so 0x744F2A05.
  auto texel = [&](int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(std::clamp(y, 0, int{h} - 1)) * w +
                            static_cast<std::size_t>(std::clamp(x, 0, int{w} - 1))) * 4;
    std::uint32_t v = 0;
    for (int c = 3; c >= 0; --c) v = v << 8 | px[at + static_cast<std::size_t>(c)];
    return v;
  };
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      std::uint32_t got[3];
      // Each invocation owns 12 consecutive bytes at index y * 8 + x, matching the index i in the
      // shader.
      std::memcpy(got, &b[static_cast<std::size_t>(y * 8 + x) * 12], 12);
      EXPECT_EQ(got[0], texel(x - 2, y - 2));
      // The run-time level is compared with the constant one, which the line above has already
      // checked against the CPU, so a failure here alone points to the run-time path.
      EXPECT_EQ(got[1], got[0]);
      EXPECT_EQ(got[2], texel(x + 1, y + 1));
    }
  }
}

TEST_F(Wgsl, AtomicHistogramAndUniformBlock) {
  auto hist = wgsl_pipeline(R"(
@group(0) @binding(0) var<storage, read> v: array<u32>;
@group(0) @binding(1) var<storage, read_write> bins: array<atomic<u32>>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= arrayLength(&v)) { return; }
  atomicAdd(&bins[v[g.x] & 255u], 1u);
}
)");
  std::vector<std::uint32_t> v(5000), expect(256, 0);
  // The bin of each value is counted here with the same mask as in the kernel. Many values share a
  // bin, so a lost update between parallel invocations would leave a count too low.
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<std::uint32_t>(i * i * 2654435761u);
    ++expect[v[i] & 255];
  }
  auto bv = buffer_with(bytes_of(v));
  // 256 bins of 4 bytes. atomicAdd only adds, so the comparison also relies on the bins starting
  // at zero.
  auto bins = empty_buffer(1024);
  dispatch(hist, group(hist, 0, {whole(0, bv), whole(1, bins)}), (5000 + 63) / 64);
  EXPECT_EQ(read_as<std::uint32_t>(bins, 256), expect);

  auto uni = wgsl_pipeline(R"(
struct Params { dims: vec4<f32>, table: array<vec4<f32>, 4>, scale: f32 }
@group(0) @binding(0) var<uniform> P: Params;
@group(0) @binding(1) var<storage, read_write> o: array<f32>;
@compute @workgroup_size(4)
fn main(@builtin(local_invocation_index) i: u32) { o[i] = P.table[i].y * P.scale + P.dims.x; }
)");
  // Offsets of the uniform block in floats: dims at 0, the four table vectors from 4, scale at 20.
  // The struct is 84 bytes long and rounds up to its 16-byte alignment, 96 bytes, hence 24 floats.
  std::vector<float> block(24, 0.0f);
  block[0] = 100.0f;
  // Only the y component of each table entry is set, to 1, 2, 3 and 4; a wrong array stride would
  // read one of the zeros instead. With scale 3 and dims.x 100 the results are 103, 106, 109 and
  // 112.
  for (int i = 0; i < 4; ++i) block[4 + i * 4 + 1] = static_cast<float>(i + 1);
  block[20] = 3.0f;
  auto u = buffer_with(bytes_of(block), BufferUsage::Uniform | BufferUsage::CopyDst);
  auto out = empty_buffer(16);
  dispatch(uni, group(uni, 0, {whole(0, u), whole(1, out)}), 1);
  EXPECT_EQ(read_as<float>(out, 4), (std::vector<float>{103, 106, 109, 112}));
}

TEST_F(Wgsl, WgslArithmeticWhereGlslDiffers) {
  // The operands come from buffers because WGSL rejects a division by zero or an overflow it can
  // see in a constant expression. Read at run time, the same operations have defined results.
  auto p = wgsl_pipeline(R"(
@group(0) @binding(0) var<storage, read> i_in: array<i32>;
@group(0) @binding(1) var<storage, read> f_in: array<f32>;
@group(0) @binding(2) var<storage, read_write> i_out: array<i32>;
@group(0) @binding(3) var<storage, read_write> f_out: array<f32>;
@compute @workgroup_size(1)
fn main() {
  let a = i_in[0];      // -7
  let zero = i_in[1];   // 0
  let big = i_in[2];    // 33
  let imin = i_in[3];   // i32 min
  let m1 = i_in[4];     // -1
  i_out[0] = a / zero;
  i_out[1] = a % zero;
  i_out[2] = imin / m1;
  i_out[3] = imin % m1;
  i_out[4] = bitcast<i32>(1u << u32(big));
  i_out[5] = -8 >> u32(big);
  i_out[6] = i32(f_in[1]);   // 3e9 saturates
  i_out[7] = i32(-f_in[1]);
  i_out[8] = bitcast<i32>(u32(-f_in[2]));  // -1.5 -> 0
  i_out[9] = bitcast<i32>(u32(f_in[3]));   // 5e9 saturates
  i_out[10] = bitcast<i32>(u32(i_in[5]) / u32(zero));
  i_out[11] = select(1, 2, a < zero);
  f_out[0] = f_in[0] % 2.0;                // -7.5 % 2 = -1.5
}
)");
  const std::vector<std::int32_t> ii{-7, 0, 33, INT_MIN, -1, 9};
  const std::vector<float> ff{-7.5f, 3e9f, 1.5f, 5e9f};
  auto bi = buffer_with(bytes_of(ii)), bf = buffer_with(bytes_of(ff));
  auto oi = empty_buffer(12 * 4), of = empty_buffer(4);
  dispatch(p, group(p, 0, {whole(0, bi), whole(1, bf), whole(2, oi), whole(3, of)}), 1);
  const auto r = read_as<std::int32_t>(oi, 12);
  // Division by zero gives the dividend and its remainder 0; the i32 minimum over -1 gives itself
  // with remainder 0. Shift counts use the low five bits, so 33 shifts by 1: 1 becomes 2 and -8
  // becomes -4. Float conversions saturate, and 5e9 as u32 has all bits set, which reads as -1.
  EXPECT_EQ(r,
            (std::vector<std::int32_t>{-7, 0, INT_MIN, 0, 2, -4, INT_MAX, INT_MIN, 0, -1, 9, 2}));
  // WGSL's remainder takes the sign of the dividend. GLSL's mod() rounds down instead and would
  // give 0.5.
  EXPECT_EQ(read_as<float>(of, 1)[0], -1.5f);
}

TEST_F(Wgsl, WorkgroupTileBehindABarrierAndZeroedWorkgroupMemory) {
  // Each workgroup loads 64 values and one halo value on each side, then sums three neighbours.
  auto p = wgsl_pipeline(R"(
@group(0) @binding(0) var<storage, read> src: array<f32>;
@group(0) @binding(1) var<storage, read_write> dst: array<f32>;
var<workgroup> tile: array<f32, 66>;
var<workgroup> untouched: array<u32, 64>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) g: vec3<u32>, @builtin(local_invocation_index) li: u32,
        @builtin(workgroup_id) wg: vec3<u32>) {
  let n = i32(arrayLength(&src));
  let base = i32(wg.x) * 64 - 1;
  tile[li] = src[u32(clamp(base + i32(li), 0, n - 1))];
  if (li < 2u) { tile[64u + li] = src[u32(clamp(base + 64 + i32(li), 0, n - 1))]; }
  workgroupBarrier();
  if (i32(g.x) >= n) { return; }
  dst[g.x] = tile[li] + tile[li + 1u] + tile[li + 2u] + f32(untouched[li]);
}
)");
  constexpr int n = 200;
  std::vector<float> src(n);
  for (int i = 0; i < n; ++i) src[i] = static_cast<float>((i * 7) % 13);
  auto bs = buffer_with(bytes_of(src));
  auto bd = empty_buffer(n * 4);
  // Four workgroups make 256 invocations for 200 values. The surplus ones still fill the tile: the
  // last value, index 199, has li = 7 and needs tile[9], which invocation 201 loads, clamped to
  // src[199].
  dispatch(p, group(p, 0, {whole(0, bs), whole(1, bd)}), (n + 63) / 64);
  const auto d = read_as<float>(bd, n);
  for (int i = 0; i < n; ++i) {
    // The clamped neighbours match the shader's clamp: the first element counts itself twice, and
    // so does the last.
    const float want = src[std::max(i - 1, 0)] + src[i] + src[std::min(i + 1, n - 1)];
    ASSERT_EQ(d[i], want) << i;
  }
}

TEST_F(Wgsl, IndexingPastArraysAndBuffersGivesWgslsResults) {
  // The index is loaded from a buffer, so the shader compiler cannot reject it as a constant out
  // of range. The value 9 lies past the four-element table and past the one-element idx;
  // multiplied by 1000 it lies far past the two words of out.
  auto p = wgsl_pipeline(R"(
@group(0) @binding(0) var<storage, read> idx: array<u32>;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;
var<private> table: array<u32, 4> = array<u32, 4>(10u, 20u, 30u, 40u);
@compute @workgroup_size(1)
fn main() {
  let i = idx[0];             // 9: past both arrays
  out[0] = table[i];          // fixed-size: clamped to the last element
  out[i * 1000u] = 5u;        // runtime-sized: dropped, never a stray store
  out[1] = idx[i];            // a read past the buffer stays inside it or reads zero
}
)");
  const std::vector<std::uint32_t> idx{9};
  std::vector<std::uint32_t> canary_data(1024, 0x5A5A5A5Au);
  auto bi = buffer_with(bytes_of(idx));
  auto bo = empty_buffer(8);
  // This buffer is never bound to the kernel, so a changed word in it can only come from a store
  // that left its own buffer.
  auto canary = buffer_with(bytes_of(canary_data));
  dispatch(p, group(p, 0, {whole(0, bi), whole(1, bo)}), 1);
  const auto o = read_as<std::uint32_t>(bo, 2);
  EXPECT_EQ(o[0], 40u);
  // Both outcomes are allowed for the read: clamping returns the only element, which is 9, and a
  // robust read outside the buffer may return 0.
  EXPECT_TRUE(o[1] == 0u || o[1] == 9u) << o[1];
  EXPECT_EQ(read_as<std::uint32_t>(canary, 1024), canary_data);
}

}  // namespace
}  // namespace gpu_test
