// Transforms of up to K stacked 4 x 4 blocks held in {{A}}; instantiated once per array, since
// arrays are never handed to functions.
var<private> {{A}}: array<f32, 256>;

fn dct_fwd{{S}}(base: u32) {
  var tmp: array<f32, 16>;
  for (var k: u32 = 0u; k < 4u; k = k + 1u) {
    for (var j: u32 = 0u; j < 4u; j = j + 1u) {
      var s: f32 = 0.0;
      for (var i: u32 = 0u; i < 4u; i = i + 1u) {
        s = s + dct(k * 4u + i) * {{A}}[base + i * 4u + j];
      }
      tmp[k * 4u + j] = s;
    }
  }
  for (var k: u32 = 0u; k < 4u; k = k + 1u) {
    for (var l: u32 = 0u; l < 4u; l = l + 1u) {
      var s: f32 = 0.0;
      for (var j: u32 = 0u; j < 4u; j = j + 1u) {
        s = s + tmp[k * 4u + j] * dct(l * 4u + j);
      }
      {{A}}[base + k * 4u + l] = s;
    }
  }
}

fn dct_inv{{S}}(base: u32) {
  var tmp: array<f32, 16>;
  for (var i: u32 = 0u; i < 4u; i = i + 1u) {
    for (var l: u32 = 0u; l < 4u; l = l + 1u) {
      var s: f32 = 0.0;
      for (var k: u32 = 0u; k < 4u; k = k + 1u) {
        s = s + dct(k * 4u + i) * {{A}}[base + k * 4u + l];
      }
      tmp[i * 4u + l] = s;
    }
  }
  for (var i: u32 = 0u; i < 4u; i = i + 1u) {
    for (var j: u32 = 0u; j < 4u; j = j + 1u) {
      var s: f32 = 0.0;
      for (var l: u32 = 0u; l < 4u; l = l + 1u) {
        s = s + tmp[i * 4u + l] * dct(l * 4u + j);
      }
      {{A}}[base + i * 4u + j] = s;
    }
  }
}

fn haar{{S}}(m: u32, forward: bool) {
  if (m < 2u) {
    return;
  }
  for (var k: u32 = 0u; k < 16u; k = k + 1u) {
    var col: array<f32, 16>;
    var tmp: array<f32, 16>;
    for (var i: u32 = 0u; i < m; i = i + 1u) {
      col[i] = {{A}}[i * 16u + k];
    }
    if (forward) {
      var len: u32 = m;
      while (len > 1u) {
        let half = len / 2u;
        for (var i: u32 = 0u; i < half; i = i + 1u) {
          tmp[i] = (col[2u * i] + col[2u * i + 1u]) * INV_SQRT2;
          tmp[half + i] = (col[2u * i] - col[2u * i + 1u]) * INV_SQRT2;
        }
        for (var i: u32 = 0u; i < len; i = i + 1u) {
          col[i] = tmp[i];
        }
        len = half;
      }
    } else {
      var len: u32 = 2u;
      while (len <= m) {
        let half = len / 2u;
        for (var i: u32 = 0u; i < half; i = i + 1u) {
          tmp[2u * i] = (col[i] + col[half + i]) * INV_SQRT2;
          tmp[2u * i + 1u] = (col[i] - col[half + i]) * INV_SQRT2;
        }
        for (var i: u32 = 0u; i < len; i = i + 1u) {
          col[i] = tmp[i];
        }
        len = len * 2u;
      }
    }
    for (var i: u32 = 0u; i < m; i = i + 1u) {
      {{A}}[i * 16u + k] = col[i];
    }
  }
}
