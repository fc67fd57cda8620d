// Mask components drawn on the device (linear and radial gradients, luminance and colour
// ranges, brush strokes), their combination into a mask plane and the mask's invert and amount.
// CPU twin: sandrel_pipeline::masks.

fn chroma_of(i: u32) -> vec3<f32> {
  let v = vec3<f32>(img[3u * i], img[3u * i + 1u], img[3u * i + 2u]);
  let y = max(lum2020(v), 1e-6);
  return vec3<f32>(v.x / y, v.y / y, v.z / y);
}

fn auto_similarity(l: f32, ch: vec3<f32>, l_ref: f32, ch_ref: vec3<f32>) -> f32 {
  let d = ch - ch_ref;
  let dc = sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  let dl = (l - l_ref) / AUTO_TOL_EV;
  let dn = dc / AUTO_TOL_CHROMA;
  return 1.0 - sstep(0.5, 1.0, sqrt(dl * dl + dn * dn));
}

fn brush_value(x: u32, y: u32, w: u32, h: u32) -> f32 {
  let i = y * w + x;
  let px = f32(x) + 0.5;
  let py = f32(y) + 0.5;
  var v = 0.0;
  let strokes = pu(10u);
  for (var s = 0u; s < strokes; s = s + 1u) {
    let o = 12u * s;
    if (px < aux[o + 7u] || py < aux[o + 8u] || px > aux[o + 9u] || py > aux[o + 10u]) {
      continue;
    }
    let first = u32(aux[o]);
    let count = u32(aux[o + 1u]);
    let r = aux[o + 2u];
    let hard = aux[o + 3u];
    let flow = aux[o + 4u];
    let auto_mask = aux[o + 11u] != 0.0;
    var keep = 1.0;
    for (var k = 0u; k < count; k = k + 1u) {
      let dx = aux[first + 2u * k];
      let dy = aux[first + 2u * k + 1u];
      let delta = length(vec2<f32>(px - dx, py - dy));
      if (delta > r) {
        continue;
      }
      var alpha = 1.0;
      if (delta > hard) {
        alpha = 1.0 - sstep(hard, r, delta);
      }
      if (auto_mask) {
        let jx = u32(clamp(floor(dx), 0.0, f32(w - 1u)));
        let jy = u32(clamp(floor(dy), 0.0, f32(h - 1u)));
        let j = jy * w + jx;
        alpha = alpha * auto_similarity(log_l[i], chroma_of(i), log_l[j], chroma_of(j));
      }
      keep = keep * (1.0 - alpha * flow);
    }
    let sv = min(1.0 - keep, aux[o + 5u]);
    if (aux[o + 6u] != 0.0) {
      v = v * (1.0 - sv);
    } else {
      v = max(v, sv);
    }
  }
  return v;
}

// P: width, height, kind, invert, affine a .. f, then the kind's words; a gradient's last word
// is the output row of the plane's first row (a band of rows of the output).
@compute @workgroup_size(16, 16)
fn shape(@builtin(global_invocation_id) g: vec3<u32>) {
  let w = pu(0u);
  let h = pu(1u);
  if (g.x >= w || g.y >= h) {
    return;
  }
  let i = g.y * w + g.x;
  let kind = pu(2u);
  var row = g.y;
  if (kind == 0u) {
    row = g.y + pu(15u);
  } else if (kind == 1u) {
    row = g.y + pu(18u);
  }
  let cx = f32(g.x) + 0.5;
  let cy = f32(row) + 0.5;
  let p = vec2<f32>(pf(4u) * cx + pf(6u) * cy + pf(8u), pf(5u) * cx + pf(7u) * cy + pf(9u));
  var v = 0.0;
  if (kind == 0u) {
    let start = vec2<f32>(pf(10u), pf(11u));
    let d = vec2<f32>(pf(12u), pf(13u));
    let t = dot(p - start, d) / pf(14u);
    v = 1.0 - sstep(0.0, 1.0, t);
  } else if (kind == 1u) {
    let q = p - vec2<f32>(pf(10u), pf(11u));
    let ct = pf(12u);
    let st = pf(13u);
    let xr = q.x * ct - q.y * st;
    let yr = q.x * st + q.y * ct;
    let rx = xr / pf(14u);
    let ry = yr / pf(15u);
    let rho = sqrt(rx * rx + ry * ry);
    v = 1.0 - sstep(1.0 - max(pf(16u), 0.01), 1.0, rho);
    if (pu(17u) != 0u) {
      v = 1.0 - v;
    }
  } else if (kind == 2u) {
    let y = clamp((log_l[i] + pf(14u) + 8.0) / 12.0, 0.0, 1.0);
    let lo = pf(10u);
    let hi = pf(11u);
    v = sstep(lo - pf(12u), lo, y) * (1.0 - sstep(hi, hi + pf(13u), y));
  } else if (kind == 3u) {
    let col = vec3<f32>(img[3u * i], img[3u * i + 1u], img[3u * i + 2u]) * pf(11u);
    let lab = oklab(col / (1.0 + col));
    var best = 3.402823e38;
    let count = min(pu(12u), 64u);
    for (var k = 0u; k < count; k = k + 1u) {
      let dl = lab.x - aux[3u * k];
      let da = lab.y - aux[3u * k + 1u];
      let db = lab.z - aux[3u * k + 2u];
      best = min(best, sqrt(da * da + db * db + 0.25 * dl * dl));
    }
    let tol = pf(10u);
    v = 1.0 - sstep(0.5 * tol, tol, best);
  } else if (kind == 4u) {
    v = brush_value(g.x, g.y, w, h);
  }
  if (pu(3u) != 0u) {
    v = 1.0 - v;
  }
  c[i] = v;
}

// P: n, 0, plane index, operator (0 copy, 1 add, 2 subtract, 3 intersect).
@compute @workgroup_size(256)
fn combine(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) nw: vec3<u32>) {
  let i = lin_index(g, nw);
  let n = pu(0u);
  if (i >= n) {
    return;
  }
  let j = pu(2u) * n + i;
  let a0 = alpha[j];
  let v = c[i];
  let op = pu(3u);
  if (op == 0u) {
    alpha[j] = v;
  } else if (op == 1u) {
    alpha[j] = max(a0, v);
  } else if (op == 2u) {
    alpha[j] = a0 * (1.0 - v);
  } else {
    alpha[j] = a0 * v;
  }
}

// P: n, 0, plane index, invert, amount.
@compute @workgroup_size(256)
fn finalize(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) nw: vec3<u32>) {
  let i = lin_index(g, nw);
  let n = pu(0u);
  if (i >= n) {
    return;
  }
  let j = pu(2u) * n + i;
  var a0 = alpha[j];
  if (pu(3u) != 0u) {
    a0 = 1.0 - a0;
  }
  let amount = pf(4u);
  if (abs(amount - 1.0) > 1e-6) {
    a0 = a0 * amount;
  }
  alpha[j] = a0;
}
