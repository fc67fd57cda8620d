const SIGMA_M: f32 = {};
const SIGMA_L: f32 = {};
const SIGMA_M_D: f32 = {};
const SIGMA_L_D: f32 = {};
// Motor de cor: the fast engine's colour program, an approximation of Lightroom's Process
// Version 2012 (Camera Raw 15.4) for sRGB JPEG photos.
//
// Two families of compute entry points share the bindings and colour rules below:
//   parametric develop  k_prep -> k_down -> two separable blur pairs -> k_final, driven by P;
//   grid develop        (k_ydown) -> k_grid or k_grid_night, driven by the buffer `grid`
//                       (appended to this text from grid.wgsl).
// The four blur widths above are filled in when the GPU opens; the _D pair is a quarter of the
// other and serves the quarter-size delta render, so its blurs cover the same part of the picture.
// Every entry point runs 16 x 16 invocations per workgroup over the texture it writes; those
// outside it return at once. Every pipeline's layout is derived from the bindings its entry point
// reaches, so each one holds only what it uses.

struct Params {
  dims: vec4<f32>,          // width, height, temperature, tint
  tone: vec4<f32>,          // exposure (EV), contrast, highlights, shadows
  tone2: vec4<f32>,         // whites, blacks, clarity, texture
  misc: vec4<f32>,          // dehaze, vibrance, saturation, vignette amount
  vig: vec4<f32>,           // vignette midpoint, feather, black-and-white flag, grading balance
  hue: array<vec4<f32>, 2>, // per colour band: red, orange, yellow, green, aqua, blue, purple, magenta
  sat: array<vec4<f32>, 2>,
  lum: array<vec4<f32>, 2>,
  gray: array<vec4<f32>, 2>,
  k: array<vec4<f32>, 4>,   // strength coefficients K0..K15
  cg_sh: vec4<f32>,         // grading tint r, g, b; luminance
  cg_mid: vec4<f32>,
  cg_hi: vec4<f32>,
  cg_glob: vec4<f32>,
  cal_r: vec4<f32>,         // calibration row for red; shadow tint
  cal_g: vec4<f32>,
  cal_b: vec4<f32>,
  mask_subj: vec4<f32>,     // on flag, exposure (EV), clarity, shadows
  mask_bg: vec4<f32>,
  sharp: vec4<f32>,         // amount, photo pixels per delivered pixel, EXIF orientation, 0
  mask_bg_tone: vec4<f32>,  // background highlights, whites, blacks, contrast
  tone_lut: array<vec4<f32>, 256>,
}

@group(0) @binding(0) var<uniform> P: Params;
@group(0) @binding(1) var src_tex: texture_2d<f32>;
@group(0) @binding(2) var dst_tex: texture_storage_2d<rgba16float, write>;
@group(0) @binding(3) var out8: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(4) var smp: sampler;
@group(0) @binding(5) var blurM: texture_2d<f32>;
@group(0) @binding(6) var blurL: texture_2d<f32>;
@group(0) @binding(7) var<storage, read> grid: array<vec4<f32>>;  // four values a read (grid.wgsl)

const TAU_2PI: f32 = 6.2831853;

// Hue centres of the eight colour bands, in degrees.
const BAND_CENTRES = array<f32, 8>(0.0, 30.0, 60.0, 120.0, 180.0, 240.0, 270.0, 320.0);

// ---- colour rules shared by both families ----

// Straight code (a select rather than a branch): a software device runs both sides anyway.
fn srgb_decode(c: f32) -> f32 {
  return select(pow((c + 0.055) / 1.055, 2.4), c / 12.92, c <= 0.04045);
}

fn srgb_encode(x0: f32) -> f32 {
  let x = max(x0, 0.0);
  return select(1.055 * pow(x, 1.0 / 2.4) - 0.055, 12.92 * x, x <= 0.0031308);
}

fn srgb_decode3(c: vec3<f32>) -> vec3<f32> {
  return select(pow((c + 0.055) / 1.055, vec3<f32>(2.4)), c / 12.92, c <= vec3<f32>(0.04045));
}

fn srgb_encode3(c: vec3<f32>) -> vec3<f32> {
  let x = max(c, vec3<f32>(0.0));
  return select(1.055 * pow(x, vec3<f32>(1.0 / 2.4)) - 0.055, 12.92 * x,
                x <= vec3<f32>(0.0031308));
}

// Rec. 709 luminance.
fn lum(c: vec3<f32>) -> f32 {
  return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
}

// Rec. 601 luma, for detail and black and white.
fn luma(c: vec3<f32>) -> f32 {
  return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
}

// A power of a value that may be zero or negative (pow is undefined there).
fn pow0(x: f32, e: f32) -> f32 {
  return select(pow(x, e), 0.0, x <= 0.0);
}

fn gam(x: f32) -> f32 {
  return pow0(x, 1.0 / 2.2);
}

fn rgb_to_hsv(c: vec3<f32>) -> vec3<f32> {
  let mx = max(c.r, max(c.g, c.b));
  let mn = min(c.r, min(c.g, c.b));
  let d = mx - mn;
  var s = 0.0;
  if (mx > 1e-6) { s = d / mx; }
  var h = 0.0;
  if (d > 1e-6) {
    if (mx == c.r) {
      h = 60.0 * (((c.g - c.b) / d) % 6.0);
    } else if (mx == c.g) {
      h = 60.0 * ((c.b - c.r) / d + 2.0);
    } else {
      h = 60.0 * ((c.r - c.g) / d + 4.0);
    }
    if (h < 0.0) { h = h + 360.0; }
    // A tiny negative hue can round up to exactly 360, which belongs to red.
    if (h >= 360.0) { h = h - 360.0; }
  }
  return vec3<f32>(h, s, mx);
}

fn hsv_to_rgb(h0: f32, s: f32, v: f32) -> vec3<f32> {
  var h = h0 % 360.0;
  if (h < 0.0) { h = h + 360.0; }
  let hp = h / 60.0;
  let ch = v * s;
  let x = ch * (1.0 - abs(hp % 2.0 - 1.0));
  var rgb = vec3<f32>(0.0);
  if (hp < 1.0) {
    rgb = vec3<f32>(ch, x, 0.0);
  } else if (hp < 2.0) {
    rgb = vec3<f32>(x, ch, 0.0);
  } else if (hp < 3.0) {
    rgb = vec3<f32>(0.0, ch, x);
  } else if (hp < 4.0) {
    rgb = vec3<f32>(0.0, x, ch);
  } else if (hp < 5.0) {
    rgb = vec3<f32>(x, 0.0, ch);
  } else {
    rgb = vec3<f32>(ch, 0.0, x);
  }
  return rgb + vec3<f32>(v - ch);
}

// Where a pixel of the stored image sits in the upright picture, for EXIF orientation o.
fn upright_uv(uv: vec2<f32>, o: i32) -> vec2<f32> {
  switch o {
    case 2: { return vec2<f32>(1.0 - uv.x, uv.y); }
    case 3: { return vec2<f32>(1.0 - uv.x, 1.0 - uv.y); }
    case 4: { return vec2<f32>(uv.x, 1.0 - uv.y); }
    case 5: { return vec2<f32>(uv.y, uv.x); }
    case 6: { return vec2<f32>(1.0 - uv.y, uv.x); }
    case 7: { return vec2<f32>(1.0 - uv.y, 1.0 - uv.x); }
    case 8: { return vec2<f32>(uv.y, 1.0 - uv.x); }
    default: { return uv; }
  }
}

// ---- parametric develop ----

fn kk(i: u32) -> f32 {
  return P.k[i / 4u][i % 4u];
}

@compute @workgroup_size(16, 16)
fn k_prep(@builtin(global_invocation_id) gid: vec3<u32>) {
  let size = textureDimensions(dst_tex);
  if (gid.x >= size.x || gid.y >= size.y) { return; }
  let p = vec2<i32>(gid.xy);
  var c = srgb_decode3(textureLoad(src_tex, p, 0).rgb);
  c = vec3<f32>(dot(P.cal_r.xyz, c), dot(P.cal_g.xyz, c), dot(P.cal_b.xyz, c));
  if (abs(P.cal_r.w) > 1e-4) {
    let w = pow0(1.0 - clamp(lum(c), 0.0, 1.0), 2.5);
    let s = P.cal_r.w;
    c = c * vec3<f32>(1.0 + s * w, 1.0 - s * w, 1.0 + s * w);
  }
  let t = P.dims.z * 0.0032;
  let m = P.dims.w * 0.0024;
  c = max(c * vec3<f32>(1.0 + t + 0.5 * m, 1.0 - m, 1.0 - t + 0.5 * m), vec3<f32>(0.0));
  let g = exp2(P.tone.x);
  let shoulder = max(g - 1.35, 0.0) * 0.55;
  c = c * g / (vec3<f32>(1.0) + c * shoulder);
  textureStore(dst_tex, p, vec4<f32>(c, 1.0));
}

// The reduction block is kept under this many pixels per axis, so the loops stay short on every
// device (a software device stops an invocation after some 65,000 loop iterations).
const DOWN_MAX_BLOCK: u32 = 64u;

@compute @workgroup_size(16, 16)
fn k_down(@builtin(global_invocation_id) gid: vec3<u32>) {
  let dsz = textureDimensions(dst_tex);
  if (gid.x >= dsz.x || gid.y >= dsz.y) { return; }
  let ssz = textureDimensions(src_tex, 0);
  let n = clamp((ssz + dsz - vec2<u32>(1u)) / dsz, vec2<u32>(1u), vec2<u32>(DOWN_MAX_BLOCK));
  let start = vec2<i32>(gid.xy * n);
  let last = vec2<i32>(ssz) - vec2<i32>(1);
  var sum = 0.0;
  var darkest = 3.0e38;
  for (var j = 0u; j < n.y; j++) {
    for (var i = 0u; i < n.x; i++) {
      let q = min(start + vec2<i32>(i32(i), i32(j)), last);
      let c = textureLoad(src_tex, q, 0).rgb;
      sum = sum + lum(c);
      darkest = min(darkest, min(c.r, min(c.g, c.b)));
    }
  }
  let mean = sum / f32(n.x * n.y);
  textureStore(dst_tex, vec2<i32>(gid.xy), vec4<f32>(gam(mean), darkest, 0.0, 1.0));
}

// One half of a separable Gaussian blur of the first two channels.
fn blur(gid: vec2<u32>, dir: vec2<i32>, sigma: f32) {
  let size = textureDimensions(dst_tex);
  if (gid.x >= size.x || gid.y >= size.y) { return; }
  let last = vec2<i32>(textureDimensions(src_tex, 0)) - vec2<i32>(1);
  let p = vec2<i32>(gid);
  let r = i32(ceil(3.0 * sigma));
  var acc = vec2<f32>(0.0);
  var wsum = 0.0;
  for (var i = -r; i <= r; i++) {
    let w = exp(-f32(i * i) / (2.0 * sigma * sigma));
    let q = clamp(p + dir * i, vec2<i32>(0), last);
    acc = acc + textureLoad(src_tex, q, 0).xy * w;
    wsum = wsum + w;
  }
  textureStore(dst_tex, p, vec4<f32>(acc / wsum, 0.0, 1.0));
}

@compute @workgroup_size(16, 16)
fn k_blur_h_m(@builtin(global_invocation_id) gid: vec3<u32>) {
  blur(gid.xy, vec2<i32>(1, 0), SIGMA_M);
}

@compute @workgroup_size(16, 16)
fn k_blur_v_m(@builtin(global_invocation_id) gid: vec3<u32>) {
  blur(gid.xy, vec2<i32>(0, 1), SIGMA_M);
}

@compute @workgroup_size(16, 16)
fn k_blur_h_l(@builtin(global_invocation_id) gid: vec3<u32>) {
  blur(gid.xy, vec2<i32>(1, 0), SIGMA_L);
}

@compute @workgroup_size(16, 16)
fn k_blur_v_l(@builtin(global_invocation_id) gid: vec3<u32>) {
  blur(gid.xy, vec2<i32>(0, 1), SIGMA_L);
}

@compute @workgroup_size(16, 16)
fn k_blur_h_md(@builtin(global_invocation_id) gid: vec3<u32>) {
  blur(gid.xy, vec2<i32>(1, 0), SIGMA_M_D);
}

@compute @workgroup_size(16, 16)
fn k_blur_v_md(@builtin(global_invocation_id) gid: vec3<u32>) {
  blur(gid.xy, vec2<i32>(0, 1), SIGMA_M_D);
}

@compute @workgroup_size(16, 16)
fn k_blur_h_ld(@builtin(global_invocation_id) gid: vec3<u32>) {
  blur(gid.xy, vec2<i32>(1, 0), SIGMA_L_D);
}

@compute @workgroup_size(16, 16)
fn k_blur_v_ld(@builtin(global_invocation_id) gid: vec3<u32>) {
  blur(gid.xy, vec2<i32>(0, 1), SIGMA_L_D);
}

// The tone terms of k_final, in percent, with the masks from the large blur.
struct Tone {
  bk: f32,
  wt: f32,
  sh: f32,
  hi: f32,
  ct: f32,
  cl: f32,
  smask: f32,
  hmask: f32,
  cd: f32,
  mid: f32,
}

// Blacks, whites, shadows, highlights and contrast, then clarity, on a gamma value; each step
// looks at the value as the step before left it.
fn tone_value(x0: f32, t: Tone) -> f32 {
  var x = x0;
  var q = clamp(x, 0.0, 1.0);
  let iq = 1.0 - q;
  x = x + t.bk * kk(1u) * iq * iq * iq;
  q = clamp(x, 0.0, 1.0);
  x = x + t.wt * kk(2u) * q * q * q;
  q = clamp(x, 0.0, 1.0);
  x = x + t.sh * kk(3u) * t.smask * (1.0 - q);
  q = clamp(x, 0.0, 1.0);
  x = x + t.hi * kk(4u) * t.hmask * q;
  q = clamp(x, 0.0, 1.0);
  x = x + t.ct * kk(5u) * (-sin(TAU_2PI * q) / TAU_2PI);
  x = x + t.cl * kk(6u) * t.cd * (0.3 + 0.7 * t.mid);
  return clamp(x, 0.0, 1.6);
}

// One channel through its column of the tone-curve table.
fn curve_lookup(x: f32, ch: u32) -> f32 {
  let u = clamp(x, 0.0, 1.0) * 255.0;
  let i0 = min(u32(floor(u)), 255u);
  let i1 = min(i0 + 1u, 255u);
  return mix(P.tone_lut[i0][ch], P.tone_lut[i1][ch], u - f32(i0));
}

// The band a hue falls into and the position within it: band i weighs 1 - t, band i + 1 weighs t.
struct Band {
  i: u32,
  j: u32,
  t: f32,
}

fn band_of(h: f32) -> Band {
  var b = Band(0u, 1u, 0.0);
  for (var i = 0u; i < 8u; i++) {
    let j = (i + 1u) % 8u;
    let c0 = BAND_CENTRES[i];
    var c1 = BAND_CENTRES[j];
    if (j == 0u) { c1 = c1 + 360.0; }
    var hh = h;
    if (hh < c0) { hh = hh + 360.0; }
    if (hh >= c0 && hh < c1) {
      b = Band(i, j, (hh - c0) / (c1 - c0));
    }
  }
  return b;
}

// The per-band tables of P, read in place: a table handed over by value becomes a private copy
// that a software device indexes lane by lane.
const BAND_HUE: u32 = 0u;
const BAND_SAT: u32 = 1u;
const BAND_LUM: u32 = 2u;
const BAND_GRAY: u32 = 3u;

fn band_value(table: u32, i: u32) -> f32 {
  switch table {
    case 0u: { return P.hue[i / 4u][i % 4u]; }
    case 1u: { return P.sat[i / 4u][i % 4u]; }
    case 2u: { return P.lum[i / 4u][i % 4u]; }
    default: { return P.gray[i / 4u][i % 4u]; }
  }
}

fn band_sum(table: u32, b: Band) -> f32 {
  return (1.0 - b.t) * band_value(table, b.i) + b.t * band_value(table, b.j);
}

@compute @workgroup_size(16, 16)
fn k_final(@builtin(global_invocation_id) gid: vec3<u32>) {
  let size = textureDimensions(out8);
  if (gid.x >= size.x || gid.y >= size.y) { return; }
  let p = vec2<i32>(gid.xy);
  let uv = (vec2<f32>(gid.xy) + vec2<f32>(0.5)) / vec2<f32>(size);

  var c = textureLoad(src_tex, p, 0).rgb;
  let lin0 = c;
  let bm = textureSampleLevel(blurM, smp, uv, 0.0).xy;
  let bl = textureSampleLevel(blurL, smp, uv, 0.0).xy;

  // Local masks, placed on the upright picture.
  let uvm = upright_uv(uv, i32(floor(P.sharp.z + 0.5)));
  let d = (uvm - vec2<f32>(0.5, 0.52)) * vec2<f32>(2.2, 1.7);
  let ws = clamp(1.0 - 0.65 * dot(d, d), 0.0, 1.0);
  let wb = 1.0 - ws;
  var wsm = 0.0;
  if (P.mask_subj.x > 0.5) { wsm = ws; }
  var wbt = 0.0;
  if (P.mask_bg.x > 0.5) { wbt = wb; }
  let l_exp = P.mask_subj.y * wsm + P.mask_bg.y * wbt;
  let l_clar = P.mask_subj.z * wsm + P.mask_bg.z * wbt;
  let l_shad = P.mask_subj.w * wsm + P.mask_bg.w * wbt;
  let l_high = P.mask_bg_tone.x * wbt;
  let l_white = P.mask_bg_tone.y * wbt;
  let l_black = P.mask_bg_tone.z * wbt;
  if (abs(l_exp) > 1e-4) { c = c * exp2(l_exp); }

  // Tone on the luminance, then per channel.
  let Y = max(lum(c), 1e-5);
  let pg = gam(Y);
  let pc = clamp(pg, 0.0, 1.0);
  var t: Tone;
  t.ct = (P.tone.y + P.mask_bg_tone.w * wbt) / 100.0;
  t.hi = (P.tone.z + l_high) / 100.0;
  t.sh = (P.tone.w + l_shad) / 100.0;
  t.wt = (P.tone2.x + l_white) / 100.0;
  t.bk = (P.tone2.y + l_black) / 100.0;
  t.smask = 1.0 - smoothstep(0.0, 0.75, bl.x);
  t.hmask = smoothstep(0.25, 1.0, bl.x);
  t.cl = (P.tone2.z + l_clar + 0.45 * P.tone2.w) / 100.0;
  t.mid = 4.0 * pc * (1.0 - pc);
  t.cd = clamp(pg - bm.x, -0.15, 0.15);

  let p2 = tone_value(pg, t);
  let c_lum = c * clamp(pow0(p2, 2.2) / Y, 0.0, 8.0);
  let q = vec3<f32>(tone_value(gam(c.r), t), tone_value(gam(c.g), t), tone_value(gam(c.b), t));
  let c_ch = vec3<f32>(pow0(q.r, 2.2), pow0(q.g, 2.2), pow0(q.b, 2.2));
  c = mix(c_lum, c_ch, vec3<f32>(clamp(kk(0u), 0.0, 1.0)));

  // Dehaze; a negative amount lays a soft veil instead of dividing by the airlight.
  let dz = (P.misc.x + 0.5 * l_clar) / 100.0;
  let air = kk(7u);
  if (dz > 0.0) {
    let tr = clamp(1.0 - dz * kk(8u) * clamp(bm.y, 0.0, 0.95) / air, 0.35, 1.0);
    c = max((c - vec3<f32>(air)) / tr + vec3<f32>(air), vec3<f32>(0.0));
  } else if (dz < 0.0) {
    let tr = clamp(1.0 + 0.75 * dz, 0.25, 1.0);
    c = c * tr + vec3<f32>(0.72 * (1.0 - tr));
  }

  // Tone curve on the encoded colour. How far an over-exposed colour went past white before the
  // clip (a ratio of its largest channel, and of its luma) is kept for the colour stages: one that
  // darkens the colour brings back what the clip flattened, instead of darkening a flat patch.
  let enc_full = srgb_encode3(c);
  var enc = clamp(enc_full, vec3<f32>(0.0), vec3<f32>(1.0));
  let past_v = max(max(enc_full.r, max(enc_full.g, enc_full.b)), 1e-6) /
               max(max(enc.r, max(enc.g, enc.b)), 1e-6);
  let past_y = max(luma(enc_full), 1e-6) / max(luma(enc), 1e-6);
  enc = vec3<f32>(curve_lookup(enc.r, 0u), curve_lookup(enc.g, 1u), curve_lookup(enc.b, 2u));

  // Colour bands: black and white, or HSL with vibrance and saturation.
  let hsv = rgb_to_hsv(enc);
  let band = band_of(hsv.x);
  let sw = smoothstep(0.0, 0.2, hsv.y);
  if (P.vig.z > 0.5) {
    let dm = band_sum(BAND_GRAY, band);
    let fm = 1.0 + dm / 100.0 * 0.45 * sw;
    let y = clamp(luma(enc) * select(fm, min(1.0, past_y * fm), fm < 1.0), 0.0, 1.0);
    enc = vec3<f32>(y);
  } else {
    let dh = band_sum(BAND_HUE, band);
    let ds = band_sum(BAND_SAT, band);
    let dl = band_sum(BAND_LUM, band);
    let s = clamp(hsv.y * (1.0 + ds / 100.0 * kk(10u) * sw), 0.0, 1.0);
    var sv = s * (1.0 + P.misc.z / 100.0 * kk(13u));
    sv = clamp(sv + P.misc.y / 100.0 * kk(12u) * sv * (1.0 - sv), 0.0, 1.0);
    let fl = 1.0 + dl / 100.0 * kk(11u) * sw;
    let v = hsv.z * select(fl, min(1.0, past_v * fl), fl < 1.0);
    enc = hsv_to_rgb(hsv.x + dh / 100.0 * kk(9u), s, clamp(v, 0.0, 1.0));
    // Saturation and vibrance move the colour towards or away from the grey of its own
    // luminance, in linear light, by the ratio they give its HSV saturation: scaling the HSV
    // saturation itself keeps the largest channel, and so brightened a colour it took towards
    // grey and darkened one it saturated.
    let g = select(1.0, sv / s, s > 1e-6);
    if (abs(g - 1.0) > 1e-6) {
      let lin = srgb_decode3(enc);
      let y = vec3<f32>(lum(lin));
      enc = min(srgb_encode3(y + (lin - y) * g), vec3<f32>(1.0));
    }
  }

  // Colour grading.
  let l = lum(enc);
  let pivot = clamp(0.5 - 0.25 * P.vig.w, 0.15, 0.85);
  let w_sh = pow0(clamp(1.0 - l / pivot, 0.0, 1.0), 1.5);
  let w_hi = pow0(clamp((l - pivot) / (1.0 - pivot), 0.0, 1.0), 1.5);
  let w_mid = clamp(1.0 - w_sh - w_hi, 0.0, 1.0);
  let tint = P.cg_sh.xyz * w_sh + P.cg_mid.xyz * w_mid + P.cg_hi.xyz * w_hi + P.cg_glob.xyz;
  let lift = (P.cg_sh.w * w_sh + P.cg_mid.w * w_mid + P.cg_hi.w * w_hi) * 4.0 * l * (1.0 - l);
  enc = clamp(enc + tint * (0.35 + 0.65 * (1.0 - abs(2.0 * l - 1.0))) + vec3<f32>(lift),
              vec3<f32>(0.0), vec3<f32>(1.0));

  // Post-crop vignette.
  let amount = P.misc.w;
  if (abs(amount) > 1e-3) {
    let dd = length((uv - vec2<f32>(0.5)) * 2.0) / 1.41421356;
    let vmid = clamp(P.vig.x, 0.05, 0.95);
    let f = clamp(P.vig.y, 0.05, 1.0) * 0.60;
    let vv = smoothstep(max(0.0, vmid - f), min(1.35, vmid + f), dd);
    // Darkening is a gain e^x, so that a strong vignette fades towards black instead of passing
    // below zero (1 + x turns negative beyond x = -1: a hard black oval); for small x the two
    // agree, and lightening keeps 1 + x.
    let x = amount / 100.0 * kk(15u) * vv * vv;
    enc = enc * select(1.0 + x, exp(x), x < 0.0);
  }

  // Sharpening of the input's luma, with coring; a photo that will be reduced is measured in
  // delivered pixels.
  if (P.sharp.x > 0.0) {
    let y0 = luma(lin0);
    var ys = 0.0;
    // Both neighbourhoods are loops of nine taps or none, in the order j, then i: a software
    // device runs every statement of a branch it does not take, but no loop iteration past the
    // last one any invocation needs.
    let reduced = P.sharp.y > 1.0;
    let stride = vec2<f32>(P.sharp.y) / vec2<f32>(size);
    let sampled_taps = select(0, 9, reduced);
    for (var t = 0; t < sampled_taps; t++) {
      let at = uv + vec2<f32>(f32(t % 3 - 1), f32(t / 3 - 1)) * stride;
      ys = ys + luma(textureSampleLevel(src_tex, smp, at, 0.0).rgb);
    }
    let last = vec2<i32>(size) - vec2<i32>(1);
    let direct_taps = select(9, 0, reduced);
    for (var t = 0; t < direct_taps; t++) {
      let at = clamp(p + vec2<i32>(t % 3 - 1, t / 3 - 1), vec2<i32>(0), last);
      ys = ys + luma(textureLoad(src_tex, at, 0).rgb);
    }
    let f0 = clamp(y0 - ys / 9.0, -0.06, 0.06);
    let fine = sign(f0) * max(abs(f0) - 0.004, 0.0);
    enc = enc + vec3<f32>(P.sharp.x * 3.0 * fine);
  }

  textureStore(out8, p, vec4<f32>(clamp(enc, vec3<f32>(0.0), vec3<f32>(1.0)), 1.0));
}
