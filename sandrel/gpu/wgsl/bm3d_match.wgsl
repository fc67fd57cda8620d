// Grouping: one invocation per group start, matching on plane 0 of src. The group's list, sorted
// by distance, is d0, d1, ... with the block origins c0, c1, ..., as many as a group may hold,
// each a variable of its own; the first len are filled, the reference first. A candidate goes in
// by comparing it with every entry at once (after those at most as far, as the CPU filter puts it).
// A line naming the entry number stands for one line per entry (see expand_kernel).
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
  let reach = i32(p.search);
  for (var oy: i32 = -reach; oy <= reach; oy = oy + 1) {
    for (var ox: i32 = -reach; ox <= reach; ox = ox + 1) {
      let by = i32(ry) + oy;
      let bx = i32(rx) + ox;
      let inside = by >= 0 && bx >= 0 && by < i32(p.nb) && bx < i32(p.nb);
      let cb = u32(by) * p.t + u32(bx);
      let t = p.t;
      let rows = ((row_distance(a0, row_at(cb)) + row_distance(a1, row_at(cb + t))) +
                  row_distance(a2, row_at(cb + 2u * t))) + row_distance(a3, row_at(cb + 3u * t));
      let s = rows * 0.0625;
      if (inside && !(oy == 0 && ox == 0) && s <= p.tau) {
        let word = (u32(by) << 16u) | u32(bx);
        let stays{{i}} = {{i}}u < len && d{{i}} <= s;
        {{insert}}
        len = min(len + 1u, p.cap);
      }
    }
  }
  var m: u32 = 1u;
  while (m * 2u <= len) {
    m = m * 2u;
  }
  members[g * STRIDE] = m;
  members[g * STRIDE + 1u + {{i}}u] = c{{i}};
}
