// The trivial texture kernel the GPU benchmarks measure other kernels against: one read, a square
// root and one write per texel of a 2-D texture.
#pragma once

namespace bench_gpu {

inline constexpr const char* kTrivialTextureWgsl = R"(
@group(0) @binding(0) var src: texture_2d<f32>;
@group(0) @binding(1) var dst: texture_storage_2d<rgba8unorm, write>;
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) g: vec3<u32>) {
  let size = textureDimensions(src);
  if (g.x >= size.x || g.y >= size.y) { return; }
  let c = textureLoad(src, vec2<i32>(g.xy), 0);
  textureStore(dst, vec2<i32>(g.xy), vec4<f32>(sqrt(c.rgb) * 0.9 + 0.05, 1.0));
}
)";

}  // namespace bench_gpu
