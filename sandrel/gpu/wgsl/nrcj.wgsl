// Joint colour noise reduction: noise samples, the YUV transform of a band, colour speck
// removal, the guide, the link and path weights, one diffusion step per axis and the return to
// RGB. One thread per item. CPU twin: tovira_develop::nrc_joint.

fn nvar(k: u32, y: f32) -> f32 {
  let v = pf(3u + k) * max(min(y, pf(9u + k)), 0.0) + pf(6u + k);
  return select(1e-14, v, v > 1e-14);
}

fn yuv_of(p: vec3<f32>) -> vec3<f32> {
  let y = lum2020(p);
  return vec3<f32>(y, p.x - y, p.z - y) + vec3<f32>(0.0, 0.0, 0.0);
}

fn rgb_at(i: u32) -> vec3<f32> {
  return vec3<f32>(a[3u * i], a[3u * i + 1u], a[3u * i + 2u]);
}

fn a3(i: u32) -> vec3<f32> {
  return vec3<f32>(a[3u * i], a[3u * i + 1u], a[3u * i + 2u]);
}

fn b3(i: u32) -> vec3<f32> {
  return vec3<f32>(b[3u * i], b[3u * i + 1u], b[3u * i + 2u]);
}

fn put3(i: u32, v: vec3<f32>) {
  dst[3u * i] = v.x;
  dst[3u * i + 1u] = v.y;
  dst[3u * i + 2u] = v.z;
}

fn put2(i: u32, x: f32, y: f32) {
  dst[2u * i] = x;
  dst[2u * i + 1u] = y;
}

fn distance(p: vec3<f32>, q: vec3<f32>) -> f32 {
  let y = 0.5 * (p.x + q.x);
  let al = 0.025 * max(y, 0.0);
  let allowance = al * al;
  let tol = pf(12u);
  var sum = 0.0;
  for (var k = 0u; k < 3u; k = k + 1u) {
    let v = nvar(k, y);
    let d = p[k] - q[k];
    let excess = max(d * d - v, 0.0);
    if (excess != 0.0) {
      sum = sum + excess / (3.0 * tol * v + allowance);
    }
  }
  return sum;
}

fn link_weight(d: f32, p: f32) -> f32 {
  let m = max(d, p);
  if (m == 0.0) {
    return 1.0;
  }
  return exp(-m);
}

fn path_weight(d: f32, path: f32) -> f32 {
  if (d == 0.0) {
    return path;
  }
  return min(exp(-d), path);
}

// P: count, w, h, stride. Eleven words a sample.
@compute @workgroup_size(256)
fn nrcj_samples(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let k = lin_index(g, n);
  if (k >= pu(0u)) {
    return;
  }
  let w = pu(1u);
  let h = pu(2u);
  let index = k * pu(3u);
  let x = index % w;
  let y = index / w;
  let o = 11u * k;
  if (x == 0u || y == 0u || x == w - 1u || y == h - 1u) {
    dst[o] = 0.0;
    return;
  }
  let c = yuv_of(rgb_at(index));
  var brightness = 0.0;
  for (var s = 0u; s < 3u; s = s + 1u) {
    let d = min(min(min(1u << s, x), min(y, w - x - 1u)), h - y - 1u);
    var m = vec3<f32>(0.0, 0.0, 0.0);
    m = m + 0.25 * yuv_of(rgb_at(index - d));
    m = m + 0.25 * yuv_of(rgb_at(index + d));
    m = m + 0.25 * yuv_of(rgb_at(index - d * w));
    m = m + 0.25 * yuv_of(rgb_at(index + d * w));
    let r = c - m;
    dst[o + 2u + 3u * s] = r.x * r.x;
    dst[o + 3u + 3u * s] = r.y * r.y;
    dst[o + 4u + 3u * s] = r.z * r.z;
    brightness = brightness + m.x / 3.0;
  }
  dst[o] = 1.0;
  dst[o + 1u] = max(brightness, 0.0);
}

// P: n, first pixel of the band.
@compute @workgroup_size(256)
fn nrcj_yuv(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  put3(i, yuv_of(rgb_at(pu(1u) + i)));
}

// P: n.
@compute @workgroup_size(256)
fn nrcj_uv(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  put2(i, a[3u * i + 1u], a[3u * i + 2u]);
}

fn ring_at(i: u32, w: u32, dx: i32, dy: i32) -> vec3<f32> {
  return a3(u32(i32(i) + dy * i32(w) + dx));
}

fn min8(v0: f32, v1: f32, v2: f32, v3: f32, v4: f32, v5: f32, v6: f32, v7: f32) -> f32 {
  return min(min(min(v0, v1), min(v2, v3)), min(min(v4, v5), min(v6, v7)));
}

fn max8(v0: f32, v1: f32, v2: f32, v3: f32, v4: f32, v5: f32, v6: f32, v7: f32) -> f32 {
  return max(max(max(v0, v1), max(v2, v3)), max(max(v4, v5), max(v6, v7)));
}

// The mean of the fourth and fifth smallest of eight values, by a 19-comparator network on
// plain variables.
fn median8(v0: f32, v1: f32, v2: f32, v3: f32, v4: f32, v5: f32, v6: f32, v7: f32) -> f32 {
  var s0 = v0;
  var s1 = v1;
  var s2 = v2;
  var s3 = v3;
  var s4 = v4;
  var s5 = v5;
  var s6 = v6;
  var s7 = v7;
  var t = 0.0;
  t = min(s0, s1); s1 = max(s0, s1); s0 = t;
  t = min(s2, s3); s3 = max(s2, s3); s2 = t;
  t = min(s4, s5); s5 = max(s4, s5); s4 = t;
  t = min(s6, s7); s7 = max(s6, s7); s6 = t;
  t = min(s0, s2); s2 = max(s0, s2); s0 = t;
  t = min(s1, s3); s3 = max(s1, s3); s1 = t;
  t = min(s4, s6); s6 = max(s4, s6); s4 = t;
  t = min(s5, s7); s7 = max(s5, s7); s5 = t;
  t = min(s1, s2); s2 = max(s1, s2); s1 = t;
  t = min(s5, s6); s6 = max(s5, s6); s5 = t;
  t = min(s0, s4); s4 = max(s0, s4); s0 = t;
  t = min(s1, s5); s5 = max(s1, s5); s1 = t;
  t = min(s2, s6); s6 = max(s2, s6); s2 = t;
  t = min(s3, s7); s7 = max(s3, s7); s3 = t;
  t = min(s2, s4); s4 = max(s2, s4); s2 = t;
  t = min(s3, s5); s5 = max(s3, s5); s3 = t;
  t = min(s1, s2); s2 = max(s1, s2); s1 = t;
  t = min(s3, s4); s4 = max(s3, s4); s3 = t;
  t = min(s5, s6); s6 = max(s5, s6); s5 = t;
  return 0.5 * (s3 + s4);
}

// P: head, threshold, share.
@compute @workgroup_size(256)
fn nrcj_speck(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let w = pu(1u);
  let h = pu(2u);
  let x = i % w;
  let y = i / w;
  let p = a3(i);
  var o = p;
  if (x >= 2u && y >= 2u && x + 2u < w && y + 2u < h) {
    let threshold = pf(13u);
    let r0 = ring_at(i, w, -2, -2);
    let r1 = ring_at(i, w, 0, -2);
    let r2 = ring_at(i, w, 2, -2);
    let r3 = ring_at(i, w, -2, 0);
    let r4 = ring_at(i, w, 2, 0);
    let r5 = ring_at(i, w, -2, 2);
    let r6 = ring_at(i, w, 0, 2);
    let r7 = ring_at(i, w, 2, 2);
    let ym = (((((((r0.x + r1.x) + r2.x) + r3.x) + r4.x) + r5.x) + r6.x) + r7.x) / 8.0;
    let vu = nvar(1u, ym);
    let vv = nvar(2u, ym);
    let bu = max(abs(p.y - min8(r0.y, r1.y, r2.y, r3.y, r4.y, r5.y, r6.y, r7.y)),
                 abs(p.y - max8(r0.y, r1.y, r2.y, r3.y, r4.y, r5.y, r6.y, r7.y)));
    let bv = max(abs(p.z - min8(r0.z, r1.z, r2.z, r3.z, r4.z, r5.z, r6.z, r7.z)),
                 abs(p.z - max8(r0.z, r1.z, r2.z, r3.z, r4.z, r5.z, r6.z, r7.z)));
    if (bu * bu / vu + bv * bv / vv > threshold) {
      let mu = median8(r0.y, r1.y, r2.y, r3.y, r4.y, r5.y, r6.y, r7.y);
      let mv = median8(r0.z, r1.z, r2.z, r3.z, r4.z, r5.z, r6.z, r7.z);
      let du = p.y - mu;
      let dv = p.z - mv;
      let excess = du * du / vu + dv * dv / vv;
      if (excess > threshold) {
        let my = median8(r0.x, r1.x, r2.x, r3.x, r4.x, r5.x, r6.x, r7.x);
        let lum = (p.x - my) * (p.x - my) / nvar(0u, ym);
        let alone = clamp((1.5 * excess - lum) / excess, 0.0, 1.0);
        if (alone > 0.0) {
          var first = 0.0;
          var second = 0.0;
          let offsets = array<vec2<i32>, 16>(
              vec2<i32>(-2, -2), vec2<i32>(0, -2), vec2<i32>(2, -2), vec2<i32>(-2, 0), vec2<i32>(2, 0),
              vec2<i32>(-2, 2), vec2<i32>(0, 2), vec2<i32>(2, 2), vec2<i32>(-1, -2), vec2<i32>(1, -2),
              vec2<i32>(-2, -1), vec2<i32>(2, -1), vec2<i32>(-2, 1), vec2<i32>(2, 1), vec2<i32>(-1, 2),
              vec2<i32>(1, 2));
          for (var k = 0; k < 16; k = k + 1) {
            let q = ring_at(i, w, offsets[k].x, offsets[k].y);
            let s = ((q.y - mu) * du / vu + (q.z - mv) * dv / vv) / excess;
            if (s > first) {
              second = first;
              first = s;
            } else {
              second = max(second, s);
            }
          }
          let compact = clamp((0.8 - second) / 0.3, 0.0, 1.0);
          let t = clamp((excess - threshold) / threshold, 0.0, 1.0);
          let kk = pf(14u) * t * t * (3.0 - 2.0 * t) * alone * compact;
          if (kk > 0.0) {
            o.y = o.y + kk * (mu - p.y);
            o.z = o.z + kk * (mv - p.z);
          }
        }
      }
    }
  }
  put3(i, o);
}

fn axis_var(l: vec3<f32>, p: vec3<f32>, r: vec3<f32>, m: vec3<f32>, nv: vec3<f32>) -> f32 {
  let s = ((l - m) * (l - m) + (p - m) * (p - m) + (r - m) * (r - m)) / nv;
  return s.x + s.y + s.z;
}

// P: head. a the YUV band, b its Gaussian.
@compute @workgroup_size(256)
fn nrcj_pilot(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let w = pu(1u);
  let h = pu(2u);
  let x = i % w;
  let y = i / w;
  var out = b3(i);
  if (x != 0u && y != 0u && x != w - 1u && y != h - 1u) {
    let p = a3(i);
    let nv = 9.0 * vec3<f32>(nvar(0u, p.x), nvar(1u, p.x), nvar(2u, p.x));
    let left = a3(i - 1u);
    let right = a3(i + 1u);
    let up = a3(i - w);
    let down = a3(i + w);
    let mh = (left + p + right) / 3.0;
    let vh = axis_var(left, p, right, mh, nv);
    let mv = (up + p + down) / 3.0;
    let vvar = axis_var(up, p, down, mv, nv);
    let sv = sstep(0.8, 1.25, vh / max(4.0, 4.0 * vvar));
    let sh = sstep(0.8, 1.25, vvar / max(4.0, 4.0 * vh));
    if (sv >= 1.0) {
      out = mv;
    } else if (sh >= 1.0) {
      out = mh;
    } else {
      out = out + (mv - out) * sv + (mh - out) * sh;
    }
  }
  put3(i, out);
}

// P: head. The weights of the links to the right and lower neighbours.
@compute @workgroup_size(256)
fn nrcj_links1(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let w = pu(1u);
  let h = pu(2u);
  let x = i % w;
  let y = i / w;
  let p = a3(i);
  var qh = 1.0;
  var qv = 1.0;
  if (x + 1u < w) {
    let d = distance(p, a3(i + 1u));
    qh = link_weight(d, d);
  }
  if (y + 1u < h) {
    let d = distance(p, a3(i + w));
    qv = link_weight(d, d);
  }
  put2(i, qh, qv);
}

// P: n, w, h, delta.
@compute @workgroup_size(256)
fn nrcj_paths(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let w = pu(1u);
  let h = pu(2u);
  let delta = pu(3u);
  let x = i % w;
  let y = i / w;
  var ph = a[2u * i];
  var pv = a[2u * i + 1u];
  if (x + delta < w) {
    ph = min(ph, a[2u * (i + delta)]);
  }
  if (y + delta < h) {
    pv = min(pv, a[2u * (i + delta * w) + 1u]);
  }
  put2(i, ph, pv);
}

// P: head, next distance. a the guide, b the path pairs.
@compute @workgroup_size(256)
fn nrcj_links(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let w = pu(1u);
  let h = pu(2u);
  let next = pu(13u);
  let x = i % w;
  let y = i / w;
  let p = a3(i);
  let ph = b[2u * i];
  let pv = b[2u * i + 1u];
  var lh = 0.0;
  var lv = 0.0;
  if (x + next < w && ph > 0.0) {
    lh = path_weight(distance(p, a3(i + next)), ph);
  }
  if (y + next < h && pv > 0.0) {
    lv = path_weight(distance(p, a3(i + next * w)), pv);
  }
  put2(i, lh, lv);
}

fn pair_a(i: u32) -> vec2<f32> {
  return vec2<f32>(a[2u * i], a[2u * i + 1u]);
}

// P: n, w, h, delta, rate.
@compute @workgroup_size(256)
fn nrcj_dh(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let w = pu(1u);
  let delta = pu(3u);
  let rate = pf(4u);
  let x = i % w;
  let p = pair_a(i);
  var o = p;
  if (x >= delta) {
    o = o + rate * b[2u * (i - delta)] * (pair_a(i - delta) - p);
  }
  if (x + delta < w) {
    o = o + rate * b[2u * i] * (pair_a(i + delta) - p);
  }
  put2(i, o.x, o.y);
}

// P: n, w, h, delta, rate.
@compute @workgroup_size(256)
fn nrcj_dv(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let w = pu(1u);
  let h = pu(2u);
  let delta = pu(3u);
  let rate = pf(4u);
  let y = i / w;
  let step = delta * w;
  let p = pair_a(i);
  var o = p;
  if (y >= delta) {
    o = o + rate * b[2u * (i - step) + 1u] * (pair_a(i - step) - p);
  }
  if (y + delta < h) {
    o = o + rate * b[2u * i + 1u] * (pair_a(i + step) - p);
  }
  put2(i, o.x, o.y);
}

// P: count, strength, first pixel written, first pixel of the band.
@compute @workgroup_size(256)
fn nrcj_recon(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let k = lin_index(g, n);
  if (k >= pu(0u)) {
    return;
  }
  let i = pu(2u) + k;
  let bi = i - pu(3u);
  let p = rgb_at(i);
  let y = lum2020(p);
  let r = y + b[2u * bi];
  let bl = y + b[2u * bi + 1u];
  let gr = (y - 0.2627 * r - 0.0593 * bl) / 0.6780;
  put3(i, p + pf(1u) * (vec3<f32>(r, gr, bl) - p));
}
