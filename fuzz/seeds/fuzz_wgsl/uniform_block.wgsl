
struct Params {
  dims: vec4<f32>,
  tone: vec4<f32>,
  hue: array<vec4<f32>, 2>,
  k: array<vec4<f32>, 4>,
  tone_lut: array<vec4<f32>, 256>,
}
@group(0) @binding(0) var<uniform> P: Params;
@group(0) @binding(1) var<storage, read_write> out: array<vec4<f32>>;

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = gid.x;
  if (i >= 256u) { return; }
  let kk = P.k[i / 64u][i % 4u];
  out[i] = P.tone_lut[i] * kk + P.hue[1] + vec4(P.dims.xy, P.tone.zw);
}
