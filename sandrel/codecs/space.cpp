/*
 * Turns encoded samples into linear light and moves linear RGB between colour spaces. A Transfer
 * evaluates one channel's curve, mirrored for negative input, and can be sampled into a table with
 * one entry per 16-bit code. An ImageColorSpace joins three such curves with a matrix to D50 XYZ.
 * When the primaries have a name, matrix_to works from the named space and ignores the stored
 * matrix; otherwise it uses that matrix. Both output conversions of DecodedImage start from
 * matrix_to and then treat alpha differently: one blends it over white, the other hands it to the
 * packer.
 */
#include "sandrel/codecs/space.h"

#include <algorithm>
#include <cmath>

#include "base/parallel.h"
#include "sandrel/codecs/pack.h"
#include "tovira/cms/curve.h"

namespace sandrel_codecs {
namespace {

using sandrel_color::Chromaticity;
using sandrel_color::Mat3;
using sandrel_color::RgbSpace;

constexpr Chromaticity kD50{0.3457, 0.3585};

// The number of parameters picks the formula: 1 is a plain power, 3 and 4 are a power above -b/a
// with a constant below, 5 and 7 are a power from d upward with a straight line below. Any other
// count returns x unchanged.
float parametric(const std::vector<float>& p, float x) {
  switch (p.size()) {
    case 1:
      return x > 0.0f ? std::pow(x, p[0]) : 0.0f;
    case 3:
    case 4: {
      const float g = p[0], a = p[1], b = p[2];
      const float c = p.size() == 4 ? p[3] : 0.0f;
      // Testing a first avoids a division by zero; with a = 0 the result is the constant c.
      if (a != 0.0f && x >= -b / a) {
        const float v = a * x + b;
        // A negative base with a fractional exponent would give NaN, so the power is dropped and
        // only the offset remains.
        return v > 0.0f ? c + std::pow(v, g) : c;
      }
      return c;
    }
    case 5:
    case 7: {
      const float g = p[0], a = p[1], b = p[2], c = p[3], d = p[4];
      const float e = p.size() == 7 ? p[5] : 0.0f;
      const float f = p.size() == 7 ? p[6] : 0.0f;
      if (x >= d) {
        const float v = a * x + b;
        return v > 0.0f ? e + std::pow(v, g) : e;
      }
      return c * x + f;
    }
    default:
      return x;
  }
}

// Expects a magnitude: to_linear strips the sign first, because the power branches have no real
// result below zero.
float positive(const Transfer& t, float x) {
  switch (t.kind) {
    case Transfer::Kind::Linear:
      return x;
    case Transfer::Kind::Srgb:
      return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
    case Transfer::Kind::Gamma:
      return std::pow(x, t.exponent);
    case Transfer::Kind::Rec709:
      return x < 0.081f ? x / 4.5f : std::pow((x + 0.099f) / 1.099f, 1.0f / 0.45f);
    case Transfer::Kind::Parametric:
      return parametric(t.params, x);
    case Transfer::Kind::Table: {
      const auto n = t.table.size();
      if (n == 0) return x;
      // A lone entry is an exponent in 8.8 fixed point: 512 / 256 = 2, so 0.5 becomes 0.25.
      if (n == 1) return std::pow(x, float(t.table[0]) / 256.0f);
      const float e = float(n - 1) * x;
      // NaN, negative and huge positions are sorted out before the cast, since converting a float
      // that doesn't fit the integer type is undefined.
      std::size_t i = (std::isnan(e) || e < 0.0f) ? 0
                      : e >= 1.8e19f                ? n - 2
                                                    : static_cast<std::size_t>(e);
      // Stopping at n - 2 keeps i + 1 inside the table and extends the last segment past 1: {0,
      // 65535} at 1.5 gives 1.5.
      i = std::min(i, n - 2);
      const float lo = float(t.table[i]) / 65535.0f;
      const float hi = float(t.table[i + 1]) / 65535.0f;
      return lo + (hi - lo) * (e - float(i));
    }
  }
  return x;
}

std::array<float, 9> narrow(const Mat3& m) { return m.to_f32(); }

}  // namespace

std::string DecodeError::text() const {
  struct V {
    std::string operator()(const UnknownFormat&) const { return "unknown format"; }
    std::string operator()(const Unsupported& u) const { return u.text; }
    std::string operator()(const Invalid& i) const { return i.message; }
    std::string operator()(const TooLarge& t) const {
      return "image too large: " + std::to_string(t.width) + " x " + std::to_string(t.height);
    }
  };
  return std::visit(V{}, value);
}

float Transfer::to_linear(float x) const {
  if (x < 0.0f) return -positive(*this, -x);
  return positive(*this, x);
}

// Exponents within 1e-4 of 1 count as identity, so 1.00005 does and 1.0002 does not. A table
// counts only when empty; a stored ramp is still evaluated.
bool Transfer::is_identity() const {
  switch (kind) {
    case Kind::Linear: return true;
    case Kind::Gamma: return std::fabs(exponent - 1.0f) < 1e-4f;
    case Kind::Parametric: return params.size() == 1 && std::fabs(params[0] - 1.0f) < 1e-4f;
    case Kind::Table: return table.empty();
    default: return false;
  }
}

std::vector<float> Transfer::lut16() const {
  std::vector<float> out(65536);
  const bool identity = is_identity();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float x = float(i) / 65535.0f;
    out[i] = identity ? x : to_linear(x);
  }
  return out;
}

// Compares only the field that the kind uses, so leftovers in the other fields don't matter.
bool Transfer::operator==(const Transfer& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Gamma: return exponent == o.exponent;
    case Kind::Parametric: return params == o.params;
    case Kind::Table: return table == o.table;
    default: return true;
  }
}

Transfer Transfer::from_icc_curve(const tovira_cms::Curve& curve) {
  using K = tovira_cms::Curve::Kind;
  switch (curve.kind) {
    case K::Identity:
      return linear();
    case K::Gamma:
      return gamma(float(curve.params[0]));
    case K::Parametric: {
      const std::size_t n = curve.function_type == 0   ? 1
                            : curve.function_type == 1 ? 3
                            : curve.function_type == 2 ? 4
                            : curve.function_type == 3 ? 5
                                                       : 7;
      std::vector<float> p(n);
      for (std::size_t i = 0; i < n; ++i) p[i] = float(curve.params[i]);
      return parametric(std::move(p));
    }
    case K::Table: {
      if (curve.table.empty()) return linear();
      // Here the single entry is the exponent itself as a float, not 8.8 fixed point, so it must
      // become a gamma and not a one-entry table.
      if (curve.table.size() == 1) return gamma(curve.table[0]);
      std::vector<std::uint16_t> t(curve.table.size());
      for (std::size_t i = 0; i < t.size(); ++i) {
        const double s = std::clamp(double(curve.table[i]), 0.0, 1.0);  // NaN stays NaN
        // NaN is replaced before the integer cast, which would be undefined for it. Halves round
        // away from zero: 0.5 * 65535 = 32767.5 is stored as 32768.
        const double r = std::isnan(s) ? 0.0 : std::round(s * 65535.0);
        t[i] = static_cast<std::uint16_t>(std::clamp(r, 0.0, 65535.0));
      }
      return sampled(std::move(t));
    }
  }
  return linear();
}

const RgbSpace& rgb_space(PrimariesKind kind) {
  switch (kind) {
    case PrimariesKind::DisplayP3: return RgbSpace::DISPLAY_P3;
    case PrimariesKind::AdobeRgb: return RgbSpace::ADOBE_RGB;
    case PrimariesKind::ProPhoto: return RgbSpace::PROPHOTO;
    case PrimariesKind::Rec2020: return RgbSpace::REC2020;
    default: return RgbSpace::SRGB;
  }
}

Mat3 d50_matrix(const RgbSpace& space) {
  return Mat3::mul(sandrel_color::bradford(space.white, kD50), sandrel_color::rgb_to_xyz(space));
}

ImageColorSpace ImageColorSpace::named(PrimariesKind kind, ColorSource source) {
  // Out-of-range kinds are replaced before the curve, matrix and stored kind are chosen, so that
  // all three agree.
  if (static_cast<std::int8_t>(kind) < 0 || static_cast<std::int8_t>(kind) > 4)
    kind = PrimariesKind::Srgb;
  Transfer t;
  switch (kind) {
    case PrimariesKind::AdobeRgb: t = Transfer::gamma(2.19921875f); break;
    case PrimariesKind::ProPhoto: t = Transfer::gamma(1.8f); break;
    case PrimariesKind::Rec2020: t = Transfer::rec709(); break;
    default: t = Transfer::srgb(); break;
  }
  return {std::array<Transfer, 3>{t, t, t}, d50_matrix(rgb_space(kind)), kind, source};
}

// The first named space whose nine entries all lie strictly within 0.004 wins. A NaN entry fails
// every comparison and ends as IccMatrix.
PrimariesKind identify_matrix(const Mat3& m) {
  for (int k = 0; k <= 4; ++k) {
    const auto kind = static_cast<PrimariesKind>(k);
    const Mat3 n = d50_matrix(rgb_space(kind));
    bool all = true;
    for (std::size_t i = 0; i < 9; ++i) all = all && std::fabs(n.m[i] - m.m[i]) < 0.004;
    if (all) return kind;
  }
  return PrimariesKind::IccMatrix;
}

Mat3 matrix_to(const ImageColorSpace& cs, const RgbSpace& dst) {
  // The stored matrix ends in D50 XYZ, so the white is adapted to that of dst before the step to
  // its RGB. The rightmost factor applies first.
  if (cs.primaries == PrimariesKind::IccMatrix)
    return Mat3::mul(Mat3::mul(sandrel_color::xyz_to_rgb(dst), sandrel_color::bradford(kD50, dst.white)),
                     cs.matrix);
  const RgbSpace& s = rgb_space(cs.primaries);
  const auto same = [](Chromaticity a, Chromaticity b) { return a.x == b.x && a.y == b.y; };
  // The name alone is not enough, since a modified copy of a space keeps its name. Returning the
  // exact identity lets to_srgb8 recognise that no matrix is needed.
  if (s.name == dst.name && same(s.red, dst.red) && same(s.green, dst.green) &&
      same(s.blue, dst.blue) && same(s.white, dst.white))
    return Mat3::identity();
  return sandrel_color::rgb_to_rgb(s, dst);
}

sandrel_raster::Rgb32f DecodedImage::to_rec2020() const {
  sandrel_raster::Rgb32f out;
  const sandrel_raster::Rgb32f* src = nullptr;
  sandrel_raster::Rgb32f wrapped;
  if (color_space.primaries == PrimariesKind::Rec2020) {
    out = {sandrel_raster::FloatBuffer(pixels.begin(), pixels.end()), std::size_t(width),
           std::size_t(height)};
  } else {
    wrapped = {sandrel_raster::FloatBuffer(pixels.begin(), pixels.end()), std::size_t(width),
               std::size_t(height)};
    src = &wrapped;
    out = src->apply_matrix(narrow(matrix_to(color_space, RgbSpace::REC2020)));
  }
  if (alpha && alpha->width == width && alpha->height == height) {
    const std::size_t n = std::min(out.data.size() / 3, alpha->data.size());
    const std::size_t w = std::max<std::size_t>(std::size_t(width), 1);
    // The row count is rounded up so that a partial last row is blended too, and w is at least 1
    // to avoid dividing by zero. Each row writes only its own pixels, so the rows can run in
    // parallel.
    base::parallel::for_each((n + w - 1) / w, [&](std::size_t row) {
      const std::size_t end = std::min(n, (row + 1) * w);
      for (std::size_t p = row * w; p < end; ++p) {
        const float a = std::clamp(alpha->data[p], 0.0f, 1.0f);
        // White is 1 in linear light: 0.2 at alpha 0.5 becomes 0.1 + 0.5 = 0.6.
        for (int c = 0; c < 3; ++c) out.data[3 * p + c] = out.data[3 * p + c] * a + (1.0f - a);
      }
    });
  }
  return out;
}

sandrel_raster::Rgba8Image DecodedImage::to_srgb8() const {
  const auto m = narrow(matrix_to(color_space, RgbSpace::SRGB));
  const bool identity = m == std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const sandrel_raster::Plane32f* a = alpha ? &*alpha : nullptr;
  if (a != nullptr && a->data.size() < std::size_t(width * height)) a = nullptr;
  // Too few samples give a zero-filled image of the full size, not an error.
  if (pixels.size() < 3 * std::size_t(width * height))
    return {std::vector<std::uint8_t>(4 * std::size_t(width * height)), width, height};
  return pack_srgb8(pixels, std::size_t(width), std::size_t(height), a, m, identity);
}

}  // namespace sandrel_codecs
