// Read-only storage arrays of 32-bit scalars (and of four-component vectors of them) read through
// texel buffers: the same results as the storage path for every index (in range, past the end,
// negative) and for arrayLength, the device-wide choice against the texel buffer limit, and layouts
// that read a binding one way refusing pipelines and bind groups that read it the other way.
#include <climits>
#include <cstring>
#include <utility>

#include "platform/gpu/tests/gpu_fixture.h"

namespace gpu_test {
namespace {

using gpu::ErrorKind;

// Puts the texel buffer limit back for the devices of later tests.
struct TexelLimit {
  explicit TexelLimit(std::uint64_t elements) { gpu::testing::limit_texel_buffers(elements); }
  ~TexelLimit() { gpu::testing::limit_texel_buffers(0); }
};

class TexelReads : public GpuTest {
 protected:
  void SetUp() override {
    if (!gpu::testing::wgsl_available()) GTEST_SKIP() << "the WGSL front end is not built";
    GpuTest::SetUp();
  }

  // A device with the adapter's limits, or with a smaller storage binding limit.
  gpu::Device open(std::uint64_t max_storage_binding = 0) {
    gpu::DeviceDescriptor desc;
    desc.label = "other";
    desc.required_limits = adapter.limits();
    if (max_storage_binding != 0) {
      desc.required_limits.max_storage_buffer_binding_size = max_storage_binding;
    }
    auto d = adapter.request_device(desc);
    EXPECT_TRUE(d.has_value()) << d.error();
    if (!d) return {};
    d->on_uncaptured_error([this](const gpu::Error& e) { uncaptured.push_back(e.message); });
    return *d;
  }

  // Runs `body` with the fixture's helpers working on `d`.
  template <class F>
  auto on(gpu::Device d, F body) {
    std::swap(device, d);
    queue = device.queue();
    struct Back {
      TexelReads* t;
      gpu::Device& d;
      ~Back() {
        std::swap(t->device, d);
        t->queue = t->device.queue();
      }
    } back{this, d};
    return body();
  }

  gpu::ComputePipeline build(const std::string& source, gpu::PipelineLayout layout = {}) {
    gpu::ComputePipelineDescriptor d;
    d.label = "texel";
    d.module = device.create_shader_module({"texel", source});
    d.layout = std::move(layout);
    return device.create_compute_pipeline(d);
  }

  bool llvmpipe() const { return adapter.info().driver == "llvmpipe"; }
};

constexpr const char* kGather = R"(
@group(0) @binding(0) var<storage, read> f: array<f32>;
@group(0) @binding(1) var<storage, read> u: array<u32>;
@group(0) @binding(2) var<storage, read> s: array<i32>;
@group(0) @binding(3) var<storage, read> idx: array<i32>;
@group(0) @binding(4) var<storage, read_write> o: array<u32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= arrayLength(&idx)) { return; }
  let i = idx[g.x];
  o[4u * g.x] = bitcast<u32>(f[i]);
  o[4u * g.x + 1u] = u[u32(i)];
  o[4u * g.x + 2u] = bitcast<u32>(s[i]);
  o[4u * g.x + 3u] = arrayLength(&f) * 65536u + arrayLength(&u) * 256u + arrayLength(&s);
}
)";

TEST_F(TexelReads, EveryIndexAndArrayLengthGiveTheStoragePathsResults) {
  if (llvmpipe()) {
    EXPECT_TRUE(gpu::testing::reads_through_texel_buffers(device));
  }
  gpu::Device storage;
  {
    TexelLimit none(1);  // no storage binding fits: the device keeps storage buffers
    storage = open();
  }
  ASSERT_TRUE(storage);
  EXPECT_FALSE(gpu::testing::reads_through_texel_buffers(storage));

  // Each array is bound at offset 256 with a size shorter than the rest of its buffer, so that
  // the clamp is seen to hold to the binding. Floats include NaNs with payloads, a signalling
  // NaN, a subnormal, infinities and negative zero: their bits must come through unchanged.
  const std::uint32_t kf = 37, ku = 19, ks = 23;
  std::vector<std::uint32_t> fbits(64 + kf + 8, 0xDEADBEEFu), ubits(64 + ku + 8, 0xCAFEF00Du),
      sbits(64 + ks + 8, 0xBAADF00Du);
  const std::uint32_t special[] = {0x7FC00001u, 0x7FA00001u, 0x00000001u, 0x7F800000u,
                                   0xFF800000u, 0x80000000u, 0x3F800000u};
  for (std::uint32_t i = 0; i < kf; ++i) {
    float v = 0.5f * static_cast<float>(i) - 3.25f;
    std::uint32_t b = 0;
    std::memcpy(&b, &v, 4);
    fbits[64 + i] = i < std::size(special) ? special[i] : b;
  }
  for (std::uint32_t i = 0; i < ku; ++i) ubits[64 + i] = 0x01010101u * (i + 1);
  for (std::uint32_t i = 0; i < ks; ++i) sbits[64 + i] = static_cast<std::uint32_t>(-1000 - static_cast<int>(i) * 7);
  const std::vector<std::int32_t> idx{0,  1,        5,       18,     19,      22,     23,
                                      36, 37,       44,      1000000, -1,     -37,    INT_MIN,
                                      INT_MAX, 12};
  const auto n = static_cast<std::uint32_t>(idx.size());

  const auto run = [&] {
    auto p = build(kGather);
    auto bf = buffer_with(bytes_of(fbits)), bu = buffer_with(bytes_of(ubits)),
         bs = buffer_with(bytes_of(sbits)), bi = buffer_with(bytes_of(idx));
    auto bo = empty_buffer(n * 16);
    dispatch(p,
             group(p, 0,
                   {{0, gpu::BufferBinding{bf, 256, kf * 4}},
                    {1, gpu::BufferBinding{bu, 256, ku * 4}},
                    {2, gpu::BufferBinding{bs, 256, ks * 4}},
                    whole(3, bi),
                    whole(4, bo)}),
             1);
    return read_as<std::uint32_t>(bo, n * 4);
  };
  const std::vector<std::uint32_t> texel = run();
  const std::vector<std::uint32_t> plain = on(storage, run);

  std::vector<std::uint32_t> want;
  const auto at = [](std::int32_t i, std::uint32_t len) {
    return std::min(static_cast<std::uint32_t>(i), len - 1);
  };
  for (std::int32_t i : idx) {
    want.push_back(fbits[64 + at(i, kf)]);
    want.push_back(ubits[64 + at(i, ku)]);
    want.push_back(sbits[64 + at(i, ks)]);
    want.push_back(kf * 65536u + ku * 256u + ks);
  }
  EXPECT_EQ(texel, want);
  EXPECT_EQ(plain, want);
}

// Arrays of four-component vectors read through 128-bit texels: whole elements, single
// components (constant and run-time) and arrayLength, for a binding whose size is not a whole
// number of elements.
constexpr const char* kGatherWide = R"(
@group(0) @binding(0) var<storage, read> f: array<vec4<f32>>;
@group(0) @binding(1) var<storage, read> u: array<vec4<u32>>;
@group(0) @binding(2) var<storage, read> idx: array<i32>;
@group(0) @binding(3) var<storage, read_write> o: array<u32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x >= arrayLength(&idx)) { return; }
  let i = idx[g.x];
  let v = bitcast<vec4<u32>>(f[i]);
  o[8u * g.x] = v.x;
  o[8u * g.x + 1u] = v.y;
  o[8u * g.x + 2u] = bitcast<u32>(f[i].z);
  o[8u * g.x + 3u] = bitcast<u32>(f[i][u32(i) & 3u]);
  o[8u * g.x + 4u] = u[i].w;
  o[8u * g.x + 5u] = u[u32(i) + 1u][1];
  o[8u * g.x + 6u] = arrayLength(&f) * 256u + arrayLength(&u);
  o[8u * g.x + 7u] = 0u;
}
)";

TEST_F(TexelReads, VectorArraysReadWholeTexelsWithTheStoragePathsResults) {
  gpu::Device storage;
  {
    TexelLimit none(1);
    storage = open();
  }
  ASSERT_TRUE(storage);
  const std::uint32_t kf = 9, ku = 5;  // elements; each binding has 8 more bytes than that
  std::vector<std::uint32_t> fbits(64 + kf * 4 + 8, 0xDEADBEEFu), ubits(64 + ku * 4 + 8, 0xCAFEF00Du);
  const std::uint32_t special[] = {0x7FC00001u, 0x7FA00001u, 0x00000001u, 0x7F800000u,
                                   0xFF800000u, 0x80000000u, 0x3F800000u};
  for (std::uint32_t i = 0; i < kf * 4; ++i) {
    float v = 0.25f * static_cast<float>(i) - 2.0f;
    std::uint32_t b = 0;
    std::memcpy(&b, &v, 4);
    fbits[64 + i] = i < std::size(special) ? special[i] : b;
  }
  for (std::uint32_t i = 0; i < ku * 4; ++i) ubits[64 + i] = 0x01010101u * (i + 1);
  const std::vector<std::int32_t> idx{0, 1, 3, 4, 5, 8, 9, 100, -1, INT_MIN, INT_MAX};
  const auto n = static_cast<std::uint32_t>(idx.size());
  const auto run = [&] {
    auto p = build(kGatherWide);
    auto bf = buffer_with(bytes_of(fbits)), bu = buffer_with(bytes_of(ubits)),
         bi = buffer_with(bytes_of(idx));
    auto bo = empty_buffer(n * 32);
    dispatch(p,
             group(p, 0,
                   {{0, gpu::BufferBinding{bf, 256, kf * 16 + 8}},
                    {1, gpu::BufferBinding{bu, 256, ku * 16 + 8}},
                    whole(2, bi),
                    whole(3, bo)}),
             1);
    return read_as<std::uint32_t>(bo, n * 8);
  };
  const std::vector<std::uint32_t> texel = run();
  const std::vector<std::uint32_t> plain = on(storage, run);

  const auto at = [](std::int64_t i, std::uint32_t len) {
    return std::min(static_cast<std::uint32_t>(i), len - 1);
  };
  std::vector<std::uint32_t> want;
  for (std::int32_t i : idx) {
    const std::uint32_t e = at(i, kf) * 4;
    want.push_back(fbits[64 + e]);
    want.push_back(fbits[64 + e + 1]);
    want.push_back(fbits[64 + e + 2]);
    want.push_back(fbits[64 + e + (static_cast<std::uint32_t>(i) & 3u)]);
    want.push_back(ubits[64 + at(i, ku) * 4 + 3]);
    want.push_back(ubits[64 + at(static_cast<std::uint32_t>(i) + 1u, ku) * 4 + 1]);
    want.push_back(kf * 256u + ku);
    want.push_back(0u);
  }
  EXPECT_EQ(texel, want);
  EXPECT_EQ(plain, want);
  EXPECT_TRUE(uncaptured.empty()) << uncaptured.front();
}

constexpr const char* kCopy = R"(
@group(0) @binding(0) var<storage, read> src: array<u32>;
@group(0) @binding(1) var<storage, read_write> dst: array<u32>;
@group(0) @binding(2) var<storage, read_write> len: array<u32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) g: vec3<u32>) {
  let n = arrayLength(&src);
  if (g.x < n) { dst[g.x] = src[g.x] ^ 0xA5A5A5A5u; }
  if (g.x == 0u) { len[0] = n; }
}
)";

// The texel path is taken only where every storage binding the device accepts fits a texel
// buffer; otherwise arrays past the texel limit are still read, through storage buffers.
TEST_F(TexelReads, TheTexelLimitDecidesPerDeviceAndLargerBindingsStillRead) {
  TexelLimit limit(1024);
  struct Case {
    std::uint64_t max_binding;
    std::uint32_t elements;
    bool texel;
  };
  const Case cases[] = {
      {4096, 1024, true},   // every allowed binding fits 1024 texels
      {0, 3000, false},     // the adapter's binding limit does not: storage, 3000 elements
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elements);
    gpu::Device d = open(c.max_binding);
    ASSERT_TRUE(d);
    if (!c.texel || llvmpipe()) {
      EXPECT_EQ(gpu::testing::reads_through_texel_buffers(d), c.texel);
    }
    std::vector<std::uint32_t> src(c.elements);
    for (std::uint32_t i = 0; i < c.elements; ++i) src[i] = i * 2654435761u;
    const auto got = on(d, [&] {
      auto p = build(kCopy);
      auto bs = buffer_with(bytes_of(src));
      auto bd = empty_buffer(c.elements * 4);
      auto bl = empty_buffer(4);
      dispatch(p, group(p, 0, {whole(0, bs), whole(1, bd), whole(2, bl)}), (c.elements + 63) / 64);
      auto out = read_as<std::uint32_t>(bd, c.elements);
      out.push_back(read_as<std::uint32_t>(bl, 1).at(0));
      return out;
    });
    ASSERT_EQ(got.size(), c.elements + 1u);
    for (std::uint32_t i = 0; i < c.elements; ++i) ASSERT_EQ(got[i], src[i] ^ 0xA5A5A5A5u) << i;
    EXPECT_EQ(got[c.elements], c.elements);
  }
}

// The same declaration read through a pointer keeps a storage buffer, so a derived layout that
// reads it through a texel buffer serves neither that shader nor its bind groups.
TEST_F(TexelReads, LayoutsReadingABindingOneWayRefuseShadersReadingItTheOther) {
  if (!gpu::testing::reads_through_texel_buffers(device)) GTEST_SKIP() << "no texel reads";
  const std::string indexed = kCopy;
  const std::string pointer = R"(
@group(0) @binding(0) var<storage, read> src: array<u32>;
@group(0) @binding(1) var<storage, read_write> dst: array<u32>;
@group(0) @binding(2) var<storage, read_write> len: array<u32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) g: vec3<u32>) {
  let p = &src[g.x];
  dst[g.x] = *p;
  len[0] = 1u;
}
)";
  auto a = build(indexed);
  auto b = build(pointer);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.get_bind_group_layout(0).entries(), b.get_bind_group_layout(0).entries());

  std::vector<std::uint32_t> src(64, 7u);
  auto bs = buffer_with(bytes_of(src));
  auto bd = empty_buffer(64 * 4);
  auto bl = empty_buffer(4);
  auto ga = group(a, 0, {whole(0, bs), whole(1, bd), whole(2, bl)});
  auto gb = group(b, 0, {whole(0, bs), whole(1, bd), whole(2, bl)});

  const auto dispatch_error = [&](const gpu::ComputePipeline& p, const gpu::BindGroup& g) {
    device.push_error_scope(ErrorKind::Validation);
    dispatch(p, g, 1);
    device.wait();
    return device.pop_error_scope();
  };
  EXPECT_FALSE(dispatch_error(a, ga).has_value());
  EXPECT_FALSE(dispatch_error(b, gb).has_value());
  auto wrong = dispatch_error(b, ga);
  ASSERT_TRUE(wrong.has_value());
  EXPECT_NE(wrong->message.find("does not match the layout"), std::string::npos) << wrong->message;
  EXPECT_TRUE(dispatch_error(a, gb).has_value());

  // An explicit pipeline layout made of the texel-reading group layout.
  auto layout = device.create_pipeline_layout({"from a", {a.get_bind_group_layout(0)}});
  device.push_error_scope(ErrorKind::Validation);
  build(indexed, layout);
  EXPECT_FALSE(device.pop_error_scope().has_value());
  device.push_error_scope(ErrorKind::Validation);
  build(pointer, layout);
  auto refused = device.pop_error_scope();
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->message.find("through a texel buffer"), std::string::npos)
      << refused->message;
}

}  // namespace
}  // namespace gpu_test

namespace gpu_test {
namespace {

// An explicit layout serves pipelines that read a binding through a texel buffer and pipelines
// that read it as a storage buffer alike: one bind group gives both the same data.
TEST_F(TexelReads, OneExplicitLayoutServesTexelAndStorageReadersWithOneBindGroup) {
  const std::string texel = R"(
@group(0) @binding(0) var<storage, read> src: array<u32>;
@group(0) @binding(1) var<storage, read_write> dst: array<u32>;
@compute @workgroup_size(64)
fn twice(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x < arrayLength(&src)) { dst[g.x] = src[g.x] * 2u; }
}
@compute @workgroup_size(64)
fn last(@builtin(global_invocation_id) g: vec3<u32>) {
  if (g.x < arrayLength(&dst)) { dst[g.x] = src[g.x + 1000000u]; }
}
)";
  const std::string storage = R"(
@group(0) @binding(0) var<storage, read> src: array<u32>;
@group(0) @binding(1) var<storage, read_write> dst: array<u32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) g: vec3<u32>) {
  let p = &src[g.x];
  if (g.x < arrayLength(&dst)) { dst[g.x] = *p + 1u; }
}
)";
  using BT = gpu::BufferBindingType;
  auto bgl = device.create_bind_group_layout(
      {"explicit", {{0, gpu::BufferBindingLayout{BT::ReadOnlyStorage}},
                    {1, gpu::BufferBindingLayout{BT::Storage}}}});
  auto layout = device.create_pipeline_layout({"explicit", {bgl}});
  const auto make = [&](const std::string& source, const char* entry) {
    gpu::ComputePipelineDescriptor d;
    d.label = entry;
    d.module = device.create_shader_module({"m", source});
    d.entry_point = entry;
    d.layout = layout;
    return device.create_compute_pipeline(d);
  };
  device.push_error_scope(ErrorKind::Validation);
  auto twice = make(texel, "twice"), last = make(texel, "last"), plus = make(storage, "main");
  ASSERT_FALSE(device.pop_error_scope().has_value());

  constexpr std::uint32_t n = 100;
  std::vector<std::uint32_t> src(n);
  for (std::uint32_t i = 0; i < n; ++i) src[i] = 3 * i + 1;
  auto bs = buffer_with(bytes_of(src));
  auto bd = empty_buffer(n * 4);
  auto g = device.create_bind_group({"g", bgl, {whole(0, bs), whole(1, bd)}});
  const auto run = [&](const gpu::ComputePipeline& p) {
    dispatch(p, g, (n + 63) / 64);
    return read_as<std::uint32_t>(bd, n);
  };
  for (int round = 0; round < 2; ++round) {  // the second round reuses the sets made
    SCOPED_TRACE(round);
    auto a = run(twice);
    auto b = run(plus);
    auto c = run(last);
    for (std::uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(a[i], src[i] * 2) << i;
      ASSERT_EQ(b[i], src[i] + 1) << i;
      ASSERT_EQ(c[i], src[n - 1]) << i;
    }
  }
  // The caller's layout is what the pipelines hand back.
  EXPECT_EQ(twice.get_bind_group_layout(0).entries(), bgl.entries());
}

}  // namespace
}  // namespace gpu_test
