// The grid develop's colour maths on the software GPU against a CPU reference in double
// precision that follows the kernel's rules step by step in their plain form: every colour
// sRGB-decoded into CIE Lab and encoded back at each step, the hue as an angle through atan2,
// cos and sin, and the delivery-size luma as nine bilinear samples. The kernel shares one decode
// and one encode between the calibration and the look, turns the hue as a rotation of the unit
// chroma vector and reads the nine samples as four; the two must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/gpu/tests/fixture.h"
#include "engine/looks/looks.h"
#include "engine/pipeline/develop.h"
#include "engine/recipe.h"

namespace engine::gpu::test {
namespace {

constexpr double kPi = 3.14159265358979323846;

double srgb_decode(double c) {
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double srgb_encode(double x) {
  x = std::max(x, 0.0);
  return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
}

double lab_f(double t) {
  return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0;
}

double lab_finv(double f) {
  const double f3 = f * f * f;
  return f3 > 216.0 / 24389.0 ? f3 : (116.0 * f - 16.0) / (24389.0 / 27.0);
}

using Rgb = std::array<double, 3>;

Rgb to_lab(const Rgb& enc) {
  const double r = srgb_decode(enc[0]), g = srgb_decode(enc[1]), b = srgb_decode(enc[2]);
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
  const double fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

Rgb from_lab(const Rgb& lab) {
  const double fy = (lab[0] + 16.0) / 116.0;
  const double fx = fy + lab[1] / 500.0;
  const double fz = fy - lab[2] / 200.0;
  const double x = lab_finv(fx) * 0.95047, y = lab_finv(fy), z = lab_finv(fz) * 1.08883;
  const Rgb lin = {3.2404542 * x - 1.5371385 * y - 0.4985314 * z,
                   -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
                   0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
  Rgb out{};
  for (int i = 0; i < 3; ++i) out[i] = srgb_encode(std::clamp(lin[i], 0.0, 1.0));
  return out;
}

double smoothstep(double e0, double e1, double x) {
  const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

// calibration: 21 knots, then 16 pairs (rotation in degrees, chroma gain).
Rgb calibrate(const Rgb& enc, const std::vector<float>& cal) {
  Rgb lab = to_lab(enc);
  const double x = std::clamp(lab[0], 0.0, 100.0) / 5.0;
  const int i0 = std::min(static_cast<int>(std::floor(x)), 19);
  lab[0] = cal[i0] + (cal[i0 + 1] - cal[i0]) * (x - i0);
  const double chroma = std::hypot(lab[1], lab[2]);
  if (chroma > 1e-4) {
    double h = std::atan2(lab[2], lab[1]) * 180.0 / kPi;
    if (h < 0) h += 360.0;
    const double hp = h / 22.5;
    const int j0 = std::min(static_cast<int>(std::floor(hp)), 15);
    const int j1 = (j0 + 1) % 16;
    const double g = hp - j0;
    const double rotation = cal[21 + 2 * j0] + (cal[21 + 2 * j1] - cal[21 + 2 * j0]) * g;
    const double gain = cal[22 + 2 * j0] + (cal[22 + 2 * j1] - cal[22 + 2 * j0]) * g;
    const double wc = smoothstep(2.0, 10.0, chroma);
    const double nh = (h + rotation * wc) * kPi / 180.0;
    const double nc = chroma * (1.0 + (gain - 1.0) * wc);
    lab[1] = nc * std::cos(nh);
    lab[2] = nc * std::sin(nh);
  }
  return from_lab(lab);
}

// look: blend, d_l, contrast, chroma, fade, sha, shb, hia, hib, temperature.
Rgb look_apply(const Rgb& enc, const Rgb& photo, const std::array<float, 12>& v) {
  const double blend = v[0], dl = v[1], k = v[2], cg = v[3], fade = v[4], sha = v[5],
               shb = v[6], hia = v[7], hib = v[8], tmp = v[9];
  Rgb res = enc;
  const bool neutral = dl == 0 && fade == 0 && sha == 0 && shb == 0 && hia == 0 && hib == 0 &&
                       tmp == 0 && k == 1 && cg == 1;
  if (!neutral) {
    Rgb lab = to_lab(enc);
    const double t = std::clamp(lab[0] / 100.0, 0.0, 1.0);
    lab[0] = std::clamp(lab[0] + 4.0 * dl * t * (1.0 - t), 0.0, 100.0);
    const double u = (lab[0] - 50.0) / 50.0;
    lab[0] = std::clamp(lab[0] + (k - 1.0) * (lab[0] - 50.0) * (1.0 - u * u), 0.0, 100.0);
    const double t2 = std::clamp(lab[0] / 100.0, 0.0, 1.0);
    lab[0] += fade * (1.0 - t2) * (1.0 - t2);
    const double ws = (1.0 - t2) * (1.0 - t2), wh = t2 * t2;
    lab[1] = lab[1] * cg + sha * ws + hia * wh;
    lab[2] = lab[2] * cg + shb * ws + hib * wh + tmp;
    res = from_lab(lab);
  }
  for (int i = 0; i < 3; ++i) res[i] = photo[i] + (res[i] - photo[i]) * blend;
  return res;
}

std::uint8_t to_byte(double v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

// The colour table: neutral greys, every hue sector (hues 7.5 degrees apart, so at least three in
// each 22.5-degree sector) from nearly grey to fully saturated and from dark to light, very dark
// colours on the sRGB and Lab linear segments, then random colours.
std::vector<std::uint8_t> colour_table(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> p;
  auto add = [&](double r, double g, double b) {
    p.push_back(to_byte(r));
    p.push_back(to_byte(g));
    p.push_back(to_byte(b));
    p.push_back(255);
  };
  for (const int grey : {0, 1, 2, 3, 5, 8, 10, 20, 50, 100, 128, 180, 230, 250, 254, 255}) {
    add(grey / 255.0, grey / 255.0, grey / 255.0);
  }
  for (int hue = 0; hue < 48; ++hue) {
    const double hp = hue * 7.5 / 60.0;
    for (const double s : {0.02, 0.06, 0.15, 0.5, 1.0}) {
      for (const double v : {0.03, 0.08, 0.35, 0.7, 1.0}) {
        const double c = v * s, x = c * (1.0 - std::fabs(std::fmod(hp, 2.0) - 1.0)), m = v - c;
        const int sector = static_cast<int>(hp) % 6;
        const Rgb rgb = sector == 0   ? Rgb{c, x, 0}
                        : sector == 1 ? Rgb{x, c, 0}
                        : sector == 2 ? Rgb{0, c, x}
                        : sector == 3 ? Rgb{0, x, c}
                        : sector == 4 ? Rgb{x, 0, c}
                                      : Rgb{c, 0, x};
        add(rgb[0] + m, rgb[1] + m, rgb[2] + m);
      }
    }
  }
  std::mt19937 rng(17);
  while (p.size() < std::size_t{w} * h * 4) add(rng() % 256 / 255.0, rng() % 256 / 255.0, rng() % 256 / 255.0);
  return p;
}

std::vector<float> strong_calibration() {
  std::vector<float> c;
  for (int i = 0; i <= 20; ++i) c.push_back(std::min(100.0f, 5.0f * i + 6.0f * std::sin(0.3f * i)));
  c[0] = 0;
  for (int j = 0; j < 16; ++j) {
    c.push_back(j % 2 == 0 ? 25.0f - 3.0f * j : -20.0f + 2.0f * j);
    c.push_back(0.6f + 0.05f * static_cast<float>((j * 5) % 17));
  }
  return c;
}

TEST_F(GpuEngineTest, CalibrationAndLookAgreeWithTheirPlainArithmetic) {
  constexpr std::uint32_t w = 64, h = 48;
  const auto photo = colour_table(w, h);
  const auto grid = uniform_grid(kIdentity);
  const auto model = [](float a) {
    const auto v = recipe::model_vector(a, 1.0f);
    return std::vector<float>(v.begin(), v.end());
  };
  const auto look = [](std::string_view id) { return pipeline::develop_values(*looks::find(id)); };
  struct Case {
    const char* name;
    std::vector<float> calibration;  // empty: off
    std::array<float, 12> look;
    int tolerance;
  };
  std::array<float, 12> blended = look("dramatico");
  blended[0] = 0.7f;
  const std::array<float, 12> tinted = {1, 3, 0.9f, 1.3f, 4, 6, -5, -4, 7, 3, 0, 0};
  const std::vector<Case> cases = {
      {"nothing changes the colour", {}, kNeutralLook, 0},
      {"export: model calibration, house look", model(1.0f), look("padrao"), 1},
      {"model calibration at its widest, look vivo", model(1.6f), look("vivo"), 1},
      {"look dramatico blended at 0.7, no calibration", {}, blended, 1},
      {"strong calibration, tinted and faded look", strong_calibration(), tinted, 1},
  };
  for (const Case& c : cases) {
    auto in = inputs(photo, w, h, grid);
    in.calibration = c.calibration;
    in.look = c.look;
    auto out = develop(in);
    ASSERT_TRUE(out) << out.error();
    int worst = 0;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < photo.size(); i += 4) {
      const Rgb enc = {photo[i] / 255.0, photo[i + 1] / 255.0, photo[i + 2] / 255.0};
      const Rgb cal = c.calibration.empty() ? enc : calibrate(enc, c.calibration);
      const Rgb res = look_apply(cal, enc, c.look);
      for (int ch = 0; ch < 3; ++ch) {
        const int d = std::abs(int((*out)[i + ch]) - int(to_byte(res[ch])));
        if (d > worst) {
          worst = d;
          worst_at = i / 4;
        }
      }
    }
    EXPECT_LE(worst, c.tolerance) << c.name << ": worst at pixel " << worst_at << " ("
                                  << int(photo[worst_at * 4]) << ", "
                                  << int(photo[worst_at * 4 + 1]) << ", "
                                  << int(photo[worst_at * 4 + 2]) << ")";
  }
}

// A value as an rgba16float texel stores it: rounded to 11 significant bits, ties to even.
double to_half(double x) {
  if (x == 0) return 0;
  int e = 0;
  std::frexp(x, &e);
  const double quantum = std::ldexp(1.0, std::max(e - 11, -24));
  return std::nearbyint(x / quantum) * quantum;
}

// Delivery at exactly half the photo's size: k_ydown's four samples fall on texel centres, so the
// delivered luma is the mean of each 2 x 2 block; the grid pixel then sums nine bilinear samples
// of it one delivered pixel apart, clamped at the borders.
TEST_F(GpuEngineTest, DeliverySizeLumaAgreesWithNineBilinearSamples) {
  constexpr std::uint32_t w = 40, h = 26, dw = w / 2, dh = h / 2;
  auto photo = random_photo(w, h, 23);
  for (std::size_t i = 0; i < photo.size(); ++i) {
    if (i % 4 != 3) photo[i] = static_cast<std::uint8_t>(115 + photo[i] % 20);
  }
  auto luma = [&](std::size_t x, std::size_t y) {
    const std::uint8_t* q = photo.data() + (y * w + x) * 4;
    return 0.299 * q[0] / 255.0 + 0.587 * q[1] / 255.0 + 0.114 * q[2] / 255.0;
  };
  std::vector<double> small(std::size_t{dw} * dh);
  for (std::uint32_t y = 0; y < dh; ++y) {
    for (std::uint32_t x = 0; x < dw; ++x) {
      small[y * dw + x] = to_half((luma(2 * x, 2 * y) + luma(2 * x + 1, 2 * y) +
                                   luma(2 * x, 2 * y + 1) + luma(2 * x + 1, 2 * y + 1)) / 4.0);
    }
  }
  auto texel = [&](int x, int y) {
    return small[std::clamp(y, 0, int(dh) - 1) * dw + std::clamp(x, 0, int(dw) - 1)];
  };
  auto bilinear = [&](double u, double v) {
    const double s = u * dw - 0.5, t = v * dh - 0.5;
    const int x0 = static_cast<int>(std::floor(s)), y0 = static_cast<int>(std::floor(t));
    const double fx = s - x0, fy = t - y0;
    return (1 - fy) * ((1 - fx) * texel(x0, y0) + fx * texel(x0 + 1, y0)) +
           fy * ((1 - fx) * texel(x0, y0 + 1) + fx * texel(x0 + 1, y0 + 1));
  };
  const auto grid = uniform_grid(kIdentity);
  auto in = inputs(photo, w, h, grid);
  in.fine = 1.5f;
  in.delivery = {true, dw, dh};
  ASSERT_TRUE(delivery_detail_on(in));
  auto out = develop(in);
  ASSERT_TRUE(out) << out.error();
  int worst = 0, moved = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double u = (x + 0.5) / w, v = (y + 0.5) / h;
      double ys = 0;
      for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) ys += bilinear(u + double(i) / dw, v + double(j) / dh);
      }
      const double yb = ys / 9.0;
      const double f0 = std::clamp(luma(x, y) - yb, -0.04, 0.04);
      const double fine = (f0 > 0 ? 1 : f0 < 0 ? -1 : 0) * std::max(std::fabs(f0) - 0.008, 0.0);
      const std::size_t at = (std::size_t{y} * w + x) * 4;
      for (int ch = 0; ch < 3; ++ch) {
        const double o = photo[at + ch] / 255.0 + 1.5 * fine;
        const int got = (*out)[at + ch];
        worst = std::max(worst, std::abs(got - int(to_byte(o))));
        moved += got != photo[at + ch] ? 1 : 0;
      }
    }
  }
  EXPECT_LE(worst, 1);
  EXPECT_GT(moved, int(w * h));  // the fine detail really acts
}

}  // namespace
}  // namespace engine::gpu::test
