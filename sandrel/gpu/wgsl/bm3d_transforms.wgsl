// One 4 x 4 block as four rows, and the steps of the 3-D transform on blocks held as values: the
// filter keeps a group's blocks in variables of their own, never in an indexed array. Sums run in
// the CPU filter's order.
struct Block {
  r0: vec4<f32>,
  r1: vec4<f32>,
  r2: vec4<f32>,
  r3: vec4<f32>,
}

// The DCT matrix by rows (c[k] is frequency k).
fn dct_rows() -> Block {
  return Block(vec4<f32>(dct(0u), dct(1u), dct(2u), dct(3u)),
               vec4<f32>(dct(4u), dct(5u), dct(6u), dct(7u)),
               vec4<f32>(dct(8u), dct(9u), dct(10u), dct(11u)),
               vec4<f32>(dct(12u), dct(13u), dct(14u), dct(15u)));
}

// The transposed DCT matrix by rows.
fn dct_cols() -> Block {
  return Block(vec4<f32>(dct(0u), dct(4u), dct(8u), dct(12u)),
               vec4<f32>(dct(1u), dct(5u), dct(9u), dct(13u)),
               vec4<f32>(dct(2u), dct(6u), dct(10u), dct(14u)),
               vec4<f32>(dct(3u), dct(7u), dct(11u), dct(15u)));
}

// s0 r0 + s1 r1 + s2 r2 + s3 r3 of the rows of m, summed left to right.
fn combine(s: vec4<f32>, m: Block) -> vec4<f32> {
  return ((s.x * m.r0 + s.y * m.r1) + s.z * m.r2) + s.w * m.r3;
}

// c x c^T.
fn dct_fwd(x: Block, c: Block, ct: Block) -> Block {
  let a = Block(combine(c.r0, x), combine(c.r1, x), combine(c.r2, x), combine(c.r3, x));
  return Block(combine(a.r0, ct), combine(a.r1, ct), combine(a.r2, ct), combine(a.r3, ct));
}

// c^T x c.
fn dct_inv(x: Block, c: Block, ct: Block) -> Block {
  let a = Block(combine(ct.r0, x), combine(ct.r1, x), combine(ct.r2, x), combine(ct.r3, x));
  return Block(combine(a.r0, c), combine(a.r1, c), combine(a.r2, c), combine(a.r3, c));
}

// The two halves of a Haar step on a pair of blocks, cell by cell.
fn haar_sum(a: Block, b: Block) -> Block {
  return Block((a.r0 + b.r0) * INV_SQRT2, (a.r1 + b.r1) * INV_SQRT2, (a.r2 + b.r2) * INV_SQRT2,
               (a.r3 + b.r3) * INV_SQRT2);
}

fn haar_diff(a: Block, b: Block) -> Block {
  return Block((a.r0 - b.r0) * INV_SQRT2, (a.r1 - b.r1) * INV_SQRT2, (a.r2 - b.r2) * INV_SQRT2,
               (a.r3 - b.r3) * INV_SQRT2);
}

// `now` where `take` holds, else `was`.
fn pick(was: Block, now: Block, take: bool) -> Block {
  return Block(select(was.r0, now.r0, take), select(was.r1, now.r1, take),
               select(was.r2, now.r2, take), select(was.r3, now.r3, take));
}

fn product(a: Block, b: Block) -> Block {
  return Block(a.r0 * b.r0, a.r1 * b.r1, a.r2 * b.r2, a.r3 * b.r3);
}

// Cells of x whose magnitude is below t set to 0.
fn hard(x: Block, t: f32) -> Block {
  let z = vec4<f32>(0.0);
  let v = vec4<f32>(t);
  return Block(select(x.r0, z, abs(x.r0) < v), select(x.r1, z, abs(x.r1) < v),
               select(x.r2, z, abs(x.r2) < v), select(x.r3, z, abs(x.r3) < v));
}

// Cells of x the hard threshold t keeps.
fn kept_row(r: vec4<f32>, t: f32) -> u32 {
  let k = select(vec4<u32>(1u), vec4<u32>(0u), abs(r) < vec4<f32>(t));
  return ((k.x + k.y) + k.z) + k.w;
}

fn kept(x: Block, t: f32) -> u32 {
  return ((kept_row(x.r0, t) + kept_row(x.r1, t)) + kept_row(x.r2, t)) + kept_row(x.r3, t);
}

// The Wiener factors q^2 / (q^2 + s2) of the pilot's coefficients q.
fn wiener_row(q: vec4<f32>, s2: f32) -> vec4<f32> {
  return q * q / (q * q + vec4<f32>(s2));
}

fn wiener(q: Block, s2: f32) -> Block {
  return Block(wiener_row(q.r0, s2), wiener_row(q.r1, s2), wiener_row(q.r2, s2),
               wiener_row(q.r3, s2));
}

// s plus the squares of r's components, added one by one.
fn add_row(s: f32, r: vec4<f32>) -> f32 {
  return (((s + r.x * r.x) + r.y * r.y) + r.z * r.z) + r.w * r.w;
}

fn add_squares(e: f32, w: Block) -> f32 {
  return add_row(add_row(add_row(add_row(e, w.r0), w.r1), w.r2), w.r3);
}
