// The sample stage: orientation by an integer pixel map, and the one bilinear resample of the
// source through the crop affine or through the lens and perspective warp. CPU twin:
// sandrel_pipeline::geometry::Frame::sample.

fn src_px(w: u32, h: u32, x: i32, y: i32) -> vec3<f32> {
  let cx = u32(clamp(x, 0, i32(w) - 1));
  let cy = u32(clamp(y, 0, i32(h) - 1));
  let i = 3u * (cy * w + cx);
  return vec3<f32>(src[i], src[i + 1u], src[i + 2u]);
}

// Rgb32f::sample_bilinear: positions first limited to [-1, size + 1], pixel centres at +0.5.
fn bilinear(w: u32, h: u32, x: f32, y: f32) -> vec3<f32> {
  let fx = clamp(x, -1.0, f32(w) + 1.0) - 0.5;
  let fy = clamp(y, -1.0, f32(h) + 1.0) - 0.5;
  let x0 = floor(fx);
  let y0 = floor(fy);
  let tx = fx - x0;
  let ty = fy - y0;
  let ix = i32(x0);
  let iy = i32(y0);
  let a = src_px(w, h, ix, iy);
  let b = src_px(w, h, ix + 1, iy);
  let c = src_px(w, h, ix, iy + 1);
  let d = src_px(w, h, ix + 1, iy + 1);
  let top = a + (b - a) * tx;
  let bottom = c + (d - c) * tx;
  return top + (bottom - top) * ty;
}

fn put(i: u32, v: vec3<f32>) {
  dst[3u * i] = v.x;
  dst[3u * i + 1u] = v.y;
  dst[3u * i + 2u] = v.z;
}

// P: sw, sh, ow, oh, m0 .. m5 (i32 bits).
@compute @workgroup_size(16, 16)
fn orient(@builtin(global_invocation_id) g: vec3<u32>) {
  let sw = pu(0u);
  let ow = pu(2u);
  let oh = pu(3u);
  if (g.x >= ow || g.y >= oh) {
    return;
  }
  let x = i32(g.x);
  let y = i32(g.y);
  let sx = u32(bitcast<i32>(pu(4u)) * x + bitcast<i32>(pu(5u)) * y + bitcast<i32>(pu(6u)));
  let sy = u32(bitcast<i32>(pu(7u)) * x + bitcast<i32>(pu(8u)) * y + bitcast<i32>(pu(9u)));
  let s = 3u * (sy * sw + sx);
  put(g.y * ow + g.x, vec3<f32>(src[s], src[s + 1u], src[s + 2u]));
}

// P: bw, bh, w, h, a0 .. a5.
@compute @workgroup_size(16, 16)
fn sample_affine(@builtin(global_invocation_id) g: vec3<u32>) {
  let w = pu(2u);
  let h = pu(3u);
  if (g.x >= w || g.y >= h) {
    return;
  }
  let px = f32(g.x) + 0.5;
  let py = f32(g.y) + 0.5;
  let bx = pf(4u) * px + pf(6u) * py + pf(8u);
  let by = pf(5u) * px + pf(7u) * py + pf(9u);
  put(g.y * w + g.x, bilinear(pu(0u), pu(1u), bx, by));
}

fn warp_centre() -> vec2<f32> {
  return vec2<f32>(pf(12u) * 0.5, pf(13u) * 0.5);
}

fn half_diag() -> f32 {
  let ww = pf(12u);
  let hh = pf(13u);
  return max(sqrt(ww * ww + hh * hh) / 2.0, 1e-9);
}

fn to_corrected(t: vec2<f32>) -> vec2<f32> {
  if (pu(14u) == 0u) {
    return t;
  }
  let c = warp_centre();
  let l = max(pf(12u), pf(13u)) / 2.0;
  let q = (t - c) / l;
  var d = pf(21u) * q.x + pf(22u) * q.y + pf(23u);
  if (abs(d) < 1e-30) {
    d = 1e-30;
  }
  return c + l * vec2<f32>((pf(15u) * q.x + pf(16u) * q.y + pf(17u)) / d,
                           (pf(18u) * q.x + pf(19u) * q.y + pf(20u)) / d);
}

fn embedded_warp(q: vec2<f32>, channel: u32) -> vec2<f32> {
  let ww = pf(12u);
  let hh = pf(13u);
  let cc = vec2<f32>(pf(48u) * ww, pf(49u) * hh);
  let m = max(pf(50u) * max(ww, hh), 1e-9);
  let o = 30u + 6u * min(channel, 2u);
  let d = (q - cc) / m;
  let r2 = dot(d, d);
  let f = pf(o) + r2 * (pf(o + 1u) + r2 * (pf(o + 2u) + r2 * pf(o + 3u)));
  let kt0 = pf(o + 4u);
  let kt1 = pf(o + 5u);
  return cc + m * vec2<f32>(d.x * f + 2.0 * kt0 * d.x * d.y + kt1 * (r2 + 2.0 * d.x * d.x),
                            d.y * f + 2.0 * kt1 * d.x * d.y + kt0 * (r2 + 2.0 * d.y * d.y));
}

fn corrected_to_source(p: vec2<f32>, channel: u32) -> vec2<f32> {
  let c = warp_centre();
  var q = p;
  let k1 = pf(24u);
  if (k1 != 0.0) {
    let hd = half_diag();
    let d = q - c;
    q = c + d * (1.0 + k1 * dot(d, d) / (hd * hd));
  }
  let dist = pf(28u);
  if (dist != 0.0 && pu(29u) == 1u) {
    let s = embedded_warp(q, channel);
    q = q + dist * (s - q);
  }
  let k = pf(25u + channel);
  if (k != 0.0) {
    q = c + (q - c) * (1.0 + k);
  }
  return q;
}

fn warp_gain(s: vec2<f32>) -> f32 {
  var g = 1.0;
  let stops = pf(51u);
  if (stops != 0.0) {
    let r = min(length(s - warp_centre()) / half_diag(), 1.5);
    g = exp2(stops * pow(r, pf(52u)));
  }
  let amount = pf(53u);
  if (amount != 0.0 && pu(54u) == 1u) {
    let ww = pf(12u);
    let hh = pf(13u);
    let cc = vec2<f32>(pf(60u) * ww, pf(61u) * hh);
    let m = max(pf(62u) * max(ww, hh), 1e-9);
    let d = s - cc;
    let r2 = dot(d, d) / (m * m);
    let vg = 1.0 + pf(55u) * r2 + pf(56u) * r2 * r2 + pf(57u) * r2 * r2 * r2 + pf(58u) * r2 * r2 * r2 * r2 +
             pf(59u) * r2 * r2 * r2 * r2 * r2;
    g = g * (1.0 + (vg - 1.0) * amount);
  }
  return g;
}

// P: the 65 words of the warp block.
@compute @workgroup_size(16, 16)
fn sample_warp(@builtin(global_invocation_id) g: vec3<u32>) {
  let w = pu(2u);
  let h = pu(3u);
  if (g.x >= w || g.y >= h) {
    return;
  }
  let i = g.y * w + g.x;
  let word = coverage[g.y * ((w + 31u) / 32u) + g.x / 32u];
  if (((word >> (g.x % 32u)) & 1u) == 0u) {
    put(i, vec3<f32>(BLANK_R, BLANK_G, BLANK_B));
    return;
  }
  let px = f32(g.x) + 0.5;
  let py = f32(g.y) + 0.5;
  let t = vec2<f32>(pf(4u) * px + pf(6u) * py + pf(8u), pf(5u) * px + pf(7u) * py + pf(9u));
  let cp = to_corrected(t);
  let s = corrected_to_source(cp, 1u);
  let scale = vec2<f32>(pf(10u), pf(11u));
  let bw = pu(0u);
  let bh = pu(1u);
  let sp = s * scale;
  var v = bilinear(bw, bh, sp.x, sp.y);
  if (pu(63u) == 1u) {
    let rp = corrected_to_source(cp, 0u) * scale;
    let bp = corrected_to_source(cp, 2u) * scale;
    v.x = bilinear(bw, bh, rp.x, rp.y).x;
    v.z = bilinear(bw, bh, bp.x, bp.y).z;
  }
  if (pu(64u) == 1u) {
    v = v * warp_gain(s);
  }
  put(i, v);
}
