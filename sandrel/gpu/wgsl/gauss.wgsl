// The exact separable Gaussian of a plane with 2r + 1 explicit taps and clamped edges.

// P: w, h, r. One pixel of the horizontal pass.
@compute @workgroup_size(16, 16)
fn gauss_h(@builtin(global_invocation_id) g: vec3<u32>) {
  let w = pu(0u);
  let h = pu(1u);
  let r = i32(pu(2u));
  if (g.x >= w || g.y >= h) {
    return;
  }
  let row = g.y * w;
  let last = i32(w) - 1;
  var acc = 0.0;
  for (var k = 0; k <= 2 * r; k = k + 1) {
    acc = acc + src[row + u32(clamp(i32(g.x) + k - r, 0, last))] * taps[k];
  }
  dst[row + g.x] = acc;
}

// P: w, h, r. One pixel of the vertical pass.
@compute @workgroup_size(16, 16)
fn gauss_v(@builtin(global_invocation_id) g: vec3<u32>) {
  let w = pu(0u);
  let h = pu(1u);
  let r = i32(pu(2u));
  if (g.x >= w || g.y >= h) {
    return;
  }
  let last = i32(h) - 1;
  var acc = 0.0;
  for (var k = 0; k <= 2 * r; k = k + 1) {
    acc = acc + src[u32(clamp(i32(g.y) + k - r, 0, last)) * w + g.x] * taps[k];
  }
  dst[g.y * w + g.x] = acc;
}
