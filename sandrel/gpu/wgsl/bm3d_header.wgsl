// Shared by the three block-matching kernels: the step record, the constants array and their
// accessors. Cells are plane positions; a plane is t x t cells, row-major. The groups list block
// origins as words of row << 16 | column. The filtered blocks hold group g's block i, cell c
// (r * 4 + column) of plane ch at ((g * 16 + i) * 16 + c) * 4 + ch, and the weights group g's
// plane ch at g * 4 + ch.
struct P {
  t: u32,
  nr: u32,
  nb: u32,
  search: u32,
  cap: u32,
  wiener: u32,
  pad0: u32,
  pad1: u32,
  tau: f32,
  lambda: f32,
  sigma: f32,
  pad2: f32,
}

@group(0) @binding(0) var<uniform> p: P;
@group(0) @binding(1) var<storage, read> consts: array<u32>;

const N: u32 = 4u;
const NN: u32 = 16u;
const K: u32 = 16u;
const STRIDE: u32 = 17u;
const INV_SQRT2: f32 = 0.70710677;

// Group start i along an axis.
fn axis(i: u32) -> u32 { return consts[32u + i]; }
// The DCT matrix, row k (frequency) and column i at k * 4 + i.
fn dct(i: u32) -> f32 { return bitcast<f32>(consts[i]); }
// The aggregation window, cell r * 4 + c.
fn win(i: u32) -> f32 { return bitcast<f32>(consts[16u + i]); }
// The plane position of a block origin word.
fn cell_index(w: u32) -> u32 { return (w >> 16u) * p.t + (w & 0xffffu); }
