// Box passes with clamped edges over images of 1 to 3 interleaved channels, the square minimum
// or maximum along one axis of a plane, and the separable median of a plane.

fn box_load(i: u32, nc: u32) -> vec3<f32> {
  let b = i * nc;
  var v = vec3<f32>(src[b], 0.0, 0.0);
  if (nc > 1u) {
    v.y = src[b + 1u];
  }
  if (nc > 2u) {
    v.z = src[b + 2u];
  }
  return v;
}

fn box_store(i: u32, nc: u32, v: vec3<f32>) {
  let b = i * nc;
  dst[b] = v.x;
  if (nc > 1u) {
    dst[b + 1u] = v.y;
  }
  if (nc > 2u) {
    dst[b + 2u] = v.z;
  }
}

// P: w, h, nc, r. One pixel: the mean of the 2r + 1 pixels of its row window.
@compute @workgroup_size(64, 4)
fn box_h(@builtin(global_invocation_id) g: vec3<u32>) {
  let w = pu(0u);
  let h = pu(1u);
  let nc = pu(2u);
  let r = i32(pu(3u));
  if (g.x >= w || g.y >= h) {
    return;
  }
  let inv = 1.0 / f32(2 * r + 1);
  let row = g.y * w;
  let last = i32(w) - 1;
  let x = i32(g.x);
  var acc = vec3<f32>(0.0, 0.0, 0.0);
  for (var k = -r; k <= r; k = k + 1) {
    acc = acc + box_load(row + u32(clamp(x + k, 0, last)), nc);
  }
  box_store(row + g.x, nc, acc * inv);
}

// P: w, h, nc, r, ch. Rows j * ch .. j * ch + ch - 1 of one column with a running window sum.
@compute @workgroup_size(64, 4)
fn box_v(@builtin(global_invocation_id) g: vec3<u32>) {
  let w = pu(0u);
  let h = pu(1u);
  let nc = pu(2u);
  let r = i32(pu(3u));
  let ch = pu(4u);
  let y0 = g.y * ch;
  if (g.x >= w || y0 >= h) {
    return;
  }
  let y1 = min(y0 + ch, h);
  let inv = 1.0 / f32(2 * r + 1);
  let last = i32(h) - 1;
  var acc = vec3<f32>(0.0, 0.0, 0.0);
  for (var k = -r; k <= r; k = k + 1) {
    let y = u32(clamp(i32(y0) + k, 0, last));
    acc = acc + box_load(y * w + g.x, nc);
  }
  for (var y = y0; y < y1; y = y + 1u) {
    box_store(y * w + g.x, nc, acc * inv);
    let add = u32(min(i32(y) + r + 1, last));
    let sub = u32(max(i32(y) - r, 0));
    acc = acc + box_load(add * w + g.x, nc) - box_load(sub * w + g.x, nc);
  }
}

// P: w, h, r, axis (0 along rows, 1 along columns), max (0 minimum, 1 maximum).
@compute @workgroup_size(16, 16)
fn minmax(@builtin(global_invocation_id) g: vec3<u32>) {
  let w = pu(0u);
  let h = pu(1u);
  let r = pu(2u);
  let axis = pu(3u);
  let is_max = pu(4u);
  if (g.x >= w || g.y >= h) {
    return;
  }
  var coord = g.x;
  var len = w;
  var stride = 1u;
  if (axis == 1u) {
    coord = g.y;
    len = h;
    stride = w;
  }
  let here = g.y * w + g.x;
  let base = here - coord * stride;
  var v = src[here];
  let lo = coord - min(coord, r);
  let hi = min(coord + min(r, len), len - 1u);
  for (var c = lo; c <= hi; c = c + 1u) {
    let s = src[base + c * stride];
    if (is_max == 1u) {
      v = max(v, s);
    } else {
      v = min(v, s);
    }
  }
  dst[here] = v;
}

const MED_K: u32 = 4u;
const MED_LINE: u32 = 113u;
var<workgroup> med_tile: array<f32, 1808>;

// The medians of the four windows of length 2r + 1 that start at tile positions base .. base + 3.
fn median4(base: u32, r: u32) -> vec4<f32> {
  let n = 2u * r + 1u;
  var found = vec4<bool>(false, false, false, false);
  var out = vec4<f32>(0.0, 0.0, 0.0, 0.0);
  for (var i = 0u; i < n + 3u; i = i + 1u) {
    let c = med_tile[base + i];
    var lt = 0u;
    var le = 0u;
    for (var k = 3u; k < n; k = k + 1u) {
      let v = med_tile[base + k];
      lt = lt + select(0u, 1u, v < c);
      le = le + select(0u, 1u, v <= c);
    }
    let s0 = med_tile[base];
    let s1 = med_tile[base + 1u];
    let s2 = med_tile[base + 2u];
    let e0 = med_tile[base + n];
    let e1 = med_tile[base + n + 1u];
    let e2 = med_tile[base + n + 2u];
    let l_s0 = select(0u, 1u, s0 < c);
    let l_s1 = select(0u, 1u, s1 < c);
    let l_s2 = select(0u, 1u, s2 < c);
    let l_e0 = select(0u, 1u, e0 < c);
    let l_e1 = select(0u, 1u, e1 < c);
    let l_e2 = select(0u, 1u, e2 < c);
    let q_s0 = select(0u, 1u, s0 <= c);
    let q_s1 = select(0u, 1u, s1 <= c);
    let q_s2 = select(0u, 1u, s2 <= c);
    let q_e0 = select(0u, 1u, e0 <= c);
    let q_e1 = select(0u, 1u, e1 <= c);
    let q_e2 = select(0u, 1u, e2 <= c);
    let lts = vec4<u32>(lt + l_s0 + l_s1 + l_s2, lt + l_s1 + l_s2 + l_e0, lt + l_s2 + l_e0 + l_e1,
                        lt + l_e0 + l_e1 + l_e2);
    let les = vec4<u32>(le + q_s0 + q_s1 + q_s2, le + q_s1 + q_s2 + q_e0, le + q_s2 + q_e0 + q_e1,
                        le + q_e0 + q_e1 + q_e2);
    for (var k = 0u; k < 4u; k = k + 1u) {
      if (!found[k] && i >= k && i < k + n && lts[k] < r + 1u && les[k] > r) {
        found[k] = true;
        out[k] = c;
      }
    }
    if (all(found)) {
      break;
    }
  }
  return out;
}

// P: w, h, nc (not used), r. Four neighbouring pixels of one row.
@compute @workgroup_size(16, 16)
fn median_h(@builtin(local_invocation_id) l: vec3<u32>, @builtin(workgroup_id) wg: vec3<u32>) {
  let w = pu(0u);
  let h = pu(1u);
  let r = max(min(pu(3u), 24u), 1u);
  let span = 16u * MED_K + 2u * r;
  for (var e = l.y * 16u + l.x; e < 16u * span; e = e + 256u) {
    let line = e / span;
    let k = e % span;
    let row = min(wg.y * 16u + line, h - 1u);
    let col = u32(clamp(i32(wg.x * 64u) - i32(r) + i32(k), 0, i32(w) - 1));
    med_tile[line * MED_LINE + k] = src[row * w + col];
  }
  workgroupBarrier();
  let row = wg.y * 16u + l.x;
  let x0 = (wg.x * 16u + l.y) * MED_K;
  if (row >= h || x0 >= w) {
    return;
  }
  let m = median4(l.x * MED_LINE + MED_K * l.y, r);
  for (var k = 0u; k < MED_K; k = k + 1u) {
    if (x0 + k < w) {
      dst[row * w + x0 + k] = m[k];
    }
  }
}

// P: w, h, nc (not used), r. Four neighbouring pixels of one column.
@compute @workgroup_size(16, 16)
fn median_v(@builtin(local_invocation_id) l: vec3<u32>, @builtin(workgroup_id) wg: vec3<u32>) {
  let w = pu(0u);
  let h = pu(1u);
  let r = max(min(pu(3u), 24u), 1u);
  let span = 16u * MED_K + 2u * r;
  for (var e = l.y * 16u + l.x; e < 16u * span; e = e + 256u) {
    let line = e % 16u;
    let k = e / 16u;
    let col = min(wg.x * 16u + line, w - 1u);
    let row = u32(clamp(i32(wg.y * 64u) - i32(r) + i32(k), 0, i32(h) - 1));
    med_tile[line * MED_LINE + k] = src[row * w + col];
  }
  workgroupBarrier();
  let col = wg.x * 16u + l.x;
  let y0 = (wg.y * 16u + l.y) * MED_K;
  if (col >= w || y0 >= h) {
    return;
  }
  let m = median4(l.x * MED_LINE + MED_K * l.y, r);
  for (var k = 0u; k < MED_K; k = k + 1u) {
    if (y0 + k < h) {
      dst[(y0 + k) * w + col] = m[k];
    }
  }
}
