// ---- grid develop: k_ydown, k_grid, k_grid_night ----
//
// The learned look: the bilateral grid of 3 x 4 affine colour matrices that the grid model
// predicts for the photo (16 x 16 cells, 8 luminance bins) is sliced at every pixel, then the
// delta texture of a shadow change or differential preset is added, fine detail and local
// contrast on the input's luma, the calibration against Lightroom in CIE Lab, and the client's
// look blended with the untouched pixel. At night a noise filter runs first, before shadows are
// lifted. The per-photo inputs arrive in `grid`, read four values at a time: first the 24,576
// coefficients, the four of one output channel's row (k = 4r .. 4r + 3: red, green, blue) of
// cell (z, y, x) together in vector ((r * 8 + z) * 16 + y) * 16 + x, so that a grid node costs
// three reads instead of twelve; then the tail values, value i at vector i / 4, component i % 4,
// with the indices below. The photo is processed in horizontal bands, the band's first row in
// GRID_ROW0.
//
// The slice's first step, from a grid node to the photo column between it and the next, depends
// on the column alone: k_grid_columns takes that step once a photo, before its first band, for
// every column, output channel r, bin z and grid row y, the photo cut in strips of GRID_STRIP
// columns (strip s, the workgroups' z, holds value ((s * 16 + y) * 24 + r * 8 + z) * GRID_STRIP
// + the column's place in the strip); the slice then reads four of those a channel instead of
// eight grid nodes, all of them close together. The values are the ones the slice took itself,
// and so is the pixel. Both kernels run every strip in one dispatch, z a strip, so that the
// software device hands each of its threads whole strips of a band.
@group(0) @binding(9) var<storage, read> grid_columns: array<vec4<f32>>;
@group(0) @binding(10) var<storage, read_write> grid_columns_out: array<vec4<f32>>;
const GRID_STRIP: u32 = 512u;
// The grid buffer's first 72 tail values again, as a uniform binding: the values every pixel reads
// at the same index (the strengths, the look, the band's first row) are then one read for all
// the invocations a software device runs together, where a texel read at that index is made
// for each invocation.
@group(0) @binding(13) var<uniform> grid_tail: array<vec4<f32>, 18>;

const GRID_GUIDE: u32 = 24576u;       // guide radius in pixels (0: the pixel's own luminance)
const GRID_DELTA_GAIN: u32 = 24577u;
const GRID_FINE: u32 = 24578u;
const GRID_LOCAL: u32 = 24579u;
const GRID_CAL_ON: u32 = 24580u;
const GRID_CAL_KNOTS: u32 = 24581u;   // 21 lightness knots, L* 0, 5, ..., 100
const GRID_CAL_HUES: u32 = 24602u;    // 16 sectors of 22.5 degrees: rotation, chroma gain
const GRID_LOOK: u32 = 24634u;  // blend, d_l, contrast, chroma, fade, sha, shb, hia, hib, temp
const GRID_NIGHT: u32 = 24644u;
const GRID_NIGHT_COLOUR: u32 = 24645u;
const GRID_ROW0: u32 = 24646u;
const GRID_DELIVERY_LUMA: u32 = 24647u;
// The calibration's tables again, each value the calibration reads at a pixel's knot or hue
// sector paired with the one it is mixed with, so that a pixel reads one vector a table instead
// of two values (four for the sectors): vector GRID_CAL_KNOT_PAIRS + i holds knots i and i + 1
// (then two zeros), vector GRID_CAL_SECTOR_PAIRS + j the rotation and chroma gain of sector j,
// then those of the next sector (sector 0 after 15). These are vector indices.
const GRID_CAL_KNOT_PAIRS: u32 = 6162u;
const GRID_CAL_SECTOR_PAIRS: u32 = 6182u;

// The photo's stage switches, fixed when the pipeline is made: each set a batch meets gets a
// pipeline of its own, so that the driver leaves out the stages a photo does not use (a software
// device would otherwise run every statement of a branch it does not take). The grid buffer
// still carries the calibration and delivery-luma flags and the guide radius that they mirror.
override STAGE_CALIBRATION = false;   // the calibration against Lightroom runs
override STAGE_DETAIL = false;        // fine detail or local contrast is non-zero
override STAGE_DELIVERY_LUMA = false; // the detail takes its luma at delivery size
override STAGE_LOOK_NEUTRAL = true;   // the look changes nothing
override STAGE_NIGHT_COLOUR = false;  // k_grid_night's colour-noise pass runs
override STAGE_GUIDE = false;         // the guide averages the luminance around the pixel
override STAGE_DELTA = false;         // the delta texture has a gain (detail reads it anyway)

// Low-amplitude differences are sensor noise, not detail: they are not amplified.
const CORE: f32 = 0.008;

// exp(-i^2 / 8) for i = -3..3: the night filter's spatial weights (also those of the colour pass,
// whose taps are two pixels apart, since (2k)^2 / 32 = k^2 / 8).
const WS7 = array<f32, 7>(0.32465247, 0.60653066, 0.88249690, 1.0, 0.88249690, 0.60653066,
                          0.32465247);

// Tail value i of the grid buffer (one of its first 72 tail values).
fn grid_at(i: u32) -> f32 {
  return grid_tail[(i - GRID_GUIDE) / 4u][(i - GRID_GUIDE) % 4u];
}

// -- CIE Lab (D65) on linear sRGB values --
//
// Every function here is straight code: a software device runs both sides of a branch anyway,
// and a select costs it less than a masked branch.

fn grid_lab_f(t: vec3<f32>) -> vec3<f32> {
  return select((24389.0 / 27.0 * t + 16.0) / 116.0, pow(t, vec3<f32>(1.0 / 3.0)),
                t > vec3<f32>(216.0 / 24389.0));
}

fn grid_lab_finv(f: vec3<f32>) -> vec3<f32> {
  let f3 = f * f * f;
  return select((116.0 * f - 16.0) / (24389.0 / 27.0), f3, f3 > vec3<f32>(216.0 / 24389.0));
}

// Lab of a linear sRGB colour.
fn grid_to_lab(c: vec3<f32>) -> vec3<f32> {
  let x = (0.4124564 * c.r + 0.3575761 * c.g + 0.1804375 * c.b) / 0.95047;
  let y = 0.2126729 * c.r + 0.7151522 * c.g + 0.0721750 * c.b;
  let z = (0.0193339 * c.r + 0.1191920 * c.g + 0.9503041 * c.b) / 1.08883;
  let f = grid_lab_f(vec3<f32>(x, y, z));
  return vec3<f32>(116.0 * f.y - 16.0, 500.0 * (f.x - f.y), 200.0 * (f.y - f.z));
}

// The linear sRGB colour of a Lab value, clamped to 0..1.
fn grid_from_lab(lab: vec3<f32>) -> vec3<f32> {
  let fy = (lab.x + 16.0) / 116.0;
  let fx = fy + lab.y / 500.0;
  let fz = fy - lab.z / 200.0;
  let t = grid_lab_finv(vec3<f32>(fx, fy, fz));
  let x = t.x * 0.95047;
  let y = t.y;
  let z = t.z * 1.08883;
  let r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
  let g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
  let b = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
  return clamp(vec3<f32>(r, g, b), vec3<f32>(0.0), vec3<f32>(1.0));
}

// -- final calibration against Lightroom --

// On a linear sRGB colour; gives linear sRGB clamped to 0..1 (the sRGB encoding of the result and
// its decoding for the look would cancel, so the colour stays linear until the look is done).
fn calibrate(c: vec3<f32>) -> vec3<f32> {
  var lab = grid_to_lab(c);
  let x = clamp(lab.x, 0.0, 100.0) / 5.0;
  let i0 = min(u32(floor(x)), 19u);
  let knots = grid[GRID_CAL_KNOT_PAIRS + i0];
  lab.x = mix(knots.x, knots.y, x - f32(i0));
  let chroma = length(lab.yz);
  if (chroma > 1e-4) {
    let h0 = degrees(atan2(lab.z, lab.y));
    let h = select(h0, h0 + 360.0, h0 < 0.0);
    let hp = h / 22.5;
    let j0 = min(u32(floor(hp)), 15u);
    let g = hp - f32(j0);
    // Sector j0's rotation and gain, then those of the next sector.
    let s = grid[GRID_CAL_SECTOR_PAIRS + j0];
    let rotation = mix(s.x, s.z, g);
    let gain = mix(s.y, s.w, g);
    let wc = smoothstep(2.0, 10.0, chroma);
    let r = radians(rotation * wc);
    let nc = chroma * (1.0 + (gain - 1.0) * wc);
    // The hue turned by r: (cos h, sin h) is (a*, b*) / chroma, rotated by the angle r.
    let u = lab.yz / chroma;
    let cr = cos(r);
    let sr = sin(r);
    lab.y = nc * (u.x * cr - u.y * sr);
    lab.z = nc * (u.y * cr + u.x * sr);
  }
  return grid_from_lab(lab);
}

// -- the client's look, blended with the untouched pixel --

// `lin` is the colour in linear sRGB and `enc` its sRGB encoding as the slice gave it; when
// `changed` (the calibration ran) enc is stale and only lin counts. A neutral look (all of its
// values neutral, as STAGE_LOOK_NEUTRAL says) keeps the colour, exactly when nothing changed it.
// The result is sRGB-encoded.
fn look_apply(lin: vec3<f32>, enc: vec3<f32>, changed: bool, photo: vec3<f32>) -> vec3<f32> {
  let blend = grid_at(GRID_LOOK);
  let dl = grid_at(GRID_LOOK + 1u);
  let k = grid_at(GRID_LOOK + 2u);
  let cg = grid_at(GRID_LOOK + 3u);
  let fade = grid_at(GRID_LOOK + 4u);
  let sha = grid_at(GRID_LOOK + 5u);
  let shb = grid_at(GRID_LOOK + 6u);
  let hia = grid_at(GRID_LOOK + 7u);
  let hib = grid_at(GRID_LOOK + 8u);
  let tmp = grid_at(GRID_LOOK + 9u);
  let neutral = STAGE_LOOK_NEUTRAL;
  var c = lin;
  if (!neutral) {
    var lab = grid_to_lab(lin);
    let t = clamp(lab.x / 100.0, 0.0, 1.0);
    lab.x = clamp(lab.x + 4.0 * dl * t * (1.0 - t), 0.0, 100.0);
    let u = (lab.x - 50.0) / 50.0;
    lab.x = clamp(lab.x + (k - 1.0) * (lab.x - 50.0) * (1.0 - u * u), 0.0, 100.0);
    let t2 = clamp(lab.x / 100.0, 0.0, 1.0);
    // Lifts the blacks; deliberately not clamped again.
    lab.x = lab.x + fade * (1.0 - t2) * (1.0 - t2);
    let ws = (1.0 - t2) * (1.0 - t2);
    let wh = t2 * t2;
    lab.y = lab.y * cg + sha * ws + hia * wh;
    lab.z = lab.z * cg + shb * ws + hib * wh + tmp;
    c = grid_from_lab(lab);
  }
  let res = select(srgb_encode3(c), enc, neutral && !changed);
  return mix(photo, res, blend);
}

// -- delivery-size luma --

// Fine detail of a large photo delivered small would vanish in the reduction; this keeps the
// luma at delivery size, each delivered pixel the mean of up to 6 x 6 samples of its area.
@compute @workgroup_size(16, 16)
fn k_ydown(@builtin(global_invocation_id) gid: vec3<u32>) {
  let dst = textureDimensions(dst_tex);
  if (gid.x >= dst.x || gid.y >= dst.y) { return; }
  let src = vec2<f32>(textureDimensions(src_tex, 0));
  let scale = max(src / vec2<f32>(dst), vec2<f32>(1.0));
  let n = clamp(vec2<u32>(ceil(scale)), vec2<u32>(1u), vec2<u32>(6u));
  let corner = vec2<f32>(gid.xy) * scale;
  let stride = scale / vec2<f32>(n);
  var sum = 0.0;
  for (var j = 0u; j < n.y; j = j + 1u) {
    for (var i = 0u; i < n.x; i = i + 1u) {
      let p = corner + (vec2<f32>(f32(i), f32(j)) + vec2<f32>(0.5)) * stride;
      sum = sum + luma(textureSampleLevel(src_tex, smp, p / src, 0.0).rgb);
    }
  }
  let y = sum / f32(n.x * n.y);
  textureStore(dst_tex, vec2<i32>(gid.xy), vec4<f32>(y, y, y, 1.0));
}

// -- delivery-size luma around a pixel --

// The sum of 3 x 3 bilinear samples of the delivery-size luma, one delivered pixel apart, around
// the photo position uv. The nine samples share one fraction f, so together they weigh texel
// columns x0 - 1 .. x0 + 2 by 1 - f.x, 1, 1, f.x (rows likewise): each pair of columns (and of
// rows) is one bilinear sample placed at its weights' ratio, four samples in all. Sample t
// (0..3) takes the second pair of columns when t is odd and the second pair of rows from t = 2.
struct DeliveryTaps {
  wa: vec2<f32>,  // weights of the first pairs: texels b - 1 (1 - f) and b (1)
  wb: vec2<f32>,  // of the second pairs: texels b + 1 (1) and b + 2 (f)
  pa: vec2<f32>,  // where the first pairs are sampled
  pb: vec2<f32>,
}

fn grid_delivery_taps(uv: vec2<f32>) -> DeliveryTaps {
  let size = vec2<f32>(textureDimensions(blurL, 0));
  let s = uv * size - vec2<f32>(0.5);
  let b = floor(s);
  let f = s - b;
  let wa = vec2<f32>(2.0) - f;
  let wb = vec2<f32>(1.0) + f;
  let pa = (b - vec2<f32>(0.5) + vec2<f32>(1.0) / wa) / size;
  let pb = (b + vec2<f32>(1.5) + f / wb) / size;
  return DeliveryTaps(wa, wb, pa, pb);
}

fn grid_delivery_tap(d: DeliveryTaps, t: i32) -> f32 {
  let second = vec2<bool>(t % 2 == 1, t >= 2);
  let w = select(d.wa, d.wb, second);
  return w.x * w.y * textureSampleLevel(blurL, smp, select(d.pa, d.pb, second), 0.0).r;
}

// -- the grid slice --

fn grid_texel(p: vec2<i32>, size: vec2<i32>) -> vec3<f32> {
  let q = clamp(p, vec2<i32>(0), size - vec2<i32>(1));
  return textureLoad(src_tex, q, 0).rgb;
}

// The night noise filter, applied before shadows are lifted: an edge-preserving 7 x 7 filter,
// then (when asked) a colour-noise pass over 13 x 13 that keeps the luma and averages chroma.
fn grid_night(c0: vec3<f32>, p: vec2<i32>, size: vec2<i32>) -> vec3<f32> {
  let dn = grid_at(GRID_NIGHT);
  var c = c0;
  let l0 = luma(c0);
  let dark = 1.0 - smoothstep(0.06, 0.40, l0);
  let sr = (0.022 + 0.060 * dark) * dn;
  let denom = 2.0 * sr * sr + 1e-6;
  var acc = vec3<f32>(0.0);
  var wsum = 0.0;
  for (var j = -3; j <= 3; j = j + 1) {
    for (var i = -3; i <= 3; i = i + 1) {
      let t = grid_texel(p + vec2<i32>(i, j), size);
      let d = t - c0;
      let w = exp(-dot(d, d) / denom) * WS7[j + 3] * WS7[i + 3];
      acc = acc + t * w;
      wsum = wsum + w;
    }
  }
  c = mix(c, acc / wsum, clamp((0.30 + 0.70 * dark) * dn, 0.0, 1.0));

  let dcol = grid_at(GRID_NIGHT_COLOUR);
  if (STAGE_NIGHT_COLOUR) {
    let yc = luma(c);
    let sy = 0.035 + 0.05 * dark;
    var chroma = vec3<f32>(0.0);
    var csum = 0.0;
    for (var j = -3; j <= 3; j = j + 1) {
      for (var i = -3; i <= 3; i = i + 1) {
        let t = grid_texel(p + vec2<i32>(2 * i, 2 * j), size);
        let yp = luma(t);
        let dy = yp - l0;
        let w = exp(-(dy * dy) / (2.0 * sy * sy)) * WS7[j + 3] * WS7[i + 3];
        chroma = chroma + (t - vec3<f32>(yp)) * w;
        csum = csum + w;
      }
    }
    let keep = c - vec3<f32>(yc);
    c = vec3<f32>(yc) + mix(keep, chroma / csum, clamp(dcol * (0.40 + 0.60 * dark), 0.0, 1.0));
  }
  return c;
}

// The coefficients of output channel r (its row of the affine matrix) at grid node (z, y, x).
fn grid_node(r: u32, z: u32, y: u32, x: u32) -> vec4<f32> {
  return grid[((r * 8u + z) * 16u + y) * 16u + x];
}

// A photo position's grid cell and the fractions within it, x and y apart.
struct GridCell {
  x0: u32,
  y0: u32,
  fx: f32,
  fy: f32,
}

fn grid_cell(p: vec2<i32>, dims: vec2<u32>) -> GridCell {
  let extent = vec2<f32>(max(dims, vec2<u32>(2u)) - vec2<u32>(1u));
  let txy = clamp(vec2<f32>(p) / extent, vec2<f32>(0.0), vec2<f32>(1.0)) * 15.0;
  let x0 = min(u32(floor(txy.x)), 14u);
  let y0 = min(u32(floor(txy.y)), 14u);
  return GridCell(x0, y0, txy.x - f32(x0), txy.y - f32(y0));
}

// The columns' coefficients between their two grid columns (linear in x), for each output
// channel, bin and grid row: one invocation a column of a strip (x, the strip z) and value (y: 24
// a grid row).
@compute @workgroup_size(16, 16)
fn k_grid_columns(@builtin(global_invocation_id) gid: vec3<u32>) {
  let dims = textureDimensions(src_tex, 0);
  let x = gid.z * GRID_STRIP + gid.x;
  let y = gid.y / 24u;
  if (x >= dims.x || gid.x >= GRID_STRIP || y > 15u) { return; }
  let cell = grid_cell(vec2<i32>(i32(x), 0), dims);
  let rz = gid.y % 24u;
  grid_columns_out[((gid.z * 16u + y) * 24u + rz) * GRID_STRIP + gid.x] =
      mix(grid_node(rz / 8u, rz % 8u, y, cell.x0), grid_node(rz / 8u, rz % 8u, y, cell.x0 + 1u),
          vec4<f32>(cell.fx));
}

// Row r of the affine matrix at a pixel of column value x (its strip's first value plus its place
// in the strip): bilinear in x and y within bins z0 and z1 (the column's values, linear in y),
// then linear between the bins, all four coefficients at once.
fn grid_slice_row(r: u32, z0: u32, z1: u32, y0: u32, x: u32, f: vec3<f32>) -> vec4<f32> {
  let fy = vec4<f32>(f.y);
  let b0 = (y0 * 24u + r * 8u + z0) * GRID_STRIP + x;
  let b1 = (y0 * 24u + r * 8u + z1) * GRID_STRIP + x;
  let a0 = mix(grid_columns[b0], grid_columns[b0 + 24u * GRID_STRIP], fy);
  let a1 = mix(grid_columns[b1], grid_columns[b1 + 24u * GRID_STRIP], fy);
  return mix(a0, a1, vec4<f32>(f.z));
}

// The output pixel of an invocation in the current band (its strip z), or x = -1 outside the
// photo.
fn grid_pixel(gid: vec3<u32>) -> vec2<i32> {
  let dims = textureDimensions(src_tex, 0);
  let column = gid.z * GRID_STRIP + gid.x;
  let row = gid.y + u32(grid_at(GRID_ROW0));
  if (gid.x >= GRID_STRIP || column >= dims.x || row >= dims.y) { return vec2<i32>(-1, -1); }
  return vec2<i32>(i32(column), i32(row));
}

// The body both grid kernels share, from the pixel `c` as the grid sees it (after the night
// filter in k_grid_night), so that k_grid carries no noise filter code at all; `texel` is the
// photo's own texel at p, the centre of the detail's 3 x 3 taps.
fn grid_main(p: vec2<i32>, c: vec3<f32>, texel: vec3<f32>) {
  let dims = textureDimensions(src_tex, 0);
  let size = vec2<i32>(dims);

  // Guide: the luminance that picks the grid's bin, from the photo itself.
  var guide = clamp(lum(c), 0.0, 1.0);
  let gr = i32(grid_at(GRID_GUIDE));
  if (STAGE_GUIDE && gr > 0) {
    let lo = max(p - vec2<i32>(gr), vec2<i32>(0));
    let hi = min(p + vec2<i32>(gr), size - vec2<i32>(1));
    var s = 0.0;
    for (var y = lo.y; y <= hi.y; y = y + 1) {
      for (var x = lo.x; x <= hi.x; x = x + 1) {
        s = s + lum(textureLoad(src_tex, vec2<i32>(x, y), 0).rgb);
      }
    }
    let count = f32((hi.x - lo.x + 1) * (hi.y - lo.y + 1));
    guide = clamp(s / count, 0.0, 1.0);
  }

  let cell = grid_cell(p, dims);
  let zf = guide * 7.0;
  let z0 = min(u32(floor(zf)), 7u);
  let z1 = min(z0 + 1u, 7u);
  let fz = zf - f32(z0);

  let f = vec3<f32>(cell.fx, cell.fy, fz);
  let x = u32(p.x) / GRID_STRIP * (16u * 24u * GRID_STRIP) + u32(p.x) % GRID_STRIP;
  let mr = grid_slice_row(0u, z0, z1, cell.y0, x, f);
  let mg = grid_slice_row(1u, z0, z1, cell.y0, x, f);
  let mb = grid_slice_row(2u, z0, z1, cell.y0, x, f);
  var o = vec3<f32>(mr.x * c.r + mr.y * c.g + mr.z * c.b + mr.w,
                    mg.x * c.r + mg.y * c.g + mg.z * c.b + mg.w,
                    mb.x * c.r + mb.y * c.g + mb.z * c.b + mb.w);

  // Delta texture: a difference offset by 128 (shadow change, differential preset); its alpha
  // is the local mean the local contrast reads. Without a gain and without detail the sample
  // would only add zero.
  let uv = (vec2<f32>(p) + vec2<f32>(0.5)) / vec2<f32>(dims);
  var ds = vec4<f32>(0.0);
  if (STAGE_DELTA || STAGE_DETAIL) {
    ds = textureSampleLevel(blurM, smp, uv, 0.0);
    o = o + grid_at(GRID_DELTA_GAIN) * (ds.rgb - vec3<f32>(128.0 / 255.0));
  }

  let af = grid_at(GRID_FINE);
  let al = grid_at(GRID_LOCAL);
  if (STAGE_DETAIL) {
    let yc = luma(c);
    // The delivery-size luma (four samples) or the photo's own 3 x 3 (nine taps in the order
    // j, then i), one tap a turn.
    var ys = 0.0;
    let delivery = STAGE_DELIVERY_LUMA;
    let taps = grid_delivery_taps(uv);
    for (var t = 0; t < select(0, 4, delivery); t = t + 1) {
      ys = ys + grid_delivery_tap(taps, t);
    }
    let direct_taps = select(9, 0, delivery);
    for (var t = 0; t < direct_taps; t = t + 1) {
      var tap = texel;
      if (t != 4) {
        tap = grid_texel(p + vec2<i32>(t % 3 - 1, t / 3 - 1), size);
      }
      ys = ys + luma(tap);
    }
    let yb = ys / 9.0;
    let f0 = clamp(yc - yb, -0.04, 0.04);
    let fine_d = sign(f0) * max(abs(f0) - CORE, 0.0);
    let local_d = clamp(yb - ds.a, -0.12, 0.12);
    o = o + vec3<f32>(af * fine_d + al * local_d);
  }

  var res = clamp(o, vec3<f32>(0.0), vec3<f32>(1.0));
  // The calibration and the look share one sRGB decode and one encode.
  let calibrated = STAGE_CALIBRATION;
  var lin = srgb_decode3(res);
  if (calibrated) {
    lin = calibrate(lin);
  }
  res = look_apply(lin, res, calibrated, clamp(c, vec3<f32>(0.0), vec3<f32>(1.0)));
  textureStore(out8, p, vec4<f32>(clamp(res, vec3<f32>(0.0), vec3<f32>(1.0)), 1.0));
}

// The grid was learned on sRGB-encoded values, so the photo's texels are used as they are.
@compute @workgroup_size(16, 16)
fn k_grid(@builtin(global_invocation_id) gid: vec3<u32>) {
  let p = grid_pixel(gid);
  if (p.x < 0) { return; }
  let texel = textureLoad(src_tex, p, 0).rgb;
  grid_main(p, texel, texel);
}

@compute @workgroup_size(16, 16)
fn k_grid_night(@builtin(global_invocation_id) gid: vec3<u32>) {
  let p = grid_pixel(gid);
  if (p.x < 0) { return; }
  let size = vec2<i32>(textureDimensions(src_tex, 0));
  let texel = textureLoad(src_tex, p, 0).rgb;
  grid_main(p, grid_night(texel, p, size), texel);
}
