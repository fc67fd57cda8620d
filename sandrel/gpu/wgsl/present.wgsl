// The checks and the row layout of a packed result handed to a window texture.

// P: N. Counts the pixels whose alpha is not 255.
@compute @workgroup_size(256)
fn unwritten(@builtin(global_invocation_id) g: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {
  let i = lin_index(g, n);
  if (i >= pu(0u)) {
    return;
  }
  if ((px[i] >> 24u) != 255u) {
    atomicAdd(&count[0], 1u);
  }
}

// P: w, h, S. Rows re-laid at a stride of S pixels.
@compute @workgroup_size(16, 16)
fn pad_rows(@builtin(global_invocation_id) g: vec3<u32>) {
  let w = pu(0u);
  let h = pu(1u);
  if (g.x >= w || g.y >= h) {
    return;
  }
  dst[g.y * pu(2u) + g.x] = px[g.y * w + g.x];
}
