// Element-wise kernels of the local planes, white balance, the classic noise reductions, the
// cross guided filter of masks, the first and last steps of defringing and red eye. One thread
// per item; P[0] is the item count. CPU twins: sandrel_pipeline::local, masks::guided_cross,
// optics::defringe, redeye::eye_pixel.

fn rgb_a(i: u32) -> vec3<f32> {
  return vec3<f32>(a[3u * i], a[3u * i + 1u], a[3u * i + 2u]);
}

fn put_rgb(i: u32, v: vec3<f32>) {
  dst[3u * i] = v.x;
  dst[3u * i + 1u] = v.y;
  dst[3u * i + 2u] = v.z;
}

fn put_pair(i: u32, x: f32, y: f32) {
  dst[2u * i] = x;
  dst[2u * i + 1u] = y;
}

@compute @workgroup_size(256)
fn log_lum_k(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let v = rgb_a(i);
  dst[i] = log2(max(0.2627 * v.x + 0.6780 * v.y + 0.0593 * v.z, 1e-7) / 0.18);
}

@compute @workgroup_size(256)
fn dark_k(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let v = rgb_a(i);
  dst[i] = min(min(v.x, v.y), v.z);
}

@compute @workgroup_size(256)
fn guided_pre(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let p = a[i];
  put_pair(i, p, p * p);
}

@compute @workgroup_size(256)
fn guided_ab(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let m = a[2u * i];
  let corr = a[2u * i + 1u];
  let v = max(corr - m * m, 0.0);
  let k = v / (v + pf(1u));
  put_pair(i, k, m - k * m);
}

@compute @workgroup_size(256)
fn guided_apply(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  dst[i] = b[2u * i] * a[i] + b[2u * i + 1u];
}

@compute @workgroup_size(256)
fn clamp_between_k(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let lo = min(b[i], c[i]);
  let hi = max(b[i], c[i]);
  var v = a[i];
  if (v < lo) {
    v = lo;
  } else if (v > hi) {
    v = hi;
  }
  dst[i] = v;
}

@compute @workgroup_size(256)
fn xguided_pre(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let guide = a[i];
  let p = b[i];
  if (pu(1u) == 0u) {
    put_pair(i, guide, p);
  } else {
    put_pair(i, guide * p, guide * guide);
  }
}

@compute @workgroup_size(256)
fn xguided_ab(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let mi = a[2u * i];
  let mp = a[2u * i + 1u];
  let v = max(b[2u * i + 1u] - mi * mi, 0.0);
  let k = (b[2u * i] - mi * mp) / (v + pf(1u));
  put_pair(i, k, mp - k * mi);
}

@compute @workgroup_size(256)
fn xguided_apply(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let q = clamp(b[2u * i] * a[i] + b[2u * i + 1u], 0.0, 1.0);
  if (pu(1u) == 0u) {
    dst[i] = max(c[i], q);
  } else {
    dst[i] = c[i] + (q - c[i]) * pf(2u);
  }
}

@compute @workgroup_size(256)
fn wb_k(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  var v = rgb_a(i);
  if (pu(1u) != 0u) {
    v = vec3<f32>(pf(2u) * v.x + pf(3u) * v.y + pf(4u) * v.z, pf(5u) * v.x + pf(6u) * v.y + pf(7u) * v.z,
                  pf(8u) * v.x + pf(9u) * v.y + pf(10u) * v.z);
  }
  put_rgb(i, max(v * 1.0, vec3<f32>(0.0, 0.0, 0.0)));
}

@compute @workgroup_size(256)
fn nr_lum(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let d = (c[i] - b[i]) * pf(1u);
  put_rgb(i, rgb_a(i) * exp2(d));
}

@compute @workgroup_size(256)
fn chroma_k(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let v = rgb_a(i);
  let y = max(lum2020(v), 1e-6);
  put_rgb(i, vec3<f32>(v.x / y, v.y / y, v.z / y));
}

@compute @workgroup_size(256)
fn nr_col(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let yl = lum2020(rgb_a(i));
  let c0 = vec3<f32>(b[3u * i], b[3u * i + 1u], b[3u * i + 2u]);
  let cb = vec3<f32>(c[3u * i], c[3u * i + 1u], c[3u * i + 2u]);
  put_rgb(i, max((c0 + (cb - c0) * pf(1u)) * yl, vec3<f32>(0.0, 0.0, 0.0)));
}

@compute @workgroup_size(256)
fn subsample(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  dst[i] = a[i * pu(1u)];
}

@compute @workgroup_size(256)
fn fringe_lab(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  put_rgb(i, oklab(max(rgb_a(i), vec3<f32>(0.0, 0.0, 0.0))));
}

fn hue_weight(h: f32, lo: f32, hi: f32) -> f32 {
  let mid = (lo + hi) / 2.0;
  let half = (hi - lo) / 2.0;
  var d = abs(h - mid) % 360.0;
  if (d > 180.0) {
    d = 360.0 - d;
  }
  return 1.0 - sstep(half, half + 8.0, d);
}

@compute @workgroup_size(256)
fn fringe_apply(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let edge = sstep(0.08, 0.25, c[i] - b[i]);
  if (edge <= 0.0) {
    return;
  }
  let lab = rgb_a(i);
  let cw = sstep(0.015, 0.05, sqrt(lab.y * lab.y + lab.z * lab.z));
  if (cw <= 0.0) {
    return;
  }
  let hue = rem_euclid(degrees(atan2(lab.z, lab.y)), 360.0);
  let k = max(pf(5u) * hue_weight(hue, pf(1u), pf(2u)), pf(6u) * hue_weight(hue, pf(3u), pf(4u))) * edge * cw;
  if (k <= 0.0) {
    return;
  }
  let f = 1.0 - min(k, 1.0);
  put_rgb(i, max(oklab_inv(vec3<f32>(lab.x, lab.y * f, lab.z * f)), vec3<f32>(0.0, 0.0, 0.0)));
}

fn smooth01(t: f32) -> f32 {
  let u = clamp(t, 0.0, 1.0);
  return (3.0 - 2.0 * u) * (u * u);
}

fn max_skip_nan(x: f32, y: f32) -> f32 {
  if (x != x) {
    return y;
  }
  if (y != y) {
    return x;
  }
  return select(x, y, x < y);
}

fn pull(col: vec3<f32>, to: f32, amount: f32) -> vec3<f32> {
  return col + (vec3<f32>(to, to, to) - col) * amount;
}

// P: n, W, eye count, then EYE_WORDS words an eye.
@compute @workgroup_size(256)
fn redeye_k(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  let w = pu(1u);
  let px = f32(i % w) + 0.5;
  let py = f32(i / w) + 0.5;
  var col = rgb_a(i);
  let eyes = pu(2u);
  for (var e = 0u; e < eyes; e = e + 1u) {
    let o = 3u + EYE_WORDS * e;
    let d = length(vec2<f32>(px - pf(o), py - pf(o + 1u))) / pf(o + 2u);
    let darken = pf(o + 3u);
    if (pf(o + 4u) != 0.0) {
      let m = 1.0 - smooth01((d - 0.95) / (1.2 - 0.95));
      if (m > 0.0) {
        let y2020 = (0.2627 * col.x + 0.678 * col.y) + 0.0593 * col.z;
        let k = select(0.04, y2020, y2020 < 0.04) * (1.0 - 0.85 * darken);
        col = pull(col, k, m);
      }
    } else {
      let m = 1.0 - smooth01((d - 1.0) / (1.35 - 1.0));
      if (m > 0.0) {
        let red = (col.x - max_skip_nan(col.y, col.z)) / select(1e-6, col.x, col.x > 1e-6);
        let amount = m * smooth01((red - 0.25) * 4.0);
        let grey = (1.0 - 0.9 * darken) * ((col.y + col.z) * 0.5);
        col = pull(col, grey, amount);
      }
    }
    if (pf(o + 5u) != 0.0) {
      let lr = pf(o + 8u);
      let mc = 1.0 - smooth01((length(vec2<f32>(px - pf(o + 6u), py - pf(o + 7u))) / lr - 0.5) * 2.0);
      if (mc > 0.0) {
        col = pull(col, 0.9, mc);
      }
    }
  }
  put_rgb(i, col);
}
