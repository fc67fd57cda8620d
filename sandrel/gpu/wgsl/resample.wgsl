// Separable resampling with a table of taps per output index: first source index, tap count,
// offset of the first weight, then the weights as f32 bits.

// P: sw, h, dw, nc. One output pixel (all channels) of the horizontal pass.
@compute @workgroup_size(16, 16)
fn resize_h(@builtin(global_invocation_id) g: vec3<u32>) {
  let sw = pu(0u);
  let h = pu(1u);
  let dw = pu(2u);
  let nc = pu(3u);
  if (g.x >= dw || g.y >= h) {
    return;
  }
  let lo = table[3u * g.x];
  let count = table[3u * g.x + 1u];
  let off = table[3u * g.x + 2u];
  for (var c = 0u; c < nc; c = c + 1u) {
    var acc = 0.0;
    for (var k = 0u; k < count; k = k + 1u) {
      acc = acc + src[(g.y * sw + lo + k) * nc + c] * bitcast<f32>(table[off + k]);
    }
    dst[(g.y * dw + g.x) * nc + c] = acc;
  }
}

// P: w, sh, dh, nc. One output pixel (all channels) of the vertical pass.
@compute @workgroup_size(16, 16)
fn resize_v(@builtin(global_invocation_id) g: vec3<u32>) {
  let w = pu(0u);
  let dh = pu(2u);
  let nc = pu(3u);
  if (g.x >= w || g.y >= dh) {
    return;
  }
  let lo = table[3u * g.y];
  let count = table[3u * g.y + 1u];
  let off = table[3u * g.y + 2u];
  for (var c = 0u; c < nc; c = c + 1u) {
    var acc = 0.0;
    for (var k = 0u; k < count; k = k + 1u) {
      acc = acc + src[((lo + k) * w + g.x) * nc + c] * bitcast<f32>(table[off + k]);
    }
    dst[(g.y * w + g.x) * nc + c] = acc;
  }
}
