#include <algorithm>
#include <cmath>
#include <new>

#include <fmt/format.h>

#include "tovira/jpeg/jpeg.h"

namespace tovira_jpeg {

const std::array<std::uint8_t, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

constexpr float kDcScale = 0.35355338f;

// T[x][u]: the 1-D inverse DCT basis with its 1/2 and 1/sqrt(2) factors folded in.
struct Cosines {
  float t[8][8];
  Cosines() {
    for (int x = 0; x < 8; ++x) {
      t[x][0] = kDcScale;
      for (int u = 1; u < 8; ++u)
        t[x][u] = 0.5f * std::cos(float((2 * x + 1) * u) * 3.1415927f * 0.0625f);
    }
  }
};

const Cosines& cosines() {
  static const Cosines c;
  return c;
}

float clamp(float v, float hi) { return std::min(std::max(v, 0.0f), hi); }

void inverse_dct(const std::int32_t* coef, const QuantTable& q, float* out, std::size_t stride,
                 float centre, float max) {
  bool flat = true;
  for (int k = 1; k < 64 && flat; ++k) flat = coef[k] == 0;
  if (flat) {
    const float v =
        clamp(float(coef[0]) * float(q.values[0]) * kDcScale * kDcScale + centre, max);
    for (int y = 0; y < 8; ++y) std::fill_n(out + y * stride, 8, v);
    return;
  }
  const auto& t = cosines().t;
  float f[64] = {};
  bool used[8] = {};
  for (int k = 0; k < 64; ++k) {
    if (coef[k] == 0) continue;
    const int at = kZigzag[k];
    f[at] = float(q.values[k]) * float(coef[k]);
    used[at >> 3] = true;
  }
  float r[8][8];
  int rows[8];
  int nrows = 0;
  for (int v = 0; v < 8; ++v) {
    if (!used[v]) continue;
    rows[nrows++] = v;
    const float* fv = f + v * 8;
    for (int x = 0; x < 8; ++x) {
      float s = 0;
      for (int u = 0; u < 8; ++u)
        if (fv[u] != 0) s += fv[u] * t[x][u];
      r[v][x] = s;
    }
  }
  for (int y = 0; y < 8; ++y) {
    float s[8] = {};
    for (int i = 0; i < nrows; ++i) {
      const int v = rows[i];
      const float w = t[y][v];
      for (int x = 0; x < 8; ++x) s[x] += r[v][x] * w;
    }
    float* o = out + y * stride;
    for (int x = 0; x < 8; ++x) o[x] = clamp(s[x] + centre, max);
  }
}

}  // namespace

std::vector<MapEntry> sample_map(std::uint64_t out_size, std::uint64_t factor,
                                 std::uint64_t max_factor, std::uint64_t component_size) {
  std::vector<MapEntry> map(out_size);
  const std::uint64_t last = component_size - 1;
  for (std::uint64_t x = 0; x < out_size; ++x) {
    float p = (float(x) + 0.5f) * float(factor) / float(max_factor) - 0.5f;
    if (p < 0) p = 0;
    MapEntry& e = map[x];
    e.i0 = std::uint64_t(std::floor(p));
    if (e.i0 >= last) {
      e.i0 = e.i1 = last;
    } else {
      e.i1 = std::min(e.i0 + 1, last);
    }
    e.f = std::min(std::max(p - float(e.i0), 0.0f), 1.0f);
  }
  return map;
}

std::uint8_t output_u8(float value) {
  int i = int(value);
  if (value - float(i) >= 0.5f) ++i;
  return std::uint8_t(std::min(i, 255));
}

std::uint16_t output_u16(float value) {
  const float scaled = std::round(value * 65535.0f / 4095.0f);
  return std::uint16_t(std::min(std::max(scaled, 0.0f), 65535.0f));
}

Result<Samples> reconstruct(const Frame& frame, const std::array<QuantTable, 4>& tables,
                            bool adobe_transform_known, std::uint8_t adobe_transform) {
  const bool twelve = frame.precision == 12;
  const float max = twelve ? 4095.0f : 255.0f;
  const float centre = twelve ? 2048.0f : 128.0f;
  const std::size_t nf = frame.components.size();
  const std::size_t width = frame.width, height = frame.height;

  // A component's plane is produced one block row at a time and held in two slots: output rows
  // ask for plane rows in increasing order, at most two block rows apart, so each block row is
  // transformed once and the whole plane never has to exist at the same time.
  struct Plane {
    const Component* component = nullptr;
    const QuantTable* table = nullptr;
    std::size_t stride = 0;
    std::vector<MapEntry> columns, rows;
    std::vector<float> slots[2];
    std::uint64_t held[2] = {0, 0};
    bool filled[2] = {false, false};

    const float* row(std::uint64_t j, float centre, float max) {
      const std::uint64_t block_row = j / 8;
      int slot = -1;
      for (int i = 0; i < 2; ++i)
        if (filled[i] && held[i] == block_row) slot = i;
      if (slot < 0) {
        slot = !filled[0] ? 0 : !filled[1] ? 1 : held[0] < held[1] ? 0 : 1;
        const Component& c = *component;
        float* out = slots[slot].data();
        for (std::uint64_t bx = 0; bx < c.blocks_w; ++bx)
          inverse_dct(c.coefficients.data() + (bx + block_row * c.blocks_w) * 64, *table,
                      out + bx * 8, stride, centre, max);
        held[slot] = block_row;
        filled[slot] = true;
      }
      return slots[slot].data() + (j % 8) * stride;
    }
  };
  std::vector<Plane> planes(nf);
  Samples out;
  try {
    for (std::size_t ci = 0; ci < nf; ++ci) {
      const Component& c = frame.components[ci];
      const QuantTable* q = c.table ? &*c.table : &tables[c.tq];
      if (!q->defined)
        return fail(Error::Format, "component uses an undefined quantization table");
      Plane& pl = planes[ci];
      pl.component = &c;
      pl.table = q;
      pl.stride = c.blocks_w * 8;
      for (auto& slot : pl.slots) slot.resize(pl.stride * 8);
      pl.columns = sample_map(width, c.h, frame.hmax, c.width);
      pl.rows = sample_map(height, c.v, frame.vmax, c.height);
    }
    if (twelve) {
      out.type = Samples::Type::U16;
      out.u16.reserve(width * height * nf);
      advise_huge_pages(out.u16.data(), out.u16.capacity() * 2);
      out.u16.resize(width * height * nf);
    } else {
      out.u8.reserve(width * height * nf);
      advise_huge_pages(out.u8.data(), out.u8.capacity());
      out.u8.resize(width * height * nf);
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::Limits, "cannot allocate the reconstruction buffers");
  }

  bool convert = false;
  if (nf == 4) {
    convert = adobe_transform_known && adobe_transform == 2;
  } else if (nf == 3) {
    const bool rgb_ids = frame.components[0].id == 0x52 && frame.components[1].id == 0x47 &&
                         frame.components[2].id == 0x42;
    convert = !(adobe_transform_known && adobe_transform == 0) && !rgb_ids;
  }

  std::vector<float> line(width * nf);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t ci = 0; ci < nf; ++ci) {
      Plane& pl = planes[ci];
      const MapEntry& ry = pl.rows[y];
      const float* r0 = pl.row(ry.i0, centre, max);
      const float* r1 = pl.row(ry.i1, centre, max);
      for (std::size_t x = 0; x < width; ++x) {
        const MapEntry& cx = pl.columns[x];
        const float top = r0[cx.i0] + (r0[cx.i1] - r0[cx.i0]) * cx.f;
        const float bottom = r1[cx.i0] + (r1[cx.i1] - r1[cx.i0]) * cx.f;
        line[x * nf + ci] = top + (bottom - top) * ry.f;
      }
    }
    for (std::size_t x = 0; x < width; ++x) {
      float* v = line.data() + x * nf;
      if (convert) {
        const float yy = v[0], cb = v[1] - centre, cr = v[2] - centre;
        v[0] = yy + 1.402f * cr;
        v[1] = yy - 0.344136f * cb - 0.714136f * cr;
        v[2] = yy + 1.772f * cb;
        if (nf == 4) v[3] = max - v[3];
      } else if (nf == 4) {
        for (int i = 0; i < 4; ++i) v[i] = max - v[i];
      }
    }
    const std::size_t row = y * width * nf;
    if (twelve) {
      for (std::size_t i = 0; i < width * nf; ++i) out.u16[row + i] = output_u16(clamp(line[i], max));
    } else {
      for (std::size_t i = 0; i < width * nf; ++i) out.u8[row + i] = output_u8(clamp(line[i], max));
    }
  }
  return out;
}

}  // namespace tovira_jpeg
