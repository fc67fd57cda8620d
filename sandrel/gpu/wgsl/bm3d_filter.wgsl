// Collaborative filtering: one invocation per group and plane. The group's blocks are b0, b1, ...,
// as many as a group may hold; those past the group's size m repeat the reference block, go
// through every step with the others, and are stored but never read. The Haar transform runs in
// place: a step on blocks s apart applies when the group has at least 2 s blocks, so the group's
// coefficients never mix with the blocks past it. They come out in another order than the CPU
// filter's, which the shrinkage, cell by cell, does not see.
//
// Built in two forms, hard thresholding and Wiener shrinkage, each from the lines marked for it;
// a line naming the block number stands for one line per block (see expand_kernel).
@group(0) @binding(2) var<storage, read> y: array<f32>;
@group(0) @binding(3) var<storage, read> pilot: array<f32>;
@group(0) @binding(4) var<storage, read> members: array<u32>;
@group(0) @binding(5) var<storage, read_write> blocks: array<f32>;
@group(0) @binding(6) var<storage, read_write> weights: array<f32>;

fn noisy_row(at: u32) -> vec4<f32> {
  return vec4<f32>(y[at], y[at + 1u], y[at + 2u], y[at + 3u]);
}

fn noisy_block(at: u32) -> Block {
  let t = p.t;
  return Block(noisy_row(at), noisy_row(at + t), noisy_row(at + 2u * t), noisy_row(at + 3u * t));
}

fn pilot_row(at: u32) -> vec4<f32> {
  return vec4<f32>(pilot[at], pilot[at + 1u], pilot[at + 2u], pilot[at + 3u]);
}

fn pilot_block(at: u32) -> Block {
  let t = p.t;
  return Block(pilot_row(at), pilot_row(at + t), pilot_row(at + 2u * t), pilot_row(at + 3u * t));
}

// One block's 16 cells at `at`, `at` + 4, ...: the four planes of a cell lie side by side.
fn store_row(at: u32, r: vec4<f32>) {
  blocks[at] = r.x;
  blocks[at + 4u] = r.y;
  blocks[at + 8u] = r.z;
  blocks[at + 12u] = r.w;
}

fn store_block(at: u32, b: Block) {
  store_row(at, b.r0);
  store_row(at + 16u, b.r1);
  store_row(at + 32u, b.r2);
  store_row(at + 48u, b.r3);
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = gid.x;
  if (g >= 4u * p.nr * p.nr) {
    return;
  }
  let rf = g / 4u;
  let ch = g % 4u;
  let plane = ch * p.t * p.t;
  let m = members[rf * STRIDE];
  let reference = members[rf * STRIDE + 1u];
  let c = dct_rows();
  let ct = dct_cols();
  let w{{i}} = select(reference, members[rf * STRIDE + 1u + {{i}}u], {{i}}u < m);
  let at{{i}} = plane + cell_index(w{{i}});
  var b{{i}} = dct_fwd(noisy_block(at{{i}}), c, ct);
  {{haar_fwd b}}
{{hard}}  var count: u32 = 0u;
{{hard}}  count = count + select(0u, kept(b{{i}}, p.lambda), {{i}}u < m);
{{hard}}  b{{i}} = hard(b{{i}}, p.lambda);
{{hard}}  let weight = 1.0 / f32(max(count, 1u));
{{wiener}}  var q{{i}} = dct_fwd(pilot_block(at{{i}}), c, ct);
{{wiener}}  {{haar_fwd q}}
{{wiener}}  let s2 = p.sigma * p.sigma;
{{wiener}}  var energy: f32 = 0.0;
{{wiener}}  let f{{i}} = wiener(q{{i}}, s2);
{{wiener}}  b{{i}} = product(b{{i}}, f{{i}});
{{wiener}}  energy = select(energy, add_squares(energy, f{{i}}), {{i}}u < m);
{{wiener}}  let weight = 1.0 / max(energy, 0.001);
  {{haar_inv b}}
  store_block(rf * 1024u + {{i}}u * 64u + ch, dct_inv(b{{i}}, c, ct));
  weights[rf * 4u + ch] = weight;
}
