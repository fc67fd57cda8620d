/*
 * Parses WGSL sources through parse_ok and checks what the module then reports: bindings, minimum
 * buffer sizes, workgroup sizes and workgroup storage. Entry points are looked up by name, and
 * each carries its own list of bindings beside the module's full list. The expected sizes follow
 * from WGSL's layout rules, so a change in size or alignment arithmetic shows up here as a wrong
 * number.
 */
#include <gtest/gtest.h>

#include "platform/gpu/wgsl.h"
#include "platform/gpu/wgsl/tests/wgsl_kernels.h"
#include "platform/gpu/wgsl/tests/wgsl_test_util.h"

namespace wgsl = platform_gpu::wgsl;
using wgsl::BindingKind;
using wgsl_test::parse_ok;

namespace {

// Flattens a list to text such as "0:1 src_tex;0:2 dst_tex;", so one comparison covers names,
// slots, order and count.
std::string slots(const std::vector<wgsl::Binding>& bs) {
  std::string s;
  for (const auto& b : bs) s += std::to_string(b.group) + ":" + std::to_string(b.binding) + " " + b.name + ";";
  return s;
}

// The colour kernel's table: each entry point holds only the bindings it statically uses,
// including those reached through the functions it calls.
TEST(WgslReflect, EntryPointsListTheBindingsTheyReach) {
  wgsl::Module m = parse_ok(wgsl_test::kColourKernel);
  EXPECT_EQ(slots(m.bindings), "0:0 P;0:1 src_tex;0:2 dst_tex;0:3 out8;0:4 smp;0:7 grid;");
  const wgsl::EntryPoint* blur = m.find("k_blur_h_m");
  ASSERT_NE(blur, nullptr);
  EXPECT_EQ(slots(blur->bindings), "0:1 src_tex;0:2 dst_tex;");
  const wgsl::EntryPoint* fin = m.find("k_final");
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(slots(fin->bindings), "0:0 P;0:1 src_tex;0:3 out8;0:4 smp;0:7 grid;");
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // array.
  EXPECT_EQ(fin->workgroup_size, (std::array<std::uint32_t, 3>{16, 16, 1}));
  EXPECT_EQ(m.find("missing"), nullptr);

  // The indexes are positions in the entry point's sorted list, not binding numbers: bindings[2]
  // is out8 at 0:3, and bindings[4] is grid at 0:7.
  EXPECT_EQ(fin->bindings[0].kind, BindingKind::UniformBuffer);
  EXPECT_EQ(fin->bindings[0].min_size, 16u + 16u + 32u + 4096u);
  EXPECT_EQ(fin->bindings[1].kind, BindingKind::SampledTexture);
  EXPECT_EQ(fin->bindings[2].kind, BindingKind::StorageTexture);
  EXPECT_EQ(fin->bindings[2].format, wgsl::TexelFormat::Rgba8Unorm);
  EXPECT_EQ(fin->bindings[3].kind, BindingKind::Sampler);
  EXPECT_EQ(fin->bindings[4].kind, BindingKind::ReadOnlyStorageBuffer);
  EXPECT_EQ(fin->bindings[4].min_size, 4u);
  EXPECT_EQ(blur->bindings[1].format, wgsl::TexelFormat::Rgba16Float);
}

TEST(WgslReflect, BufferSizesFollowWgslLayout) {
  // main has to touch all three buffers to have them listed; the statement "_ = &plain" exists for
  // that alone.
  wgsl::Module m = parse_ok(R"(
struct Tail { n: u32, v: vec3<f32>, data: array<vec3<f32>> }
struct U { a: f32, m: mat3x3<f32>, b: vec2<f32>, inner: array<vec4<u32>, 3> }
@group(1) @binding(3) var<storage, read_write> t: Tail;
@group(0) @binding(5) var<uniform> u: U;
@group(2) @binding(0) var<storage> plain: array<u32, 7>;
@compute @workgroup_size(1) fn main() { t.n = u32(u.a) + arrayLength(&t.data); _ = &plain; }
)");
  const wgsl::EntryPoint* e = m.find("main");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->bindings.size(), 3u);
  // Sorted by group, then binding.
  EXPECT_EQ(e->bindings[0].name, "u");
  // a@0, m@16 (48 bytes), b@64, inner@80 (48 bytes): 128.
  EXPECT_EQ(e->bindings[0].min_size, 128u);
  EXPECT_EQ(e->bindings[1].name, "t");
  // n@0, v@16, data@32 with one 16-byte element: 48.
  EXPECT_EQ(e->bindings[1].min_size, 48u);
  EXPECT_EQ(e->bindings[1].kind, BindingKind::StorageBuffer);
  // Seven u32 at a stride of 4 give 28; a storage array is not padded to 16-byte elements.
  EXPECT_EQ(e->bindings[2].min_size, 28u);
  // var<storage> without an access mode means read.
  EXPECT_EQ(e->bindings[2].kind, BindingKind::ReadOnlyStorageBuffer);
}

// Workgroup storage counts each variable rounded up to 16 bytes, and only those the entry
// point reaches.
TEST(WgslReflect, WorkgroupStorageAndSizes) {
  wgsl::Module m = parse_ok(R"(
const N = 8u;
const M: u32 = 2;
var<workgroup> tile: array<f32, N * 226u>;
var<workgroup> flag: u32;
var<workgroup> other: array<vec3<f32>, 5>;
fn touch() { flag = 1u; }
@compute @workgroup_size(N * 2u, M, 1) fn a() { tile[0] = 1.0; touch(); }
@compute @workgroup_size(64) fn b() { other[1] = vec3(1.0); }
@compute @workgroup_size(4, 4, 4) fn c() {}
)");
  const wgsl::EntryPoint* a = m.find("a");
  ASSERT_NE(a, nullptr);
  // N * 2u is 8 * 2, so the size has to come from evaluating the module's constants.
  EXPECT_EQ(a->workgroup_size, (std::array<std::uint32_t, 3>{16, 2, 1}));
  // tile holds 8 * 226 = 1808 floats, 7232 bytes and already a multiple of 16. flag takes 4 bytes,
  // counted as 16, and is reached only through touch().
  EXPECT_EQ(a->workgroup_storage_bytes, 7232u + 16u);
  // A vec3<f32> is 12 bytes at a stride of 16, so five of them take 80.
  EXPECT_EQ(m.find("b")->workgroup_storage_bytes, 80u);
  EXPECT_EQ(m.find("c")->workgroup_storage_bytes, 0u);
  EXPECT_EQ(m.find("c")->workgroup_size, (std::array<std::uint32_t, 3>{4, 4, 4}));
  // Workgroup variables have no group or binding and so stay out of the binding list.
  EXPECT_TRUE(m.bindings.empty());
}

}  // namespace
