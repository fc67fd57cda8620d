// Collaborative filtering: one invocation per group and plane.
@group(0) @binding(2) var<storage, read> y: array<f32>;
@group(0) @binding(3) var<storage, read> pilot: array<f32>;
@group(0) @binding(4) var<storage, read> members: array<u32>;
@group(0) @binding(5) var<storage, read_write> blocks: array<f32>;
@group(0) @binding(6) var<storage, read_write> weights: array<f32>;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = gid.x;
  if (g >= 4u * p.nr * p.nr) {
    return;
  }
  let rf = g / 4u;
  let ch = g % 4u;
  let m = members[rf * STRIDE];
  let plane = ch * p.t * p.t;
  for (var i: u32 = 0u; i < m; i = i + 1u) {
    let pos = members[rf * STRIDE + 1u + i];
    for (var j: u32 = 0u; j < 4u; j = j + 1u) {
      for (var c: u32 = 0u; c < 4u; c = c + 1u) {
        buf[i * 16u + j * 4u + c] = y[plane + pos + j * p.t + c];
      }
    }
  }
  for (var i: u32 = 0u; i < m; i = i + 1u) {
    dct_fwd(i * 16u);
  }
  haar(m, true);
  var weight: f32;
  if (p.wiener == 0u) {
    var kept: u32 = 0u;
    for (var k: u32 = 0u; k < 16u * m; k = k + 1u) {
      if (abs(buf[k]) < p.lambda) {
        buf[k] = 0.0;
      } else {
        kept = kept + 1u;
      }
    }
    weight = 1.0 / f32(max(kept, 1u));
  } else {
    for (var i: u32 = 0u; i < m; i = i + 1u) {
      let pos = members[rf * STRIDE + 1u + i];
      for (var j: u32 = 0u; j < 4u; j = j + 1u) {
        for (var c: u32 = 0u; c < 4u; c = c + 1u) {
          pb[i * 16u + j * 4u + c] = pilot[plane + pos + j * p.t + c];
        }
      }
    }
    for (var i: u32 = 0u; i < m; i = i + 1u) {
      dct_fwd_p(i * 16u);
    }
    haar_p(m, true);
    var energy: f32 = 0.0;
    for (var k: u32 = 0u; k < 16u * m; k = k + 1u) {
      let q = pb[k];
      let w = q * q / (q * q + p.sigma * p.sigma);
      buf[k] = buf[k] * w;
      energy = energy + w * w;
    }
    weight = 1.0 / max(energy, 0.001);
  }
  haar(m, false);
  for (var i: u32 = 0u; i < m; i = i + 1u) {
    dct_inv(i * 16u);
  }
  for (var k: u32 = 0u; k < 16u * m; k = k + 1u) {
    blocks[(rf * 4u + ch) * 256u + k] = buf[k];
  }
  weights[rf * 4u + ch] = weight;
}
