
@group(0) @binding(0) var<storage, read> P: array<u32>;
@group(0) @binding(1) var<storage, read> src: array<f32>;
@group(0) @binding(2) var<storage, read_write> dst: array<f32>;

const TILE = 18u;
var<workgroup> tile: array<f32, TILE * TILE>;

fn at(x: i32, y: i32, w: i32, h: i32) -> f32 {
  return src[u32(clamp(y, 0, h - 1) * w + clamp(x, 0, w - 1))];
}

@compute @workgroup_size(16, 16)
fn median3(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>,
           @builtin(local_invocation_index) li: u32) {
  let w = i32(P[0]);
  let h = i32(P[1]);
  let ox = i32(wg.x * 16u) - 1;
  let oy = i32(wg.y * 16u) - 1;
  for (var e = li; e < TILE * TILE; e += 256u) {
    tile[e] = at(ox + i32(e % TILE), oy + i32(e / TILE), w, h);
  }
  workgroupBarrier();
  let x = i32(wg.x * 16u + lid.x);
  let y = i32(wg.y * 16u + lid.y);
  if (x >= w || y >= h) { return; }
  var v: array<f32, 9>;
  for (var j = 0u; j < 3u; j++) {
    for (var i = 0u; i < 3u; i++) {
      v[j * 3u + i] = tile[(lid.y + j) * TILE + lid.x + i];
    }
  }
  for (var i = 0u; i < 9u; i++) {
    for (var k = i + 1u; k < 9u; k++) {
      if (v[k] < v[i]) { let t = v[i]; v[i] = v[k]; v[k] = t; }
    }
  }
  dst[u32(y * w + x)] = v[4];
}
