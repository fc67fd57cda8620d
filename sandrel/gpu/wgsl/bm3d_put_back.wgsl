// Aggregation: one invocation per run of four cells along a row, starting at a multiple of 4, all
// four planes at once, visiting only the group starts whose blocks can reach the run. Each block
// origin read serves the four cells.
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

// Row r of the aggregation window.
fn window_row(r: u32) -> vec4<f32> {
  return vec4<f32>(win(r * 4u), win(r * 4u + 1u), win(r * 4u + 2u), win(r * 4u + 3u));
}

fn component(v: vec4<f32>, i: u32) -> f32 {
  return select(select(select(v.x, v.y, i == 1u), v.z, i == 2u), v.w, i == 3u);
}

// One cell's weighted sums of the four planes.
struct Sums {
  num: vec4<f32>,
  den: vec4<f32>,
}

// s with the cell at column x of a block row added, when the block (at column px, its row's
// cells from `row`, window row w, group weights `weight`) covers it.
fn add_cell(s: Sums, x: u32, px: u32, row: u32, w: vec4<f32>, weight: vec4<f32>) -> Sums {
  let c = x - px;
  if (c >= 4u) {
    return s;
  }
  let u = weight * component(w, c);
  return Sums(s.num + blocks[row + c] * u, s.den + u);
}

fn put(g: u32, x: u32, s: Sums) {
  if (x >= p.t) {
    return;
  }
  let tt = p.t * p.t;
  let at = g + x;
  let noisy = vec4<f32>(y[at], y[tt + at], y[2u * tt + at], y[3u * tt + at]);
  let out = select(noisy, s.num / s.den, s.den > vec4<f32>(0.0));
  dst[at] = out.x;
  dst[tt + at] = out.y;
  dst[2u * tt + at] = out.z;
  dst[3u * tt + at] = out.w;
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = gid.x;
  let runs = (p.t + 3u) / 4u;
  if (g >= runs * p.t) {
    return;
  }
  let cy = g / runs;
  let x0 = (g % runs) * 4u;
  let reach = p.search + 3u;
  var xlo: u32 = 0u;
  if (x0 >= reach) {
    xlo = x0 - reach;
  }
  var ylo: u32 = 0u;
  if (cy >= reach) {
    ylo = cy - reach;
  }
  let w0 = window_row(0u);
  let w1 = window_row(1u);
  let w2 = window_row(2u);
  let w3 = window_row(3u);
  let zero = Sums(vec4<f32>(0.0), vec4<f32>(0.0));
  var s0 = zero;
  var s1 = zero;
  var s2 = zero;
  var s3 = zero;
  let first_ri = lower_bound(xlo);
  for (var rj: u32 = lower_bound(ylo); rj < p.nr && axis(rj) <= cy + p.search; rj = rj + 1u) {
    for (var ri: u32 = first_ri; ri < p.nr && axis(ri) <= x0 + 3u + p.search; ri = ri + 1u) {
      let rf = rj * p.nr + ri;
      let m = members[rf * STRIDE];
      let weight = weights[rf];
      for (var i: u32 = 0u; i < m; i = i + 1u) {
        let word = members[rf * STRIDE + 1u + i];
        let px = word & 0xffffu;
        let r = cy - (word >> 16u);
        if (r < 4u) {
          let w = select(select(select(w0, w1, r == 1u), w2, r == 2u), w3, r == 3u);
          let row = (rf * 16u + i) * 16u + r * 4u;
          s0 = add_cell(s0, x0, px, row, w, weight);
          s1 = add_cell(s1, x0 + 1u, px, row, w, weight);
          s2 = add_cell(s2, x0 + 2u, px, row, w, weight);
          s3 = add_cell(s3, x0 + 3u, px, row, w, weight);
        }
      }
    }
  }
  let line = cy * p.t;
  put(line, x0, s0);
  put(line, x0 + 1u, s1);
  put(line, x0 + 2u, s2);
  put(line, x0 + 3u, s3);
}
