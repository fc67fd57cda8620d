#include "tovira/develop/sensor/demosaic/demosaic.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <utility>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "base/cube_root.h"
#include "tovira/develop/float_order.h"
#include "tovira/develop/sensor/cell_colours.h"
#include "tovira/develop/sensor/demosaic/ahd.h"
#include "tovira/develop/sensor/demosaic/bilinear.h"
#include "tovira/develop/sensor/demosaic/ppg.h"
#include "tovira/develop/sensor/demosaic/xtrans.h"
#include "tovira/develop/sensor/prepare.h"

namespace {

using sandrel_raster::Rgb32f;
using tovira_develop::sensor::SensorData;
using tovira_raw::CfaPattern;
namespace dm = tovira_develop::sensor::demosaic;

using Scene = std::function<float(std::size_t x, std::size_t y, int channel)>;

SensorData mosaic_of(const Scene& scene, const CfaPattern& pattern, std::size_t w, std::size_t h) {
  SensorData m;
  m.width = w;
  m.height = h;
  m.cfa = pattern;
  m.samples.resize(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) m.samples[y * w + x] = scene(x, y, pattern.color_at(x, y));
  return m;
}

CfaPattern pattern2(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  CfaPattern p;
  p.colors = {a, b, c, d};
  p.width = p.height = 2;
  return p;
}

const CfaPattern kRggb = pattern2(0, 1, 1, 2);

float at(const Rgb32f& img, std::size_t x, std::size_t y, int c) {
  return img.data[3 * (y * img.width + x) + c];
}

struct Method {
  const char* name;
  std::uint8_t byte;
};
constexpr Method kMethods[] = {{"bilinear", 0}, {"ppg", 1}, {"ahd", 2}};

// A gradient plus a slow sine per channel: smooth enough that every method should land within
// the scene's largest change over two pixels.
float smooth_scene(std::size_t x, std::size_t y, int c) {
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  return 0.2f + 0.1f * static_cast<float>(c) + 0.004f * fx + 0.003f * fy +
         0.05f * std::sin(0.11f * fx + 0.07f * fy + static_cast<float>(c));
}

float two_pixel_change(const Scene& scene, std::size_t w, std::size_t h) {
  float worst = 0.0f;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        for (int dy = -2; dy <= 2; ++dy)
          for (int dx = -2; dx <= 2; ++dx) {
            const auto xx = static_cast<std::int64_t>(x) + dx,
                       yy = static_cast<std::int64_t>(y) + dy;
            if (xx < 0 || yy < 0 || xx >= static_cast<std::int64_t>(w) ||
                yy >= static_cast<std::int64_t>(h))
              continue;
            worst = std::max(worst, std::fabs(scene(x, y, c) - scene(xx, yy, c)));
          }
  return worst;
}

void expect_close_to_scene(const Rgb32f& out, const Scene& scene, float tol, const char* name) {
  float worst = 0.0f;
  for (std::size_t y = 0; y < out.height; ++y)
    for (std::size_t x = 0; x < out.width; ++x)
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::fabs(at(out, x, y, c) - scene(x, y, c)));
  EXPECT_LE(worst, tol) << name;
}

TEST(Demosaic, SmoothSceneComesBackFromEveryMethod) {
  const std::size_t w = 150, h = 140;
  const float tol = two_pixel_change(smooth_scene, w, h);
  const SensorData bayer = mosaic_of(smooth_scene, kRggb, w, h);
  for (const Method& m : kMethods)
    expect_close_to_scene(dm::demosaic(bayer, m.byte), smooth_scene, tol, m.name);
  const SensorData xt = mosaic_of(smooth_scene, CfaPattern::standard_xtrans(), w, h);
  expect_close_to_scene(dm::demosaic(xt, 2), smooth_scene, tol, "xtrans");
  expect_close_to_scene(dm::demosaic(xt, 0), smooth_scene, tol, "xtrans bilinear");
}

TEST(Demosaic, GreyRampIsExactInside) {
  const Scene ramp = [](std::size_t x, std::size_t y, int) {
    return static_cast<float>(3 * x + 5 * y) / 1024.0f;
  };
  const std::size_t w = 40, h = 36;
  for (const CfaPattern& p : {kRggb, pattern2(1, 0, 2, 1), pattern2(2, 1, 1, 0)}) {
    const SensorData m = mosaic_of(ramp, p, w, h);
    for (const Method& method : kMethods) {
      const Rgb32f out = dm::demosaic(m, method.byte);
      // Six pixels from the edges, beyond the reach of the mirrored (non-linear) border.
      for (std::size_t y = 6; y + 6 < h; ++y)
        for (std::size_t x = 6; x + 6 < w; ++x)
          for (int c = 0; c < 3; ++c)
            ASSERT_EQ(at(out, x, y, c), ramp(x, y, c)) << method.name << " " << x << "," << y;
    }
  }
}

TEST(Demosaic, FlatMosaicsStayFlatToTheEdges) {
  // A power of two keeps the weighted means exact; another value comes back within rounding.
  const CfaPattern odd = pattern2(0, 0, 1, 2);
  for (float value : {0.5f, 0.37f}) {
    const Scene flat = [&](std::size_t, std::size_t, int) { return value; };
    const float tol = value == 0.5f ? 0.0f : 2e-7f;
    for (const CfaPattern& p : {kRggb, CfaPattern::standard_xtrans(), odd}) {
      for (std::size_t size : {1u, 2u, 5u, 13u}) {
        const SensorData m = mosaic_of(flat, p, size, size + 1);
        for (std::uint8_t method : {0, 1, 2}) {
          const Rgb32f out = dm::demosaic(m, method);
          ASSERT_EQ(out.data.size(), 3 * size * (size + 1));
          for (float v : out.data) ASSERT_NEAR(v, value, tol) << int(method) << " size " << size;
        }
      }
    }
  }
}

TEST(Demosaic, RectangleEqualsTheWindowOfTheWholeImage) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  SensorData m = mosaic_of([&](std::size_t, std::size_t, int) { return u(rng); }, kRggb, 420, 300);
  const Rgb32f whole = dm::ahd::demosaic_rect(m, 0, 0, m.width, m.height);
  EXPECT_EQ(whole, dm::demosaic(m, 2));
  const std::size_t x0 = 61, y0 = 90, w = 300, h = 130;
  const Rgb32f part = dm::ahd::demosaic_rect(m, x0, y0, w, h);
  ASSERT_EQ(part.width, w);
  ASSERT_EQ(part.height, h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(at(part, x, y, c), at(whole, x0 + x, y0 + y, c)) << x << "," << y;
  EXPECT_TRUE(dm::ahd::demosaic_rect(m, 5, 5, 0, 3).data.empty());
}

// AHD of a mosaic of at most one tile, one pixel at a time with branches, as a reference for the
// row kernels' selects.
Rgb32f ahd_one_pixel_at_a_time(const SensorData& m) {
  const std::size_t w = m.width, h = m.height, s = w + 12, rows = h + 12;
  std::vector<float> raw(s * rows), gh(s * rows), gv(s * rows), rgb_h(3 * s * rows), rgb_v(3 * s * rows),
      lab_h(3 * s * rows), lab_v(3 * s * rows);
  std::vector<std::uint8_t> col(s * rows), hom_h(s * rows), hom_v(s * rows);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < s; ++j) {
      const std::size_t y = dm::mirror_index(static_cast<std::int64_t>(i) - 6, h);
      const std::size_t x = dm::mirror_index(static_cast<std::int64_t>(j) - 6, w);
      raw[i * s + j] = m.samples[y * w + x];
      col[i * s + j] = m.cfa->color_at(x, y);
    }
  const auto green = [&](std::ptrdiff_t step, std::vector<float>& out) {
    for (std::size_t p = 3 * s + 3; p < (rows - 3) * s; ++p) {
      if (p % s < 3 || p % s + 3 >= s) continue;
      const float c = raw[p], l = raw[p - step], r = raw[p + step];
      const float e = (l + r) * 0.5f + (2.0f * c - raw[p - 2 * step] - raw[p + 2 * step]) * 0.25f;
      if (col[p] == 1) {
        out[p] = c;
      } else if (std::isnan(l) || std::isnan(r)) {
        out[p] = e;
      } else {
        const float lo = l < r ? l : r, hi = l < r ? r : l;
        out[p] = e < lo ? lo : e > hi ? hi : e;
      }
    }
  };
  green(1, gh);
  green(static_cast<std::ptrdiff_t>(s), gv);
  const auto lab_f = [](float t) { return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 0.13793103f; };
  const auto interpolate = [&](const std::vector<float>& g, std::vector<float>& rgb, std::vector<float>& lab) {
    const auto S = static_cast<std::ptrdiff_t>(s);
    for (std::size_t i = 4; i + 4 < rows; ++i)
      for (std::size_t j = 4; j + 4 < s; ++j) {
        const std::size_t p = i * s + j;
        const auto d = [&](std::ptrdiff_t o) { return raw[p + o] - g[p + o]; };
        float c[3] = {0.0f, 0.0f, 0.0f};
        if (col[p] == 1) {
          c[1] = g[p];
          if (col[p + 1] <= 2) c[col[p + 1]] = g[p] + (d(1) + d(-1)) * 0.5f;
          if (col[p + s] <= 2) c[col[p + s]] = g[p] + (d(S) + d(-S)) * 0.5f;
        } else if (col[p] == 0 || col[p] == 2) {
          c[col[p]] = raw[p];
          c[1] = g[p];
          c[2 - col[p]] = g[p] + (((d(-S - 1) + d(-S + 1)) + d(S - 1)) + d(S + 1)) * 0.25f;
        }
        std::copy_n(c, 3, &rgb[3 * p]);
        const float fx = lab_f((0.4124f * c[0] + 0.3576f * c[1] + 0.1805f * c[2]) / 0.95047f);
        const float fy = lab_f(0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]);
        const float fz = lab_f((0.0193f * c[0] + 0.1192f * c[1] + 0.9505f * c[2]) / 1.08883f);
        lab[3 * p] = 116.0f * fy - 16.0f;
        lab[3 * p + 1] = 500.0f * (fx - fy);
        lab[3 * p + 2] = 200.0f * (fy - fz);
      }
  };
  interpolate(gh, rgb_h, lab_h);
  interpolate(gv, rgb_v, lab_v);
  const std::ptrdiff_t nb[4] = {-1, 1, -static_cast<std::ptrdiff_t>(s), static_cast<std::ptrdiff_t>(s)};
  for (std::size_t i = 5; i + 5 < rows; ++i)
    for (std::size_t j = 5; j + 5 < s; ++j) {
      const std::size_t p = i * s + j;
      const auto dl = [&](const std::vector<float>& lab, std::ptrdiff_t o) {
        return std::fabs(lab[3 * p] - lab[3 * (p + o)]);
      };
      const auto dab = [&](const std::vector<float>& lab, std::ptrdiff_t o) {
        const float da = lab[3 * p + 1] - lab[3 * (p + o) + 1], db = lab[3 * p + 2] - lab[3 * (p + o) + 2];
        return da * da + db * db;
      };
      const float eps_l = std::fmin(std::fmax(dl(lab_h, nb[0]), dl(lab_h, nb[1])),
                                    std::fmax(dl(lab_v, nb[2]), dl(lab_v, nb[3])));
      const float eps_c = std::fmin(std::fmax(dab(lab_h, nb[0]), dab(lab_h, nb[1])),
                                    std::fmax(dab(lab_v, nb[2]), dab(lab_v, nb[3])));
      for (std::ptrdiff_t o : nb) {
        if (dl(lab_h, o) <= eps_l && dab(lab_h, o) <= eps_c) ++hom_h[p];
        if (dl(lab_v, o) <= eps_l && dab(lab_v, o) <= eps_c) ++hom_v[p];
      }
    }
  Rgb32f out{sandrel_raster::FloatBuffer(3 * w * h), w, h};
  const auto finite3 = [](const float* p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
  };
  for (std::size_t i = 6; i < h + 6; ++i)
    for (std::size_t j = 6; j < w + 6; ++j) {
      int sh = 0, sv = 0;
      for (std::size_t a = i - 1; a <= i + 1; ++a)
        for (std::size_t c = j - 1; c <= j + 1; ++c) sh += hom_h[a * s + c], sv += hom_v[a * s + c];
      const float wgt = std::clamp(static_cast<float>(sh - sv) / 24.0f + 0.5f, 0.0f, 1.0f);
      const float* hz = &rgb_h[3 * (i * s + j)];
      const float* vt = &rgb_v[3 * (i * s + j)];
      const float* pick = wgt >= 1.0f || !finite3(vt) ? hz : wgt <= 0.0f || !finite3(hz) ? vt : nullptr;
      float* dst = &out.data[3 * ((i - 6) * w + j - 6)];
      for (int k = 0; k < 3; ++k) dst[k] = pick ? pick[k] : vt[k] * (1.0f - wgt) + hz[k] * wgt;
    }
  return out;
}

TEST(Demosaic, AhdGivesTheBitsOfOnePixelAtATime) {
  // Random light with NaN, infinities, values past the cube root's fast range (2^64), negative
  // and subnormal samples and exact ties, under the usual pattern and one whose greens share a
  // column (so a green site's neighbour across and below can both be green), in tiles of widths
  // whose rows (green's six positions longer than the tile's, the interpolation's four and the
  // homogeneity's two) end before, at and past a vector step of every remainder, up to a whole
  // tile.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const float odd[] = {NAN, INFINITY, -INFINITY, 3.0e19f, 1.0e30f, -0.25f, 1.0e-40f, 0.0f, -0.0f, 0.5f};
  const std::pair<std::size_t, std::size_t> sizes[] = {{41, 29}, {4, 4}, {5, 7}, {7, 5}, {10, 6}, {11, 6}, {22, 5}, {128, 9}};
  for (const auto& [width, height] : sizes) {
    for (const CfaPattern& pattern : {kRggb, pattern2(0, 1, 2, 1)}) {
      for (const bool special : {false, true}) {
        SensorData m = mosaic_of([&](std::size_t, std::size_t, int) { return u(rng); }, pattern, width, height);
        if (special)
          for (std::size_t i = 0; i < m.samples.size(); i += 7) m.samples[i] = odd[(i / 7) % std::size(odd)];
        const Rgb32f want = ahd_one_pixel_at_a_time(m);
        const Rgb32f got = dm::ahd::demosaic_rect(m, 0, 0, m.width, m.height);
        ASSERT_EQ(got.data.size(), want.data.size());
        // Which NaN a sum or product of two gives depends on the order the compiler puts its
        // operands in, which the language leaves open: a NaN only has to be a NaN.
        for (std::size_t i = 0; i < want.data.size(); ++i) {
          if (std::isnan(want.data[i]) && std::isnan(got.data[i])) continue;
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got.data[i]), std::bit_cast<std::uint32_t>(want.data[i]))
              << width << " x " << height << " value " << i << (special ? " with odd samples" : "");
        }
      }
    }
  }
}

// CIELab's f of a run of values is each value's own, bit for bit as base::cube_root gives the
// root, in runs of every length around eight: values in every third of the exponent's period
// (roots scaled by 2^(k/3) for k = -2 .. 2), at and about the 0.008856 knee, negative, zeros,
// subnormal, NaN and infinities, and a sweep of the bit patterns through the whole fast range; a
// value at or past 2^64 above the knee is reported instead.
TEST(Demosaic, LabValuesAreEachValuesOwn) {
  const std::vector<float> values{0.5f,  0.3f,     0.2f,    0.1f,   0.05f,  0.0125f,  0.008856f,
                                  0.0088561f, 0.008f, 1.0f, 1.5f,  2.0f,    3.7f,   5.0f,
                                  9.0f,  17.0f,    100.0f,  0.9999f, -0.5f,  0.0f,   -0.0f,
                                  1e-40f, NAN,     -INFINITY, 6.1e3f, 0.0313f, 0.75f, 1e18f};
  const auto f = [](float t) { return t > 0.008856f ? base::cube_root(t) : 7.787f * t + 0.13793103f; };
  for (std::size_t n = 1; n <= 40; ++n)
    for (const float past : {0.25f, 1.8446744e19f, INFINITY}) {
      std::vector<float> v(n);
      for (std::size_t i = 0; i < n; ++i) v[i] = values[(i * 5 + n) % values.size()];
      // One value in the run is `past`: ordinary, or beyond the root's fast range.
      v[(n * 3) / 4] = past;
      const std::vector<float> in = v;
      const bool beyond = dm::ahd::lab_values(v.data(), n);
      EXPECT_EQ(beyond, past > 1.0f) << "length " << n << " with " << past;
      if (beyond) continue;
      for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(v[i]), std::bit_cast<std::uint32_t>(f(in[i])))
            << "length " << n << " value " << in[i];
    }
  // And a sweep of the float bit patterns from below the knee to the fast range's end.
  std::vector<float> sweep;
  for (std::uint32_t bits = std::bit_cast<std::uint32_t>(0.008f);
       bits < std::bit_cast<std::uint32_t>(1.8446744e19f); bits += 4099)
    sweep.push_back(std::bit_cast<float>(bits));
  std::vector<float> v = sweep;
  ASSERT_FALSE(dm::ahd::lab_values(v.data(), v.size()));
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (std::bit_cast<std::uint32_t>(v[i]) != std::bit_cast<std::uint32_t>(f(sweep[i])) &&
        ++wrong < 5)
      ADD_FAILURE() << std::hexfloat << sweep[i] << ": " << v[i] << " against " << f(sweep[i]);
  EXPECT_EQ(wrong, 0u);
}

// The root's first guess and Halley step depend on the mantissa alone, and the factor on the
// exponent's remainder: every one of the 2^23 mantissas, under an exponent of each remainder on
// either side of zero (all five factors), gives lab_f's bits. The vector kernels' arithmetic
// differs from the scalar roundings in ways that only a whole sweep can show to vanish.
TEST(Demosaic, LabValuesAreEachValuesOwnForEveryMantissa) {
  const auto f = [](float t) { return t > 0.008856f ? base::cube_root(t) : 7.787f * t + 0.13793103f; };
  std::vector<float> v(std::size_t{1} << 23);
  for (const int e : {-5, -4, -3, 0, 1, 2}) {
    for (std::uint32_t m = 0; m < v.size(); ++m)
      v[m] = std::bit_cast<float>(static_cast<std::uint32_t>(e + 126) << 23 | m);
    ASSERT_FALSE(dm::ahd::lab_values(v.data(), v.size()));
    std::size_t wrong = 0;
    for (std::uint32_t m = 0; m < v.size(); ++m) {
      const float x = std::bit_cast<float>(static_cast<std::uint32_t>(e + 126) << 23 | m);
      if (std::bit_cast<std::uint32_t>(v[m]) != std::bit_cast<std::uint32_t>(f(x)) && ++wrong < 5)
        ADD_FAILURE() << std::hexfloat << x << ": " << v[m] << " against " << f(x);
    }
    EXPECT_EQ(wrong, 0u) << "exponent " << e;
  }
}

// The output row's blend of the two directions is the plain one bit for bit, pixel by pixel with
// branches: homogeneity counts (0-4) that put the weight at 0, at 1, past both and between, whole
// bytes up to 255 (sums past a byte), channels NaN (of either sign, with a payload), infinite, at
// the largest float (a blend past it), zero of either sign and subnormal, with and without the red
// and blue division, for rows from empty to past several vector steps and starts off any alignment.
TEST(Demosaic, BlendRowIsThePlainBlendBitForBit) {
  const auto plain = [](const std::uint8_t* hom_h, const std::uint8_t* hom_v, const float* rgb_h,
                        const float* rgb_v, std::size_t stride, std::size_t k, bool divide,
                        float div_r, float div_b, float* o) {
    int sh = 0, sv = 0;
    for (std::size_t at = k - stride; at <= k + stride; at += stride)
      for (std::size_t a = at - 1; a <= at + 1; ++a) sh += hom_h[a], sv += hom_v[a];
    const float wgt = std::clamp(static_cast<float>(sh - sv) / 24.0f + 0.5f, 0.0f, 1.0f);
    const float* hz = rgb_h + 3 * k;
    const float* vt = rgb_v + 3 * k;
    const auto finite3 = [](const float* q) {
      return std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]);
    };
    const float* pick = wgt >= 1.0f || !finite3(vt)   ? hz
                        : wgt <= 0.0f || !finite3(hz) ? vt
                                                      : nullptr;
    for (int c = 0; c < 3; ++c) o[c] = pick ? pick[c] : vt[c] * (1.0f - wgt) + hz[c] * wgt;
    if (divide) o[0] /= div_r, o[2] /= div_b;
    return wgt;
  };
  const float odd[] = {std::bit_cast<float>(0x7FC01234u),
                       std::bit_cast<float>(0xFFC00001u),
                       INFINITY,
                       -INFINITY,
                       3.4028235e38f,
                       -3.4028235e38f,
                       0.0f,
                       -0.0f,
                       1.0e-40f,
                       -2.5f};
  std::mt19937 rng(53);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  int at_zero = 0, at_one = 0, between = 0;
  for (const int top : {4, 255}) {
    std::uniform_int_distribution<int> count(0, top);
    for (std::size_t n = 0; n <= 41; ++n) {
      const std::size_t stride = n + 9, start = stride + 1 + n % 5;
      std::vector<std::uint8_t> hom_h(3 * stride), hom_v(3 * stride);
      for (std::size_t i = 0; i < hom_h.size(); ++i) {
        hom_h[i] = static_cast<std::uint8_t>(count(rng));
        hom_v[i] = static_cast<std::uint8_t>(count(rng));
      }
      // Four columns counting 4 against 0, then four counting 0 against 4: the windows across
      // their border weigh exactly 1 and 0.
      if (top == 4 && n > 8)
        for (std::size_t i = 0; i < 3; ++i)
          for (std::size_t j = start - stride; j < start - stride + 4; ++j)
            hom_h[i * stride + j] = 4, hom_v[i * stride + j] = 0, hom_h[i * stride + j + 4] = 0,
                               hom_v[i * stride + j + 4] = 4;
      std::vector<float> rgb_h(9 * stride), rgb_v(9 * stride);
      for (auto* rgb : {&rgb_h, &rgb_v})
        for (float& v : *rgb) v = rng() % 5 == 0 ? odd[rng() % std::size(odd)] : u(rng);
      for (const bool divide : {false, true}) {
        std::vector<float> got(3 * n + 1, 7.0f), want(3 * n + 1, 7.0f);
        dm::ahd::blend_row(hom_h.data(), hom_v.data(), rgb_h.data(), rgb_v.data(), stride, start, n,
                           divide, 1.7f, 0.6f, got.data());
        for (std::size_t k = 0; k < n; ++k) {
          const float wgt = plain(hom_h.data(), hom_v.data(), rgb_h.data(), rgb_v.data(), stride,
                                  start + k, divide, 1.7f, 0.6f, &want[3 * k]);
          (wgt == 0.0f ? at_zero : wgt == 1.0f ? at_one : between) += 1;
        }
        for (std::size_t i = 0; i <= 3 * n; ++i)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
              << "row of " << n << ", value " << i << (divide ? ", divided" : "") << ", counts to "
              << top;
      }
    }
  }
  // The cases the weights have to reach.
  EXPECT_GT(at_zero, 0);
  EXPECT_GT(at_one, 0);
  EXPECT_GT(between, 0);
}

// A row of a pattern's colours is at() of every position, for patterns of one, two, three and
// six columns, origins off the cell, every start within two periods and runs from empty to past
// several periods.
TEST(CellColours, RowIsTheColourOfEveryPosition) {
  CfaPattern shifted = pattern2(0, 1, 1, 2);
  shifted.origin_x = 1;
  shifted.origin_y = 1;
  CfaPattern three{{0, 1, 2, 1, 2, 0}, 3, 2, 2, 0};
  CfaPattern one{{1}, 1, 1, 0, 0};
  for (const CfaPattern& p : {kRggb, shifted, three, one, CfaPattern::standard_xtrans()}) {
    const tovira_develop::sensor::CellColours colours(p);
    for (std::size_t y = 0; y < 7; ++y)
      for (std::size_t x0 = 0; x0 < 12; ++x0)
        for (const std::size_t n : {0u, 1u, 2u, 5u, 6u, 13u, 40u}) {
          std::vector<std::uint8_t> got(n + 1, 77);
          colours.row(x0, y, n, got.data());
          for (std::size_t j = 0; j < n; ++j)
            ASSERT_EQ(got[j], colours.at(x0 + j, y)) << p.width << " columns, row " << y << " from " << x0;
          EXPECT_EQ(got[n], 77);
        }
  }
}

TEST(Demosaic, BalancedRectangleEqualsScaleDemosaicUnscaleBitForBit) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const SensorData m = mosaic_of([&](std::size_t, std::size_t, int) { return u(rng); },
                                 pattern2(1, 2, 0, 1), 420, 300);
  const std::array<float, 3> gains = {2.1f, 1.0f, 1.37f};
  struct Rect {
    std::size_t x0, y0, w, h;
  };
  // Tiles inside the mosaic and tiles whose margins are mirrored at each edge.
  for (const Rect r : {Rect{61, 90, 300, 130}, Rect{0, 0, 420, 300}, Rect{3, 1, 5, 7}}) {
    SensorData scaled = m;
    ASSERT_TRUE(tovira_develop::sensor::scale_by_cfa_colour(scaled, gains));
    Rgb32f want = dm::ahd::demosaic_rect(scaled, r.x0, r.y0, r.w, r.h);
    tovira_develop::sensor::unscale_red_blue(want, gains);
    const Rgb32f got = dm::ahd::demosaic_rect_balanced(m, r.x0, r.y0, r.w, r.h, gains);
    ASSERT_EQ(got.width, r.w);
    ASSERT_EQ(got.height, r.h);
    ASSERT_EQ(got.data.size(), want.data.size());
    EXPECT_EQ(std::memcmp(got.data.data(), want.data.data(), want.data.size() * sizeof(float)), 0)
        << r.x0 << "," << r.y0;
  }
}

TEST(Demosaic, PpgClampsTheGreenEstimateToItsNeighbours) {
  SensorData m = mosaic_of([](std::size_t, std::size_t, int) { return 0.5f; }, kRggb, 6, 6);
  auto set = [&](std::size_t x, std::size_t y, float v) { m.samples[y * 6 + x] = v; };
  set(2, 2, 1.0f);  // red, C
  set(2, 1, 0.2f);  // N, near
  set(2, 3, 0.4f);  // S, opp
  set(2, 0, 0.2f);  // N2
  set(2, 4, 0.2f);  // S2: north and south tie, north wins
  set(1, 2, 0.0f);
  set(3, 2, 1.0f);  // a strong horizontal change keeps west and east out
  set(0, 2, 0.2f);
  set(4, 2, 0.2f);
  const std::vector<float> green = dm::ppg::green_rows(m);
  EXPECT_EQ(green[2 * 6 + 2], 0.4f);
}

TEST(Demosaic, DriverChoosesTheKernel) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const Scene noise = [&](std::size_t, std::size_t, int) { return u(rng); };
  const SensorData small = mosaic_of(noise, kRggb, 3, 3);
  EXPECT_EQ(dm::demosaic(small, 2), dm::bilinear::demosaic(small));
  const SensorData rrgb = mosaic_of(noise, pattern2(0, 0, 1, 2), 3, 3);
  EXPECT_EQ(dm::demosaic(rrgb, 2), dm::xtrans::demosaic(rrgb));
  EXPECT_EQ(dm::demosaic(rrgb, 0), dm::bilinear::demosaic(rrgb));
  EXPECT_NE(dm::xtrans::demosaic(rrgb), dm::bilinear::demosaic(rrgb));
  const SensorData big = mosaic_of(noise, kRggb, 20, 17);
  EXPECT_EQ(dm::demosaic(big, 7), dm::ahd::demosaic_rect(big, 0, 0, 20, 17));
  EXPECT_EQ(dm::demosaic(big, 1), dm::ppg::demosaic(big));
  EXPECT_NE(dm::demosaic(big, 1), dm::demosaic(big, 2));

  SensorData grey = big;
  grey.cfa.reset();
  const Rgb32f g = dm::demosaic(grey, 2);
  for (std::size_t i = 0; i < 20 * 17; ++i)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(g.data[3 * i + c], grey.samples[i]);

  SensorData empty = big;
  empty.width = 0;
  const Rgb32f e = dm::demosaic(empty, 2);
  EXPECT_TRUE(e.data.empty());
  EXPECT_EQ(e.height, 17u);

  SensorData two;
  two.width = 2;
  two.height = 1;
  two.spp = 2;
  two.samples = {1, 2, 3, 4, 5};  // the trailing sample fills no pixel
  EXPECT_EQ(dm::demosaic(two, 2).data, (std::vector<float>{1, 2, 2, 3, 4, 4}));
  SensorData three = two;
  three.spp = 3;
  three.samples = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(dm::demosaic(three, 0).data, three.samples);
}

TEST(Demosaic, BilinearNeighboursAtTheCorner) {
  SensorData m =
      mosaic_of([](std::size_t x, std::size_t y, int) { return float(10 * y + x); }, kRggb, 6, 6);
  const Rgb32f out = dm::bilinear::demosaic(m);
  // Red at (0, 0): (1, 0) and (0, 1) each count twice, blue is (1, 1).
  EXPECT_EQ(at(out, 0, 0, 1), (1.0f + 10.0f + 1.0f + 10.0f) / 4.0f);
  EXPECT_EQ(at(out, 0, 0, 2), 11.0f);
  // Interior red at (2, 2): edge neighbours for green, corners for blue.
  EXPECT_EQ(at(out, 2, 2, 1), (12.0f + 21.0f + 23.0f + 32.0f) / 4.0f);
  EXPECT_EQ(at(out, 2, 2, 2), (11.0f + 13.0f + 31.0f + 33.0f) / 4.0f);
}

TEST(Demosaic, BilinearClipBytes) {
  SensorData m = mosaic_of([](std::size_t, std::size_t, int) { return 0.5f; }, kRggb, 8, 8);
  auto set = [&](std::size_t x, std::size_t y, float v) { m.samples[y * 8 + x] = v; };
  set(2, 2, 0.99f);  // red left of green (3, 2)
  set(3, 3, 1.5f);   // blue below it
  set(6, 6, 1.0f);   // red, two columns right of red (4, 6)
  const auto mask = dm::bilinear::clip_mask(m, {0, 0, 8, 8}, 0.99f);
  EXPECT_EQ(mask[2 * 8 + 2], 1);
  EXPECT_EQ(mask[3 * 8 + 3], 4);
  EXPECT_EQ(mask[2 * 8 + 3], 8 + 32);
  EXPECT_EQ(mask[6 * 8 + 4], 0);
  for (std::uint8_t b : mask) EXPECT_EQ(b & 0xc0, 0);
  const auto crop = dm::bilinear::clip_mask(m, {3, 2, 2, 1}, 0.99f);
  EXPECT_EQ(crop, (std::vector<std::uint8_t>{40, mask[2 * 8 + 4]}));
  m.samples[0] = std::nanf("");
  EXPECT_EQ(dm::bilinear::clip_mask(m, {0, 0, 1, 1}, 0.99f)[0], 0);
}

TEST(Demosaic, XtransMedianWeights) {
  // A 2 x 2 pattern without green keeps every sample as its own green.
  const SensorData rbbr =
      mosaic_of([](std::size_t x, std::size_t y, int) { return float(x + 7 * y); },
                pattern2(0, 2, 2, 0), 6, 6);
  const auto t = dm::xtrans::tables(*rbbr.cfa);
  const auto green = dm::xtrans::green_rows(rbbr, t);
  EXPECT_EQ(std::vector<float>(green.begin(), green.end()), rbbr.samples);
  // A pattern without blue: blue is the green plane everywhere.
  const SensorData rggg =
      mosaic_of([](std::size_t x, std::size_t y, int) { return float(x * y) / 9; },
                pattern2(0, 1, 1, 1), 7, 7);
  const Rgb32f out = dm::demosaic(rggg, 2);
  for (std::size_t i = 0; i < 49; ++i) EXPECT_EQ(out.data[3 * i + 2], out.data[3 * i + 1]);
  // X-Trans green offsets at radius 1 for the red cell at (2, 0): one above (row 5 wraps), two
  // beside, two below.
  const auto g = dm::xtrans::green_offsets(CfaPattern::standard_xtrans(), 2, 0, 1);
  EXPECT_EQ(g, (std::vector<dm::bilinear::Offset>{{0, -1}, {-1, 0}, {1, 0}, {-1, 1}, {1, 1}}));
  EXPECT_EQ(dm::xtrans::colour_offsets(CfaPattern::standard_xtrans(), 2, 0, 0).front(),
            (dm::bilinear::Offset{0, -2}));
}

// The general-pattern method written out plainly: every pixel scans its windows with mirrored
// coordinates (the kernel's offset tables must give the same neighbours in the same order), the
// median comes from a full sort.
Rgb32f xtrans_by_window_scan(const SensorData& m) {
  const std::size_t w = m.width, h = m.height;
  const CfaPattern& p = *m.cfa;
  const auto pos = [&](std::size_t x, int dx, std::size_t y, int dy) {
    return std::pair{dm::mirror_index(static_cast<std::int64_t>(x) + dx, w),
                     dm::mirror_index(static_cast<std::int64_t>(y) + dy, h)};
  };
  std::vector<float> green(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const float own = m.samples[y * w + x];
      std::vector<float> v;
      for (int r = 1; r <= 2 && v.empty(); ++r)
        for (int dy = -r; dy <= r; ++dy)
          for (int dx = -r; dx <= r; ++dx) {
            const auto [xx, yy] = pos(x, dx, y, dy);
            if ((dx != 0 || dy != 0) && p.color_at(xx, yy) == 1)
              v.push_back(m.samples[yy * w + xx]);
          }
      float g = own;
      if (p.color_at(x, y) != 1 && !v.empty()) {
        std::vector<float> sorted = v;
        std::sort(sorted.begin(), sorted.end(), [](float a, float b) {
          return tovira_develop::total_order_key(a) < tovira_develop::total_order_key(b);
        });
        const float median = sorted[v.size() / 2];
        float num = 0.0f, den = 0.0f;
        for (float vi : v) {
          const float wt = 1.0f / (std::fabs(vi - median) + 0.001f);
          num += vi * wt;
          den += wt;
        }
        g = num / den;
      }
      green[y * w + x] = g;
    }
  Rgb32f out{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t c = p.color_at(x, y);
      const float gc = green[y * w + x];
      float* px = &out.data[3 * (y * w + x)];
      px[1] = gc;
      for (std::uint8_t k : {std::uint8_t{0}, std::uint8_t{2}}) {
        if (k == c) {
          px[k] = m.samples[y * w + x];
          continue;
        }
        float sum = 0.0f, total = 0.0f;
        for (int dy = -2; dy <= 2; ++dy)
          for (int dx = -2; dx <= 2; ++dx) {
            const auto [xx, yy] = pos(x, dx, y, dy);
            if (p.color_at(xx, yy) != k) continue;
            const float gn = green[yy * w + xx];
            const float wt =
                1.0f / (static_cast<float>(dx * dx + dy * dy) * (std::fabs(gn - gc) + 0.001f));
            sum += wt * (m.samples[yy * w + xx] - gn);
            total += wt;
          }
        px[k] = total > 0.0f ? gc + sum / total : gc;
      }
    }
  return out;
}

// Equal bit for bit, except that any NaN matches any NaN.
bool same_values(std::span<const float> a, std::span<const float> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](float x, float y) {
    return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y) ||
           (std::isnan(x) && std::isnan(y));
  });
}

TEST(Demosaic, XtransEqualsThePlainWindowScanOnThePoolAndOnOneThread) {
  CfaPattern shifted = CfaPattern::standard_xtrans();
  shifted.origin_x = 4;
  shifted.origin_y = 1;
  CfaPattern four_colours;  // a colour index above 2 takes neither red nor blue
  four_colours.colors = {0, 1, 3, 2, 1, 0, 1, 2, 1};
  four_colours.width = four_colours.height = 3;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.1f, 1.3f);
  for (const CfaPattern& p : {CfaPattern::standard_xtrans(), shifted, pattern2(0, 1, 1, 1),
                              pattern2(0, 0, 1, 2), four_colours}) {
    for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {5, 7}, {61, 43}}) {
      SensorData m = mosaic_of([&](std::size_t, std::size_t, int) { return u(rng); }, p, w, h);
      for (std::size_t i = 7; i < m.samples.size(); i += 29)
        m.samples[i] = i % 3 == 0 ? std::nanf("") : i % 3 == 1 ? -INFINITY : -0.0f;
      const Rgb32f want = xtrans_by_window_scan(m);
      Rgb32f pooled, single;
      pooled = dm::xtrans::demosaic(m);
      tbb::task_arena(1).execute([&] { single = dm::xtrans::demosaic(m); });
      ASSERT_EQ(pooled.width, want.width);
      ASSERT_EQ(pooled.height, want.height);
      EXPECT_TRUE(same_values(pooled.data, want.data))
          << cfa_pattern_text(p) << " " << w << "x" << h;
      EXPECT_TRUE(same_values(single.data, want.data))
          << cfa_pattern_text(p) << " " << w << "x" << h;
    }
  }
}

}  // namespace
