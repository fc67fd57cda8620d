// Aggregation: one invocation per cell, all four planes at once, visiting only the group starts
// whose blocks can reach the cell.
@group(0) @binding(2) var<storage, read> y: array<f32>;
@group(0) @binding(3) var<storage, read> members: array<u32>;
@group(0) @binding(4) var<storage, read> blocks: array<vec4<f32>>;
@group(0) @binding(5) var<storage, read> weights: array<vec4<f32>>;
@group(0) @binding(6) var<storage, read_write> dst: array<f32>;

fn lower_bound(v: u32) -> u32 {
  var lo: u32 = 0u;
  var hi: u32 = p.nr;
  while (lo < hi) {
    let mid = (lo + hi) / 2u;
    if (axis(mid) < v) {
      lo = mid + 1u;
    } else {
      hi = mid;
    }
  }
  return lo;
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = gid.x;
  let tt = p.t * p.t;
  if (g >= tt) {
    return;
  }
  let cx = g % p.t;
  let cy = g / p.t;
  let reach = p.search + 3u;
  var xlo: u32 = 0u;
  if (cx >= reach) {
    xlo = cx - reach;
  }
  var ylo: u32 = 0u;
  if (cy >= reach) {
    ylo = cy - reach;
  }
  var num = vec4<f32>(0.0);
  var den = vec4<f32>(0.0);
  let first_ri = lower_bound(xlo);
  for (var rj: u32 = lower_bound(ylo); rj < p.nr && axis(rj) <= cy + p.search; rj = rj + 1u) {
    for (var ri: u32 = first_ri; ri < p.nr && axis(ri) <= cx + p.search; ri = ri + 1u) {
      let rf = rj * p.nr + ri;
      let m = members[rf * STRIDE];
      let weight = weights[rf];
      for (var i: u32 = 0u; i < m; i = i + 1u) {
        let word = members[rf * STRIDE + 1u + i];
        let px = word & 0xffffu;
        let py = word >> 16u;
        if (px <= cx && cx < px + 4u && py <= cy && cy < py + 4u) {
          let cell = (cy - py) * 4u + (cx - px);
          let u = weight * win(cell);
          num = num + blocks[(rf * 16u + i) * 16u + cell] * u;
          den = den + u;
        }
      }
    }
  }
  let noisy = vec4<f32>(y[g], y[tt + g], y[2u * tt + g], y[3u * tt + g]);
  let out = select(noisy, num / den, den > vec4<f32>(0.0));
  dst[g] = out.x;
  dst[tt + g] = out.y;
  dst[2u * tt + g] = out.z;
  dst[3u * tt + g] = out.w;
}
