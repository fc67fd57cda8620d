
@group(0) @binding(1) var src_tex: texture_2d<f32>;
@group(0) @binding(3) var out8: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(2) var dst_tex: texture_storage_2d<rgba16float, write>;
@group(0) @binding(4) var smp: sampler;

@compute @workgroup_size(16, 16)
fn sample_write(@builtin(global_invocation_id) gid: vec3<u32>) {
  let size = textureDimensions(out8);
  if (gid.x >= size.x || gid.y >= size.y) { return; }
  let uv = (vec2<f32>(gid.xy) + 0.5) / vec2<f32>(size);
  let s = textureSampleLevel(src_tex, smp, uv, 0.0);
  let t = textureLoad(src_tex, vec2<i32>(gid.xy) + vec2<i32>(-1, 1), 0);
  textureStore(out8, gid.xy, mix(s, t, 0.25));
}

@compute @workgroup_size(16, 16)
fn load_only(@builtin(global_invocation_id) gid: vec3<u32>) {
  textureStore(dst_tex, vec2<i32>(gid.xy), textureLoad(src_tex, gid.xy, 0u));
}
