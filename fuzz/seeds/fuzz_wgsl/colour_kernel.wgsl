
const SIGMA_M: f32 = 3;
const SIGMA_L: f32 = 12;
const PI = 3.14159265358979323846;
const TAU = 6.28318530717958647692;
const WS7 = array(0.32465247, 0.60653066, 0.88249690, 1.0, 0.88249690, 0.60653066, 0.32465247);
const OK_TO_LMS = array<vec3<f32>, 3>(vec3<f32>(0.4122214708, 0.5363325363, 0.0514459929),
                                      vec3<f32>(0.2119034982, 0.6806995451, 0.1073969566),
                                      vec3<f32>(0.0883024619, 0.2817188376, 0.6299787005));
const TONE_N: u32 = 4096u;
alias Mat3 = array<vec3<f32>, 3>;

struct Params {
  dims: vec4<f32>,
  tone: vec4<f32>,
  hue: array<vec4<f32>, 2>,
  tone_lut: array<vec4<f32>, 256>,
}

@group(0) @binding(0) var<uniform> P: Params;
@group(0) @binding(1) var src_tex: texture_2d<f32>;
@group(0) @binding(2) var dst_tex: texture_storage_2d<rgba16float, write>;
@group(0) @binding(3) var out8: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(4) var smp: sampler;
@group(0) @binding(7) var<storage, read> grid: array<f32>;

var<private> buf: array<f32, 256>;

fn mul3(m: Mat3, v: vec3<f32>) -> vec3<f32> {
  return vec3<f32>(m[0].x * v.x + m[0].y * v.y + m[0].z * v.z,
                   m[1].x * v.x + m[1].y * v.y + m[1].z * v.z,
                   m[2].x * v.x + m[2].y * v.y + m[2].z * v.z);
}
fn cbrt(x: f32) -> f32 { return sign(x) * pow(abs(x), 1.0 / 3.0); }
fn rem_euclid(a: f32, b: f32) -> f32 { let r = a % b; return select(r, r + b, r < 0.0); }
fn sstep(e0: f32, e1: f32, x: f32) -> f32 {
  let t = clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}
fn bump(p: ptr<function, f32>, by: f32) { *p = *p + by; }
fn srgb_dec(c: f32) -> f32 {
  if (c <= 0.04045) { return c / 12.92; }
  return pow((c + 0.055) / 1.055, 2.4);
}
fn upright_uv(uv: vec2<f32>, o: i32) -> vec2<f32> {
  switch o {
    case 2: { return vec2(1.0 - uv.x, uv.y); }
    case 3: { return 1.0 - uv; }
    case 4, 5: { return vec2(uv.x, 1.0 - uv.y); }
    default: { return uv; }
  }
}

fn blur(gid: vec2<u32>, dir: vec2<i32>, sigma: f32) {
  let dims = vec2<i32>(textureDimensions(src_tex));
  if (i32(gid.x) >= dims.x || i32(gid.y) >= dims.y) { return; }
  let r = i32(ceil(3.0 * sigma));
  var acc = vec2<f32>(0.0);
  var wsum = 0.0;
  for (var i = -r; i <= r; i++) {
    let p = clamp(vec2<i32>(gid.xy) + dir * i, vec2<i32>(0), dims - 1);
    let w = exp(-f32(i * i) / (2.0 * sigma * sigma));
    acc += textureLoad(src_tex, p, 0).xy * w;
    wsum += w;
  }
  textureStore(dst_tex, vec2<i32>(gid.xy), vec4<f32>(acc / wsum, 0.0, 1.0));
}

@compute @workgroup_size(16, 16)
fn k_blur_h_m(@builtin(global_invocation_id) gid: vec3<u32>) { blur(gid.xy, vec2<i32>(1, 0), SIGMA_M); }

@compute @workgroup_size(16, 16)
fn k_blur_v_l(@builtin(global_invocation_id) gid: vec3<u32>) { blur(gid.xy, vec2<i32>(0, 1), SIGMA_L); }

@compute @workgroup_size(16, 16)
fn k_final(@builtin(global_invocation_id) gid: vec3<u32>) {
  let size = vec2<u32>(u32(P.dims.x), u32(P.dims.y));
  if (gid.x >= size.x || gid.y >= size.y) { return; }
  let uv = (vec2<f32>(gid.xy) + 0.5) / vec2<f32>(size);
  var c = textureSampleLevel(src_tex, smp, uv, 0.0).rgb;
  c = vec3(srgb_dec(c.r), srgb_dec(c.g), srgb_dec(c.b));
  let lms = mul3(OK_TO_LMS, c);
  c = vec3(cbrt(lms.x), cbrt(lms.y), cbrt(lms.z));
  var s = 0.0;
  for (var k = 0u; k < 7u; k++) { s += WS7[k] * c.x; }
  bump(&s, 1.0);
  let u = clamp(c.x, 0.0, 1.0) * 255.0;
  let i0 = min(u32(floor(u)), 255u);
  let i1 = min(i0 + 1u, 255u);
  let t = mix(P.tone_lut[i0].x, P.tone_lut[i1].x, u - f32(i0));
  var h = rem_euclid(t * 360.0, 360.0);
  var n = 0;
  loop {
    n++;
    if (n == 3) { continue; }
    switch n {
      case 5: { continue; }
      default: {}
    }
    if (n > 10) { break; }
    continuing {
      h = h + 1.0;
      break if h > 1000.0;
    }
  }
  let bits = bitcast<u32>(h) >> 3u;
  let q = i32(bits) / (n - 11) + (i32(bits) % 7);
  let m = mat3x3<f32>(vec3(1.0, 0.0, 0.0), vec3(0.0, 1.0, 0.0), vec3(0.0, 0.0, 1.0));
  let cc = m * c + upright_uv(uv, i32(P.dims.w)).xyx;
  buf[gid.x & 255u] = sstep(0.0, 1.0, cc.y) + f32(q) + grid[24576] * TAU / PI + f32(TONE_N);
  let v = buf[(gid.x + 1u) % 256u] * SIGMA_L;
  textureStore(out8, gid.xy, vec4(cc * v, 1.0));
}
