
@group(0) @binding(0) var<storage, read> P: array<u32>;
@group(0) @binding(1) var<storage, read> px: array<u32>;
@group(0) @binding(2) var<storage, read_write> bins: array<atomic<u32>>;

fn pu(i: u32) -> u32 { return P[i]; }

@compute @workgroup_size(16, 16)
fn histogram(@builtin(global_invocation_id) g: vec3<u32>) {
  let W = pu(0u);
  let X0 = pu(1u);
  let Y0 = pu(2u);
  let NX = pu(3u);
  let NY = pu(4u);
  let STEP = pu(5u);
  if (g.x >= NX || g.y >= NY) { return; }
  let p = px[(Y0 + g.y * STEP) * W + X0 + g.x * STEP];
  let r = p & 255u;
  let gg = (p >> 8u) & 255u;
  let b = (p >> 16u) & 255u;
  atomicAdd(&bins[r], 1u);
  atomicAdd(&bins[256u + gg], 1u);
  atomicAdd(&bins[512u + b], 1u);
  atomicAdd(&bins[768u + min((54u * r + 183u * gg + 19u * b) >> 8u, 255u)], 1u);
  atomicAdd(&bins[1024], 1u);
}
