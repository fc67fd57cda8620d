// Grouping: one invocation per group start, matching on plane 0 of src.
@group(0) @binding(2) var<storage, read> src: array<f32>;
@group(0) @binding(3) var<storage, read_write> members: array<u32>;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = gid.x;
  if (g >= p.nr * p.nr) {
    return;
  }
  let ry = axis(g / p.nr);
  let rx = axis(g % p.nr);
  var dist: array<f32, 17>;
  var cell: array<u32, 17>;
  dist[0] = 0.0;
  cell[0] = ry * p.t + rx;
  var len: u32 = 1u;
  let reach = i32(p.search);
  for (var oy: i32 = -reach; oy <= reach; oy = oy + 1) {
    for (var ox: i32 = -reach; ox <= reach; ox = ox + 1) {
      if (oy == 0 && ox == 0) {
        continue;
      }
      let by = i32(ry) + oy;
      let bx = i32(rx) + ox;
      if (by < 0 || bx < 0 || by >= i32(p.nb) || bx >= i32(p.nb)) {
        continue;
      }
      let cb = u32(by) * p.t + u32(bx);
      var s: f32 = 0.0;
      for (var j: u32 = 0u; j < 4u; j = j + 1u) {
        var h: f32 = 0.0;
        for (var i: u32 = 0u; i < 4u; i = i + 1u) {
          let d = src[(ry + j) * p.t + rx + i] - src[cb + j * p.t + i];
          h = h + d * d;
        }
        s = s + h;
      }
      s = s * 0.0625;
      if (!(s <= p.tau)) {
        continue;
      }
      if (len >= p.cap && s >= dist[len - 1u]) {
        continue;
      }
      var at: u32 = len;
      while (at > 0u && dist[at - 1u] > s) {
        dist[at] = dist[at - 1u];
        cell[at] = cell[at - 1u];
        at = at - 1u;
      }
      dist[at] = s;
      cell[at] = cb;
      len = min(len + 1u, p.cap);
    }
  }
  var m: u32 = 1u;
  while (m * 2u <= len) {
    m = m * 2u;
  }
  members[g * STRIDE] = m;
  for (var i: u32 = 0u; i < m; i = i + 1u) {
    members[g * STRIDE + 1u + i] = cell[i];
  }
}
