// The finish: every output pixel from the prepared image, its planes and the mask alphas, in the
// CPU finish's order (sandrel_pipeline::finish::finish_pixel): mask terms, local colour, local
// tone, calibration, tone map, light operators, colour, vignette, output colour with proofing,
// encoding, curves, grain, look table, then a packed RGBA8 word or three marked float words.

const BAYER_8X8 = array<u32, 64>(
  0u, 32u, 8u, 40u, 2u, 34u, 10u, 42u,
  48u, 16u, 56u, 24u, 50u, 18u, 58u, 26u,
  12u, 44u, 4u, 36u, 14u, 46u, 6u, 38u,
  60u, 28u, 52u, 20u, 62u, 30u, 54u, 22u,
  3u, 35u, 11u, 43u, 1u, 33u, 9u, 41u,
  51u, 19u, 59u, 27u, 49u, 17u, 57u, 25u,
  15u, 47u, 7u, 39u, 13u, 45u, 5u, 37u,
  63u, 31u, 55u, 23u, 61u, 29u, 53u, 21u);

// The summed mask terms of the pixel and its tint (on, direction, amount).
var<private> lt: array<f32, 17>;
var<private> tint_on: bool;
var<private> tint: vec3<f32>;

// The table index of f in [0, last + 1]; a value that is not a number reads entry 0.
fn tidx(f: f32, last: u32) -> u32 {
  if (!(f >= 0.0)) {
    return 0u;
  }
  return min(u32(floor(f)), last);
}

fn aux_lerp(off: u32, f: f32, last: u32) -> f32 {
  let j = tidx(f, last);
  let a = aux[off + j];
  return a + (aux[off + j + 1u] - a) * (f - f32(j));
}

fn img_at(i: u32) -> vec3<f32> {
  return vec3<f32>(img[3u * i], img[3u * i + 1u], img[3u * i + 2u]);
}

fn mat_at(w: u32) -> array<vec3<f32>, 3> {
  return array<vec3<f32>, 3>(vec3<f32>(pf(w), pf(w + 1u), pf(w + 2u)),
                             vec3<f32>(pf(w + 3u), pf(w + 4u), pf(w + 5u)),
                             vec3<f32>(pf(w + 6u), pf(w + 7u), pf(w + 8u)));
}

fn vec_at(w: u32) -> vec3<f32> {
  return vec3<f32>(pf(w), pf(w + 1u), pf(w + 2u));
}

fn srgb_encode_exact(v: f32) -> f32 {
  if (v <= 0.0031308) {
    return 12.92 * v;
  }
  return 1.055 * pow(v, 1.0 / 2.4) - 0.055;
}

fn srgb_decode(v: f32) -> f32 {
  if (v <= 0.04045) {
    return v / 12.92;
  }
  return pow((v + 0.055) / 1.055, 2.4);
}

fn srgb_table(v: f32) -> f32 {
  return aux_lerp(pu(F_SRGB_OFF), v * f32(SRGB_N), SRGB_N - 1u);
}

fn mask_terms(i: u32, n: u32) {
  for (var k = 0u; k < 17u; k = k + 1u) {
    lt[k] = 0.0;
  }
  tint_on = false;
  tint = vec3<f32>(0.0);
  let nm = pu(F_NMASK);
  for (var m = 0u; m < nm; m = m + 1u) {
    let a = masks[m * pu(F_MASK_N) + i - pu(F_MASK_I0)];
    if (!(a > 0.0)) {
      continue;
    }
    let t = pu(F_MASK_OFF) + m * MASK_TERMS;
    for (var k = 0u; k < 17u; k = k + 1u) {
      lt[k] = lt[k] + a * aux[t + k];
    }
    if (aux[t + MASK_SUMS] > 0.0) {
      tint_on = true;
      tint = vec3<f32>(aux[t + 18u], aux[t + 19u], a * aux[t + 20u]);
    }
  }
}

// Moire, defringe, dehaze, local exposure, temperature and tint on the gained colour.
fn local_colour(i: u32, n: u32, p: vec3<f32>, c0: vec3<f32>) -> vec3<f32> {
  var c = c0;
  let mt = clamp(lt[15] + 0.5 * max(lt[14], 0.0), -1.0, 1.0);
  if (mt != 0.0 && pu(F_HAS_CHROMA) != 0u) {
    let yp = max(lum2020(p), 1e-6);
    let yc = lum2020(c);
    let o = pu(F_NMASK) * pu(F_MASK_N) + 3u * (i - pu(F_MASK_I0));
    let cb = vec3<f32>(masks[o], masks[o + 1u], masks[o + 2u]);
    let ch0 = p / yp;
    c = max((ch0 + (cb - ch0) * mt) * yc, vec3<f32>(0.0));
  }
  let df = clamp(lt[16], 0.0, 1.0);
  if (df > 0.0 && pu(F_HAS_TEX) != 0u) {
    let yd = max(lum2020(c), 1e-6);
    let purple = (min(c.x, c.z) - c.y) / yd;
    let green = (c.y - max(c.x, c.z)) / yd;
    let edge = sstep(0.04, 0.3, abs(log_l[i] - tex[i]));
    let k = df * edge * max(sstep(0.02, 0.2, purple), sstep(0.02, 0.2, green));
    if (k > 0.0) {
      let y = lum2020(c);
      c = c + (vec3<f32>(y) - c) * k;
    }
  }
  let dz = pf(F_DEHAZE) + lt[10];
  if (dz != 0.0 && pu(F_HAS_DARK) != 0u) {
    let air = pf(F_AIR);
    let air_pre = pf(F_AIR_PRE);
    var from_dark = 0.0;
    if (air_pre > 0.0) {
      from_dark = dark[i] / air_pre;
    }
    var from_pixel = 0.0;
    if (air > 0.0) {
      from_pixel = min(min(c.x, c.y), c.z) / air;
    }
    let d = clamp(min(from_dark, from_pixel), 0.0, 1.0);
    if (dz > 0.0) {
      let tr = max(1.0 - 0.95 * min(dz, 1.0) * d, 0.12);
      c = max((c - vec3<f32>(air * (1.0 - tr))) / tr, vec3<f32>(0.0));
    } else if (dz < 0.0) {
      let k = min(-dz, 1.0) * 0.7 * (0.35 + 0.65 * d);
      c = c + (vec3<f32>(0.9 * air) - c) * k;
    }
  }
  if (lt[0] != 0.0) {
    c = c * exp2(lt[0]);
  }
  if (lt[1] != 0.0 || lt[2] != 0.0) {
    let y0 = lum2020(c);
    c = vec3<f32>(c.x * (1.0 + 0.3 * lt[1]), c.y * (1.0 - 0.22 * lt[2]), c.z * max(1.0 - 0.3 * lt[1], 0.0));
    c = c * (y0 / max(lum2020(c), 1e-9));
  }
  return c;
}

// The change of log luminance asked for by the tone terms at base value x.
fn local_tone(i: u32, x: f32, l1: f32) -> f32 {
  var delta = 0.0;
  let hh = pf(F_HL) + lt[4];
  let ss = pf(F_SH) + lt[5];
  if (hh != 0.0 || ss != 0.0) {
    let ws = 1.0 - sstep(-4.8, 0.3, x);
    let wh = sstep(-1.0, 2.8, x);
    delta = delta + 1.7 * ss * ws * sqrt(ws) + 1.7 * hh * wh;
  }
  if (lt[6] != 0.0) {
    delta = delta + 0.8 * lt[6] * sstep(0.5, 3.0, l1);
  }
  if (lt[7] != 0.0) {
    delta = delta + 0.8 * lt[7] * (1.0 - sstep(-6.0, -1.5, l1));
  }
  if (lt[3] != 0.0) {
    delta = delta + 0.14 * lt[3] * clamp(l1, -6.0, 4.0);
  }
  let ll = log_l[i];
  let cl = pf(F_CLAR) + lt[9];
  if (cl != 0.0 && pu(F_HAS_CLAR) != 0u) {
    let det = clamp(ll - clar[i], -2.5, 2.5);
    let q = x / 3.2;
    let mid = exp(-(q * q));
    delta = delta + 0.85 * cl * det * (0.35 + 0.65 * mid);
  }
  let has_tex = pu(F_HAS_TEX) != 0u;
  let tx = pf(F_TEX) + lt[8];
  if (tx != 0.0 && has_tex) {
    let det = ll - tex[i];
    delta = delta + 1.1 * tx * clamp(det, -1.0, 1.0) * (1.0 - 0.6 * sstep(0.4, 1.6, abs(det)));
  }
  let sp = 0.6 * lt[13] + pf(F_SHARPEN);
  let m = pf(F_SHARPEN_MASK);
  if (pu(F_SHARPEN_V3) != 0u) {
    if (sp != 0.0 && pu(F_HAS_SHP) != 0u) {
      let det = ll - tex[pu(F_SHP_OFF) + i];
      var mask = 1.0;
      if (m > 0.0) {
        mask = sstep(0.1 * m, 0.1 * m + 0.06, abs(det));
      }
      delta = delta + 7.0 * sp * pf(F_SHARPEN_GAIN) * mask * det / (1.0 + abs(det) / pf(F_SHARPEN_LIMIT));
    }
  } else if (sp != 0.0 && has_tex) {
    let det = ll - tex[i];
    var mask = 1.0;
    if (m > 0.0) {
      mask = sstep(0.25 * m, 0.25 * m + 0.15, abs(det));
    }
    delta = delta + 1.3 * sp * clamp(det, -0.8, 0.8) * mask;
  }
  if (lt[14] != 0.0 && has_tex) {
    let det = ll - tex[i];
    delta = delta - 0.9 * clamp(lt[14], -1.0, 1.0) * det * (1.0 - sstep(0.1, 0.5, abs(det)));
  }
  return delta;
}

fn calibrate(c0: vec3<f32>) -> vec3<f32> {
  var c = c0;
  if (pu(F_CALIB) != 0u) {
    c = max(mul3(mat_at(F_CALIB_M), c), vec3<f32>(0.0));
  }
  let st = pf(F_SHADOW_TINT);
  if (st != 0.0) {
    let y0 = lum2020(c);
    if (y0 > 0.0) {
      let w = 1.0 - sstep(-5.0, -0.5, log2(max(y0, 1e-7) / 0.18));
      c.y = c.y * max(1.0 - SHADOW_TINT_K * st * w, 0.0);
      let y1 = lum2020(c);
      if (y1 > 0.0) {
        c = c * (y0 / max(y1, 1e-9));
      }
    }
  }
  return c;
}

fn tone(y: f32) -> f32 {
  if (!(y > 0.0)) {
    return 0.0;
  }
  let e = log2(y / 0.18);
  let f = clamp((e - TONE_MIN_EV) / (TONE_MAX_EV - TONE_MIN_EV), 0.0, 1.0) * f32(TONE_N - 1u);
  let v = aux_lerp(0u, f, TONE_N - 2u);
  if (e < TONE_MIN_EV) {
    return v * y / (0.18 * TONE_MIN_GAIN);
  }
  return v;
}

fn chroma_scale(o: f32) -> f32 {
  let f = clamp(o, 0.0, 1.0) * f32(CHROMA_N - 1u);
  let j = tidx(f, CHROMA_N - 2u);
  let a = aux[TONE_N + j];
  let b = aux[TONE_N + j + 1u];
  if (a == b) {
    return a;
  }
  return a + (b - a) * (f - f32(j));
}

fn light_encode(v: f32, deep: bool) -> f32 {
  if (deep) {
    return srgb_encode_exact(v);
  }
  return srgb_table(v);
}

fn light_channel(tab: u32, v: f32, deep: bool) -> f32 {
  if (v > 1.0) {
    return v;
  }
  if (v < 0.0) {
    return v + aux[tab];
  }
  let e = clamp(light_encode(v, deep), 0.0, 1.0);
  return aux_lerp(tab, f32(LIGHT_N - 1u) * e, LIGHT_N - 2u);
}

fn light_lum(tab: u32, p: vec3<f32>, deep: bool) -> vec3<f32> {
  let y = dot(PRO_Y, p);
  if (!(y > 1e-6 && y <= 1.0)) {
    return p;
  }
  return p * (light_channel(tab, y, deep) / y);
}

fn light_ops(d: vec3<f32>, deep: bool) -> vec3<f32> {
  var p = mul3(PRO_FROM_2020, d);
  let nops = min(pu(F_LIGHT_OPS), 2u);
  for (var k = 0u; k < nops; k = k + 1u) {
    let tab = pu(F_LIGHT_OFF) + k * LIGHT_N;
    let mode = pu(F_LIGHT_MODE + k);
    var per = p;
    if (mode != 1u) {
      per = vec3<f32>(light_channel(tab, p.x, deep), light_channel(tab, p.y, deep), light_channel(tab, p.z, deep));
    }
    if (mode == 0u) {
      p = per;
    } else if (mode == 1u) {
      p = light_lum(tab, p, deep);
    } else {
      let w = pf(F_LIGHT_W + k);
      p = w * per + (1.0 - w) * light_lum(tab, p, deep);
    }
  }
  return mul3(PRO_TO_2020, p);
}

// The band-weighted sum of eight words at w for hue h.
fn band_sum(h: f32, w: u32) -> f32 {
  for (var i = 0u; i < 8u; i = i + 1u) {
    let j = (i + 1u) % 8u;
    let a = pf(F_BANDH + i);
    let span = rem_euclid(wrap_angle(pf(F_BANDH + j) - a), TAU);
    let dist = rem_euclid(wrap_angle(h - a), TAU);
    if (dist <= span) {
      let s = 0.5 - 0.5 * cos(PI * dist / span);
      return (1.0 - s) * pf(w + i) + s * pf(w + j);
    }
  }
  return 0.0;
}

fn colour(d: vec3<f32>) -> vec3<f32> {
  let ls = lt[11];
  let lh = lt[12];
  if (pu(F_OPS_IDENTITY) != 0u && ls == 0.0 && lh == 0.0) {
    return d;
  }
  let lab0 = oklab(d);
  var l = lab0.x;
  var c = sqrt(lab0.y * lab0.y + lab0.z * lab0.z);
  var h = 0.0;
  if (c != 0.0) {
    h = atan2(lab0.z, lab0.y);
  }
  if (pu(F_MIXER) != 0u) {
    let dh = band_sum(h, F_MIX_HUE);
    let ds = band_sum(h, F_MIX_SAT);
    let dl = band_sum(h, F_MIX_LUM);
    let cw = min(c / 0.12, 1.0);
    h = h + dh * cw;
    c = c * max(1.0 + ds, 0.0);
    l = l + dl * cw * sqrt(max(l, 0.05));
  }
  let npc = min(pu(F_NPC), 8u);
  for (var k = 0u; k < npc; k = k + 1u) {
    let o = F_PC + k * POINT_WORDS;
    let sl = pf(o);
    let sc = pf(o + 1u);
    let sh = pf(o + 2u);
    let vk = pf(o + 6u);
    var wh = 1.0;
    if (sc >= 0.02) {
      wh = (1.0 - sstep(0.5 * pf(o + 7u), pf(o + 7u), abs(wrap_angle(h - sh)))) * sstep(0.005, 0.025, c);
      if (!(wh > 0.0)) {
        continue;
      }
    }
    let wc = 1.0 - sstep(0.5 * pf(o + 8u), pf(o + 8u), abs(c - sc));
    let wl = 1.0 - sstep(0.5 * pf(o + 9u), pf(o + 9u), abs(l - sl));
    let w = wh * wc * wl;
    if (!(w > 0.0)) {
      continue;
    }
    h = h + w * (vk * wrap_angle(h - sh) + pf(o + 3u));
    c = c + w * vk * (c - sc);
    c = max(c * (1.0 + w * pf(o + 4u)), 0.0);
    l = l + w * (vk * (l - sl) + pf(o + 5u));
  }
  let v = pf(F_VIBRANCE);
  if (v != 0.0) {
    let low = 1.0 - clamp(c / 0.22, 0.0, 1.0);
    var skin = 1.0;
    if (v > 0.0) {
      let q = wrap_angle(h - pf(F_SKIN)) / 0.35;
      skin = 1.0 - 0.6 * exp(-(q * q));
    }
    c = c * max(1.0 + v * low * low * skin * 1.2, 0.0);
  }
  let sat = pf(F_SATURATION);
  if (sat != 0.0 || ls != 0.0) {
    c = c * max(1.0 + sat + ls, 0.0);
  }
  h = h + lh;
  if (pu(F_BW) != 0u) {
    let mix = band_sum(h, F_BW_MIX);
    l = max(l + 0.25 * mix * min(c / 0.2, 1.0), 0.0);
    c = 0.0;
  }
  var lab = vec3<f32>(l, c * cos(h), c * sin(h));
  if (pu(F_GRADING) != 0u) {
    let mid = 0.5 - 0.25 * pf(F_BALANCE);
    let width = 0.15 + 0.5 * pf(F_BLENDING);
    let ws = 1.0 - sstep(mid - width, mid + 0.25 * width, lab.x);
    let whi = sstep(mid - 0.25 * width, mid + width, lab.x);
    let wm = max(1.0 - ws - whi, 0.0);
    let wts = vec4<f32>(ws, wm, whi, 1.0);
    var add = vec3<f32>(0.0);
    for (var k = 0u; k < 4u; k = k + 1u) {
      let wk = wts[k];
      add = add + vec3<f32>(pf(F_WHEELS + 3u * k + 2u), pf(F_WHEELS + 3u * k), pf(F_WHEELS + 3u * k + 1u)) * wk;
    }
    lab = lab + add;
  }
  return oklab_inv(lab);
}

fn vignette(d0: vec3<f32>, x: u32, y: u32, hdr: bool) -> vec3<f32> {
  var d = d0;
  let x0 = pf(F_VIG_VIEW);
  let y0 = pf(F_VIG_VIEW + 1u);
  let fw = pf(F_VIG_VIEW + 2u);
  let fh = pf(F_VIG_VIEW + 3u);
  let aspect = fw / fh;
  let u = 2.0 * (x0 + f32(x) + 0.5) / fw - 1.0;
  let v = 2.0 * (y0 + f32(y) + 0.5) / fh - 1.0;
  let mixv = pf(F_VIG_ASPECT_MIX);
  let sx = 1.0 + (aspect - 1.0) * mixv;
  let sy = 1.0 + (1.0 / aspect - 1.0) * mixv;
  let s = max(sx, sy);
  let ax = abs(u * max(sx, 1.0) / s);
  let ay = abs(v * max(sy, 1.0) / s);
  let p = pf(F_VIG_POWER);
  let dist = pow(pow(ax, p) + pow(ay, p), 1.0 / p);
  let start = pf(F_VIG_START);
  let t = sstep(start, start + pf(F_VIG_WIDTH), dist);
  if (!(t > 0.0)) {
    return d;
  }
  let a = pf(F_VIG_AMOUNT);
  if (a < 0.0) {
    var f = 1.0 + a * t;
    if (pu(F_VIG_STYLE) == 1u) {
      f = f + (1.0 - f) * pf(F_VIG_HL) * sstep(0.4, 1.0, clamp(lum2020(d), 0.0, 1.0));
    }
    d = d * f;
  } else if (a > 0.0) {
    var room = vec3<f32>(1.0) - d;
    if (hdr) {
      room = max(room, vec3<f32>(0.0));
    }
    d = d + room * (0.85 * a * t);
  }
  return d;
}

fn gamut_scale(r: vec3<f32>, w: vec3<f32>, top: f32) -> f32 {
  let yy = clamp(dot(w, r), 0.0, top);
  var s = 1.0;
  for (var k = 0u; k < 3u; k = k + 1u) {
    let cc = r[k];
    if (cc < 0.0) {
      s = min(s, yy / max(yy - cc, 1e-9));
    }
    if (cc > top) {
      s = min(s, (top - yy) / max(cc - yy, 1e-9));
    }
  }
  return s;
}

fn gamut_apply(r: vec3<f32>, w: vec3<f32>, s: f32, top: f32) -> vec3<f32> {
  if (!(s < 1.0)) {
    return r;
  }
  let yy = clamp(dot(w, r), 0.0, top);
  return vec3<f32>(yy) + (r - vec3<f32>(yy)) * s;
}

fn out_of_gamut(r: vec3<f32>, s: f32) -> bool {
  let lo = min(min(r.x, r.y), r.z);
  let hi = max(max(r.x, r.y), r.z);
  let spread = hi - lo;
  return s < GAMUT_WARN && spread > 0.001 && spread > 0.02 * max(abs(hi), 0.001) &&
         (lo < -0.001 || (hi > 1.0 && lo < 1.0));
}

fn curve(ch: u32, x: f32, hdr: bool) -> f32 {
  let off = pu(F_CURVE_OFF) + ch * CURVE_N;
  if (hdr && x > 1.0) {
    return aux[off + CURVE_N - 1u] + (x - 1.0);
  }
  return aux_lerp(off, clamp(x, 0.0, 1.0) * f32(CURVE_N - 1u), CURVE_N - 2u);
}

fn refine_saturation(before: vec3<f32>, after: vec3<f32>, rho: f32) -> vec3<f32> {
  let wy = vec3<f32>(0.2126, 0.7152, 0.0722);
  let y0 = dot(wy, before);
  let y1 = dot(wy, after);
  let s0 = (max(max(before.x, before.y), before.z) - min(min(before.x, before.y), before.z)) / max(y0, 1e-4);
  let s1 = (max(max(after.x, after.y), after.z) - min(min(after.x, after.y), after.z)) / max(y1, 1e-4);
  if (!(s0 > 1e-6) || !(s1 > 1e-6)) {
    return after;
  }
  let k = clamp(pow(s0 / s1, 1.0 - rho), 0.0, 4.0);
  return vec3<f32>(y1) + (after - vec3<f32>(y1)) * k;
}

fn sat_at(off: u32, t: u32, x: f32, y: f32) -> f32 {
  let cx = min(u32(floor(max(x, 0.0))), t - 1u);
  let cy = min(u32(floor(max(y, 0.0))), t - 1u);
  let fx = x - f32(cx);
  let fy = y - f32(cy);
  let row = t + 1u;
  let k = off + cy * row + cx;
  let top = aux[k] + (aux[k + 1u] - aux[k]) * fx;
  let bottom = aux[k + row] + (aux[k + row + 1u] - aux[k + row]) * fx;
  return top + (bottom - top) * fy;
}

fn torus_sum(off: u32, t: u32, x: f32, y: f32) -> f32 {
  let tf = f32(t);
  let wx = x >= tf;
  let wy = y >= tf;
  let rx = select(x, x - tf, wx);
  let ry = select(y, y - tf, wy);
  var v = sat_at(off, t, rx, ry);
  if (wx) {
    v = v + sat_at(off, t, tf, ry);
  }
  if (wy) {
    v = v + sat_at(off, t, rx, tf);
  }
  if (wx && wy) {
    v = v + sat_at(off, t, tf, tf);
  }
  return v;
}

fn crystal_box(off: u32, t: u32, xa: f32, ya: f32, fw: f32) -> f32 {
  let tf = f32(t);
  let x0 = xa - floor(xa / tf) * tf;
  let y0 = ya - floor(ya / tf) * tf;
  return torus_sum(off, t, x0 + fw, y0 + fw) - torus_sum(off, t, x0, y0 + fw) - torus_sum(off, t, x0 + fw, y0) +
         torus_sum(off, t, x0, y0);
}

fn grain_hash(i: u32, j: u32, seed: u32) -> f32 {
  var v = (i * GRAIN_H0) ^ (j * GRAIN_H1) ^ (seed * GRAIN_H2);
  v = v ^ (v >> 13u);
  v = v * GRAIN_H3;
  v = v ^ (v >> 15u);
  return f32(v & 0xffffu) / 32768.0 - 1.0;
}

fn value_noise(x: f32, y: f32, seed: u32) -> f32 {
  let x0 = floor(x);
  let y0 = floor(y);
  let i = bitcast<u32>(i32(x0));
  let j = bitcast<u32>(i32(y0));
  let fx = x - x0;
  let fy = y - y0;
  let u = fx * fx * (3.0 - 2.0 * fx);
  let v = fy * fy * (3.0 - 2.0 * fy);
  let h00 = grain_hash(i, j, seed);
  let h10 = grain_hash(i + 1u, j, seed);
  let h01 = grain_hash(i, j + 1u, seed);
  let h11 = grain_hash(i + 1u, j + 1u, seed);
  let a = h00 + (h10 - h00) * u;
  let b = h01 + (h11 - h01) * u;
  return a + (b - a) * v;
}

fn grain(e: vec3<f32>, x: u32, y: u32, hdr: bool) -> vec3<f32> {
  let px = f32(x) + 0.5;
  let py = f32(y) + 0.5;
  let gx = pf(F_GRAIN_AFF) * px + pf(F_GRAIN_AFF + 2u) * py + pf(F_GRAIN_AFF + 4u);
  let gy = pf(F_GRAIN_AFF + 1u) * px + pf(F_GRAIN_AFF + 3u) * py + pf(F_GRAIN_AFF + 5u);
  let wy = vec3<f32>(0.2126, 0.7152, 0.0722);
  if (pu(F_GRAIN_MODEL) == 1u) {
    let fw = pf(F_GRAIN_FOOT);
    let xa = gx * CRYSTAL_TPL - 0.5 * fw;
    let ya = gy * CRYSTAL_TPL - 0.5 * fw;
    let g = (crystal_box(pu(F_GRAIN_SAT), CRYSTAL_T0, xa, ya, fw) +
             crystal_box(pu(F_GRAIN_SAT + 1u), CRYSTAL_T1, xa, ya, fw)) / (fw * fw);
    let lum = clamp(dot(wy, e), 0.0, 1.0);
    let k = pf(F_GRAIN_K) * g * (1.0 - srgb_decode(lum));
    var out = e;
    for (var c = 0u; c < 3u; c = c + 1u) {
      let v = clamp(e[c], 0.0, 1.0);
      var lift = v;
      if (v > 0.04045) {
        lift = (v + 0.055) / 2.4;
      }
      out[c] = e[c] + k * lift;
    }
    return out;
  }
  let sc = pf(F_GRAIN_SC);
  let rough = pf(F_GRAIN_ROUGH);
  let seed = pu(F_GRAIN_SEED);
  let g = value_noise(gx * sc, gy * sc, seed) * (1.0 - 0.5 * rough) +
          0.7 * rough * value_noise(2.3 * gx * sc, 2.3 * gy * sc, seed ^ 0x55u);
  var lum = dot(wy, e);
  if (hdr) {
    lum = clamp(lum, 0.0, 1.0);
  }
  return e + vec3<f32>(pf(F_GRAIN_AMT) * g * (0.35 + 2.6 * lum * (1.0 - lum)));
}

fn lut_at(off: u32, nn: u32, r: u32, g: u32, b: u32) -> vec3<f32> {
  let k = off + 3u * (r + nn * (g + nn * b));
  return vec3<f32>(aux[k], aux[k + 1u], aux[k + 2u]);
}

fn look(e: vec3<f32>, hdr: bool) -> vec3<f32> {
  let nn = pu(F_LUT_N);
  if (nn < 2u) {
    return e;
  }
  let ec = clamp(e, vec3<f32>(0.0), vec3<f32>(1.0));
  let lo = vec_at(F_LUT_MIN);
  let hi = vec_at(F_LUT_MAX);
  let x = clamp((ec - lo) / max(hi - lo, vec3<f32>(1e-6)), vec3<f32>(0.0), vec3<f32>(1.0)) * f32(nn - 1u);
  let j = vec3<u32>(tidx(x.x, nn - 2u), tidx(x.y, nn - 2u), tidx(x.z, nn - 2u));
  let f = x - vec3<f32>(j);
  let off = pu(F_LUT_OFF);
  let e00 = mix(lut_at(off, nn, j.x, j.y, j.z), lut_at(off, nn, j.x + 1u, j.y, j.z), f.x);
  let e10 = mix(lut_at(off, nn, j.x, j.y + 1u, j.z), lut_at(off, nn, j.x + 1u, j.y + 1u, j.z), f.x);
  let e01 = mix(lut_at(off, nn, j.x, j.y, j.z + 1u), lut_at(off, nn, j.x + 1u, j.y, j.z + 1u), f.x);
  let e11 = mix(lut_at(off, nn, j.x, j.y + 1u, j.z + 1u), lut_at(off, nn, j.x + 1u, j.y + 1u, j.z + 1u), f.x);
  let m = mix(mix(e00, e10, f.y), mix(e01, e11, f.y), f.z);
  let amt = pf(F_LUT_AMT);
  if (hdr) {
    return e + (m - ec) * amt;
  }
  return e + (m - e) * amt;
}

fn out_curve(e: f32) -> f32 {
  let trc = pu(F_OUT_TRC);
  if (trc == 0u) {
    return e;
  }
  let l = clamp(srgb_decode(clamp(e, 0.0, 1.0)), 0.0, 1.0);
  if (trc == 2u) {
    if (l < 0.018) {
      return 4.5 * l;
    }
    return 1.099 * pow(l, 0.45) - 0.099;
  }
  return pow(l, 1.0 / pf(F_OUT_GAMMA));
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let w = pu(F_W);
  let h = pu(F_H);
  let x = gid.x;
  let y = gid.y + pu(F_Y0);
  if (x >= w || y >= h) {
    return;
  }
  let i = y * w + x;
  let n = w * h;
  let gain = pf(F_GAIN);
  let ev = pf(F_EV);
  let peak = pf(F_PEAK);
  let hdr = peak > 1.0;
  let deep = pu(F_DEEP) != 0u;

  let p = img_at(i);
  var c = p;
  if (gain != 1.0) {
    c = c * gain;
  }
  let l0 = log_l[i] + ev;
  mask_terms(i, n);
  c = local_colour(i, n, p, c);

  // Local tone.
  let dz = pf(F_DEHAZE) + lt[10];
  var l1 = l0;
  if (dz != 0.0 || lt[0] != 0.0) {
    l1 = log_lum(c);
  }
  let base = base_p[i] + ev + (l1 - l0);
  let delta = local_tone(i, base, l1);
  if (delta != 0.0) {
    c = c * exp2(delta);
  }
  if (pu(F_CALIB) != 0u || pf(F_SHADOW_TINT) != 0.0) {
    c = calibrate(c);
  }

  // Tone map on luminance.
  let yl = lum2020(c);
  let o = tone(yl);
  var d = vec3<f32>(0.0);
  if (yl > 1e-9) {
    d = c * (o / yl);
  }
  let k = chroma_scale(o);
  if (k != 1.0) {
    d = vec3<f32>(o) + (d - vec3<f32>(o)) * k;
  }
  let dmax = max(max(d.x, d.y), d.z);
  if (dmax > peak) {
    let t = clamp((dmax - peak) / max(dmax - o, 1e-6), 0.0, 1.0);
    d = d + (vec3<f32>(o) - d) * t;
  }

  if (pu(F_LIGHT_OPS) != 0u) {
    d = light_ops(d, deep);
  }
  d = colour(d);
  if (tint_on) {
    var lab = oklab(d);
    lab.y = lab.y + 0.08 * tint.x * tint.z;
    lab.z = lab.z + 0.08 * tint.y * tint.z;
    d = oklab_inv(lab);
  }
  if (pu(F_VIG) != 0u) {
    d = vignette(d, x, y, hdr);
  }

  // Output colour with soft proofing.
  var warn = 0u;
  var r: vec3<f32>;
  let proof = pu(F_PROOF) != 0u;
  if (proof) {
    let q = mul3(mat_at(F_PROOF_M), d);
    let py = vec_at(F_PROOF_Y);
    let s = gamut_scale(q, py, peak);
    if (pu(F_PROOF_DEST_WARN) != 0u && out_of_gamut(q, s)) {
      warn = 1u;
    }
    r = mul3(mat_at(F_PROOF_OUT), gamut_apply(q, py, s, peak));
  } else {
    r = mul3(mat_at(F_OUT_M), d);
  }
  let oy = vec_at(F_OUT_Y);
  let s2 = gamut_scale(r, oy, peak);
  if (proof && pu(F_PROOF_DISP_WARN) != 0u && warn == 0u && out_of_gamut(r, s2)) {
    warn = 2u;
  }
  r = gamut_apply(r, oy, s2, peak);

  // Encoding.
  var e: vec3<f32>;
  for (var ch = 0u; ch < 3u; ch = ch + 1u) {
    let v = r[ch];
    if (hdr && v > 1.0) {
      e[ch] = srgb_encode_exact(v);
    } else if (deep) {
      e[ch] = srgb_encode_exact(clamp(v, 0.0, 1.0));
    } else {
      e[ch] = srgb_table(clamp(v, 0.0, 1.0));
    }
  }
  if (pu(F_CURVES) != 0u) {
    let before = e;
    e = vec3<f32>(curve(0u, e.x, hdr), curve(1u, e.y, hdr), curve(2u, e.z, hdr));
    let rho = pf(F_REFINE_SAT);
    if (rho < 1.0) {
      e = refine_saturation(before, e, rho);
    }
  }
  if (pu(F_GRAIN) != 0u) {
    e = grain(e, x, y, hdr);
  }
  if (pu(F_LUT) != 0u) {
    e = look(e, hdr);
  }
  if (warn == 1u) {
    e = vec3<f32>(PROOF_DEST_R, PROOF_DEST_G, PROOF_DEST_B);
  } else if (warn == 2u) {
    e = vec3<f32>(PROOF_DISP_R, PROOF_DISP_G, PROOF_DISP_B);
  }

  if (deep) {
    for (var ch = 0u; ch < 3u; ch = ch + 1u) {
      var v = 0.0;
      if (e[ch] > 0.0) {
        v = min(srgb_decode(e[ch]), peak);
      }
      out[3u * i + ch] = bitcast<u32>(v) | DEEP_WRITTEN;
    }
    return;
  }
  let ax = u32(max(round(pf(F_VIG_VIEW)), 0.0)) + x;
  let ay = u32(max(round(pf(F_VIG_VIEW + 1u)), 0.0)) + y;
  let dither = (f32(BAYER_8X8[(ay & 7u) * 8u + (ax & 7u)]) + 0.5) / 64.0;
  var word = 255u << 24u;
  for (var ch = 0u; ch < 3u; ch = ch + 1u) {
    let q = clamp(out_curve(e[ch]), 0.0, 1.0) * 255.0;
    var b = 255u;
    if (!(q >= 254.9)) {
      b = u32(clamp(q + dither, 0.0, 255.0));
    }
    word = word | (b << (8u * ch));
  }
  out[i] = word;
}
