// Spot removal of the older healing generation over one spot's box, and the scores of the
// candidate sources of an automatic spot. CPU twin: sandrel_pipeline::spots.

fn f32_max() -> f32 {
  return bitcast<f32>(0x7f7fffffu);
}

fn px_at(x: i32, y: i32) -> vec3<f32> {
  let w = i32(pu(0u));
  let h = i32(pu(1u));
  let cx = u32(clamp(x, 0, w - 1));
  let cy = u32(clamp(y, 0, h - 1));
  let i = 3u * (cy * u32(w) + cx);
  return vec3<f32>(img[i], img[i + 1u], img[i + 2u]);
}

fn spot_bilinear(x: f32, y: f32) -> vec3<f32> {
  let fx = clamp(x, -1.0, f32(pu(0u)) + 1.0) - 0.5;
  let fy = clamp(y, -1.0, f32(pu(1u)) + 1.0) - 0.5;
  let x0 = floor(fx);
  let y0 = floor(fy);
  let tx = fx - x0;
  let ty = fy - y0;
  let ix = i32(x0);
  let iy = i32(y0);
  let top = px_at(ix, iy) + (px_at(ix + 1, iy) - px_at(ix, iy)) * tx;
  let bottom = px_at(ix, iy + 1) + (px_at(ix + 1, iy + 1) - px_at(ix, iy + 1)) * tx;
  return top + (bottom - top) * ty;
}

fn spot_smooth(e0: f32, e1: f32, x: f32) -> f32 {
  if (e1 <= e0) {
    return select(0.0, 1.0, x >= e1);
  }
  return sstep(e0, e1, x);
}

fn ring_fits(cx: f32, cy: f32, r0: f32, r1: f32, r2: f32) -> bool {
  let w = f32(pu(0u));
  let h = f32(pu(1u));
  for (var k = 0u; k < 72u; k = k + 1u) {
    let spoke = k / 3u;
    let ri = k % 3u;
    let radius = select(select(r2, r1, ri == 1u), r0, ri == 0u);
    let x = cx + pts[96u + 2u * spoke] * radius;
    let y = cy + pts[97u + 2u * spoke] * radius;
    if (!(x >= 0.0 && x < w && y >= 0.0 && y < h)) {
      return false;
    }
  }
  return true;
}

fn ring_sample(cx: f32, cy: f32, k: u32, r0: f32, r1: f32, r2: f32) -> vec3<f32> {
  let spoke = k / 3u;
  let ri = k % 3u;
  let radius = select(select(r2, r1, ri == 1u), r0, ri == 0u);
  return spot_bilinear(cx + pts[96u + 2u * spoke] * radius, cy + pts[97u + 2u * spoke] * radius);
}

// P: W, H, TX, TY, the three surroundings radii, the three inside radii.
@compute @workgroup_size(64)
fn spot_score(@builtin(global_invocation_id) g: vec3<u32>) {
  let j = g.x;
  if (j >= NCAND) {
    return;
  }
  let tx = pf(2u);
  let ty = pf(3u);
  let sx = tx + pts[2u * j];
  let sy = ty + pts[2u * j + 1u];
  let a0 = pf(4u);
  let a1 = pf(5u);
  let a2 = pf(6u);
  if (!ring_fits(tx, ty, a0, a1, a2) || !ring_fits(sx, sy, a0, a1, a2)) {
    al[j] = f32_max();
    return;
  }
  var s = 0.0;
  var mean = 0.0;
  for (var k = 0u; k < 72u; k = k + 1u) {
    let p = ring_sample(tx, ty, k, a0, a1, a2);
    let q = ring_sample(sx, sy, k, a0, a1, a2);
    let d = sqrt(max(p, vec3<f32>(0.0, 0.0, 0.0))) - sqrt(max(q, vec3<f32>(0.0, 0.0, 0.0)));
    let t = d * d;
    s = s + ((t.x + t.y) + t.z);
    mean = mean + sqrt(max(p.y, 0.0));
  }
  let i0 = pf(7u);
  let i1 = pf(8u);
  let i2 = pf(9u);
  if (ring_fits(sx, sy, i0, i1, i2)) {
    mean = mean / 72.0;
    var v = 0.0;
    for (var k = 0u; k < 72u; k = k + 1u) {
      let d = sqrt(max(ring_sample(sx, sy, k, i0, i1, i2).y, 0.0)) - mean;
      v = v + d * d;
    }
    s = s + v / 72.0 * 72.0 * 0.5;
  }
  al[j] = s;
}

// P: W, H, BX, BY, BW, BH, NPTS, R, INNER, OPACITY, OFFX, OFFY, HEAL.
@compute @workgroup_size(16, 16)
fn spot_prep(@builtin(global_invocation_id) g: vec3<u32>) {
  let bw = pu(4u);
  let bh = pu(5u);
  if (g.x >= bw || g.y >= bh) {
    return;
  }
  let gx = pu(2u) + g.x;
  let gy = pu(3u) + g.y;
  let px = f32(gx) + 0.5;
  let py = f32(gy) + 0.5;
  var d = f32_max();
  let npts = pu(6u);
  for (var k = 0u; k < npts; k = k + 1u) {
    d = min(d, length(vec2<f32>(px - pts[2u * k], py - pts[2u * k + 1u])));
  }
  let alpha = (1.0 - spot_smooth(pf(8u), pf(7u), d)) * pf(9u);
  let b = g.y * bw + g.x;
  al[b] = alpha;
  let source = spot_bilinear(px + pf(10u), py + pf(11u));
  sp[3u * b] = source.x;
  sp[3u * b + 1u] = source.y;
  sp[3u * b + 2u] = source.z;
  let t = px_at(i32(gx), i32(gy));
  let outside = select(0.0, 1.0, alpha < 0.02);
  let diff = (t - source) * outside;
  df[3u * b] = diff.x;
  df[3u * b + 1u] = diff.y;
  df[3u * b + 2u] = diff.z;
  wt[b] = outside;
}

// P: as spot_prep; df and wt are the blurred buffers when healing.
@compute @workgroup_size(16, 16)
fn spot_apply(@builtin(global_invocation_id) g: vec3<u32>) {
  let bw = pu(4u);
  let bh = pu(5u);
  if (g.x >= bw || g.y >= bh) {
    return;
  }
  let b = g.y * bw + g.x;
  let alpha = al[b];
  if (alpha <= 0.0) {
    return;
  }
  var v = vec3<f32>(sp[3u * b], sp[3u * b + 1u], sp[3u * b + 2u]);
  if (pu(12u) != 0u) {
    let weight = max(wt[b], 0.0001);
    v = v + vec3<f32>(df[3u * b], df[3u * b + 1u], df[3u * b + 2u]) / weight;
  }
  let gx = pu(2u) + g.x;
  let gy = pu(3u) + g.y;
  let i = 3u * (gy * pu(0u) + gx);
  let t = vec3<f32>(img[i], img[i + 1u], img[i + 2u]);
  let o = max(t + (v - t) * alpha, vec3<f32>(0.0, 0.0, 0.0));
  img[i] = o.x;
  img[i + 1u] = o.y;
  img[i + 2u] = o.z;
}
