// Grouping: one invocation per group start, matching on plane 0 of src. The group's list, sorted
// by distance, is d0, d1, ... with the block origins c0, c1, ..., as many as a group may hold,
// each a variable of its own; the first len are filled, the reference first. A candidate goes in
// by comparing it with every entry at once (after those at most as far, as the CPU filter puts it).
// The candidates of one row offset are read once, as four rows of values wide enough for all the
// column offsets, which are written out one by one (see expand_kernel).
@group(0) @binding(2) var<storage, read> src: array<f32>;
@group(0) @binding(3) var<storage, read_write> members: array<u32>;

fn row_at(at: u32) -> vec4<f32> {
  return vec4<f32>(src[at], src[at + 1u], src[at + 2u], src[at + 3u]);
}

// The squared differences of a row, added left to right.
fn row_distance(a: vec4<f32>, b: vec4<f32>) -> f32 {
  let d = a - b;
  return ((d.x * d.x + d.y * d.y) + d.z * d.z) + d.w * d.w;
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = gid.x;
  if (g >= p.nr * p.nr) {
    return;
  }
  let ry = axis(g / p.nr);
  let rx = axis(g % p.nr);
  let at = ry * p.t + rx;
  let a0 = row_at(at);
  let a1 = row_at(at + p.t);
  let a2 = row_at(at + 2u * p.t);
  let a3 = row_at(at + 3u * p.t);
  var d{{i}}: f32 = 0.0;
  var c{{i}}: u32 = (ry << 16u) | rx;
  var len: u32 = 1u;
  for (var oy: i32 = -{{radius}}; oy <= {{radius}}; oy = oy + 1) {
    let by = i32(ry) + oy;
    let row = u32(by) * p.t + rx - {{radius}}u;
    {{window}}
{{each ox}}
    {
      let ox = {{ox}};
      let bx = i32(rx) + ox;
      let inside = by >= 0 && bx >= 0 && by < i32(p.nb) && bx < i32(p.nb);
      let rows = ((row_distance(a0, q0_{{k}}) + row_distance(a1, q1_{{k}})) +
                  row_distance(a2, q2_{{k}})) + row_distance(a3, q3_{{k}});
      let s = rows * 0.0625;
      if (inside && !(oy == 0 && ox == 0) && s <= p.tau) {
        let word = (u32(by) << 16u) | u32(bx);
        let stays{{i}} = {{i}}u < len && d{{i}} <= s;
        {{insert}}
        len = min(len + 1u, p.cap);
      }
    }
{{end}}
  }
  var m: u32 = 1u;
  while (m * 2u <= len) {
    m = m * 2u;
  }
  members[g * STRIDE] = m;
  members[g * STRIDE + 1u + {{i}}u] = c{{i}};
}
