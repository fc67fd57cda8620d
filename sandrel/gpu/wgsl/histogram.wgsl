// The sRGB8 histogram of a region of the packed output (red in the low byte).

// P: W, X0, Y0, NX, NY, STEP.
@compute @workgroup_size(16, 16)
fn histogram(@builtin(global_invocation_id) g: vec3<u32>) {
  let nx = pu(3u);
  let ny = pu(4u);
  if (g.x >= nx || g.y >= ny) {
    return;
  }
  let step = pu(5u);
  let x = pu(1u) + g.x * step;
  let y = pu(2u) + g.y * step;
  let p = px[y * pu(0u) + x];
  let r = p & 255u;
  let gr = (p >> 8u) & 255u;
  let b = (p >> 16u) & 255u;
  atomicAdd(&bins[r], 1u);
  atomicAdd(&bins[256u + gr], 1u);
  atomicAdd(&bins[512u + b], 1u);
  atomicAdd(&bins[768u + min((54u * r + 183u * gr + 19u * b) >> 8u, 255u)], 1u);
  atomicAdd(&bins[1024u], 1u);
}
