/*
 * Builds complete profiles from numbers instead of files. The RGB path turns primaries and a white
 * into a matrix, adapts it to D50 and rounds it to the stored precision; the gray path needs just
 * a curve. The CMYK path samples the press model into one device-to-PCS table, then fills the
 * PCS-to-device tables row by row through a mapping function chosen per intent. Each path fills
 * the fields of an IccProfile first and passes it to IccProfile::finish last. synthetic_profile
 * maps the built-in ids onto these paths.
 */
#include "tovira/cms/synth.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tovira_cms {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// Rounds to the 1/65536 step of the ICC s15Fixed16 number, so the value in memory equals the one
// that can be stored: 0.9642 becomes 63190 / 65536 = 0.964203.
double quantise(double v) { return std::round(v * 65536.0) / 65536.0; }

// Fills the fields that RGB and gray profiles share. The result is not finished: the caller still
// has to add its curves, and for RGB the colorants, before IccProfile::finish.
IccProfile display_profile(std::string_view description, ColorSpace space) {
  IccProfile p;
  p.profile_class = ProfileClass::Display;
  p.class_signature = signature_of("mntr");
  p.color_space = space;
  p.pcs_is_lab = false;
  p.version_major = 4;
  p.version_minor = 0x30;
  p.intent = 0;
  p.desc_text = std::string(description);
  p.cprt_text = kDefaultCopyright;
  p.media_white = kD50Fixed;
  return p;
}

// Same idea for press profiles, but with a Lab PCS. The D50 media white is a starting value that
// synthesize_cmyk_profile replaces with the paper white; the table-less fallback keeps it.
IccProfile output_cmyk_profile(std::string description, std::string copyright) {
  IccProfile p;
  p.profile_class = ProfileClass::Output;
  p.class_signature = signature_of("prtr");
  p.color_space = ColorSpace::of(ColorSpace::Kind::Cmyk);
  p.pcs_is_lab = true;
  p.version_major = 4;
  p.version_minor = 0x30;
  p.intent = 0;
  p.desc_text = std::move(description);
  p.cprt_text = std::move(copyright);
  p.media_white = kD50Fixed;
  return p;
}

// Two samples are the smallest table that read_mft accepts for a lut16, which is why this is a
// sampled curve and not Curve::identity().
Curve identity_table() { return Curve::sampled({0.0f, 1.0f}); }

// One 3 x 3 pass over the boundary grid: lightness neighbours clamped, hue neighbours wrapping.
template <class Combine>
std::vector<double> pass3x3(const std::vector<double>& in, std::uint64_t rows, std::uint64_t cols,
                            Combine combine) {
  // Results go to a separate vector, so each cell is combined from untouched neighbours and not
  // from ones already processed.
  std::vector<double> out(in.size());
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t j = 0; j < cols; ++j) {
      double acc[9];
      int n = 0;
      for (int di = -1; di <= 1; ++di) {
        // At the first and last row the clamp counts the edge row twice, so combine gets nine
        // values everywhere.
        const auto r = static_cast<std::uint64_t>(
            std::clamp<std::int64_t>(static_cast<std::int64_t>(i) + di, 0,
                                     static_cast<std::int64_t>(rows) - 1));
        for (int dj = -1; dj <= 1; ++dj) {
          // Adding cols - 1 first keeps the unsigned sum from going below zero: with 72 columns, j
          // = 0 and dj = -1 give 71, and dj = 0 gives 72 % 72 = 0.
          const std::uint64_t c = (j + cols - 1 + static_cast<std::uint64_t>(dj + 1)) % cols;
          acc[n++] = in[r * cols + c];
        }
      }
      out[i * cols + j] = combine(acc);
    }
  }
  return out;
}

Clut atob_clut(const PressModel& model, const SyntheticCmykParams& params) {
  const std::uint64_t n = params.atob_grid;
  const std::uint64_t nodes = n * n * n * n;
  std::vector<float> values(nodes * 3);
  const float step = static_cast<float>(n - 1);
  for (std::uint64_t j = 0; j < nodes; ++j) {
    // The first ink varies slowest and the last fastest. With n = 9, node 738 = 729 + 9 has the
    // indices 1, 0, 1, 0.
    const std::uint64_t idx[4] = {j / (n * n * n), (j / (n * n)) % n, (j / n) % n, j % n};
    Vec3 enc;
    if (params.white_on_node && idx[0] == 0 && idx[1] == 0 && idx[2] == 0 && idx[3] == 0) {
      // Bare paper is written as exactly Lab (100, 0, 0) in the legacy 16-bit encoding, 65280 /
      // 65535 for L and 32768 / 65535 for a and b, instead of whatever the model returns for zero
      // ink.
      enc = {100.0 / 100.390625, 32768.0 / 65535.0, 32768.0 / 65535.0};
    } else {
      Cmyk ink{};
      for (int c = 0; c < 4; ++c) {
        ink[c] = static_cast<double>(static_cast<float>(idx[c]) / step);
      }
      const Vec3 lab = model.cmyk_to_lab(ink);
      enc = {lab[0] / 100.390625, (lab[1] + 128.0) * 256.0 / 65535.0,
             (lab[2] + 128.0) * 256.0 / 65535.0};
    }
    // The encoding ends just short of a = 128, which would give 65536 / 65535, so values are
    // clamped to what a table entry can hold.
    for (int c = 0; c < 3; ++c) values[j * 3 + static_cast<std::uint64_t>(c)] = static_cast<float>(std::clamp(enc[c], 0.0, 1.0));
  }
  return *Clut::create({n, n, n, n}, 3, std::move(values));
}

}  // namespace

// Takes each primary at Y = 1, solves for the three amounts that add up to the white, and scales
// the columns by them. Red at (0.64, 0.33) starts as XYZ (1.939, 1, 0.091). Each y must be
// non-zero because it is a divisor.
Mat3 rgb_matrix_from_primaries(const std::array<double, 6>& xy, const Xyz& white) {
  Vec3 col[3];
  for (int c = 0; c < 3; ++c) {
    const double x = xy[static_cast<std::size_t>(2 * c)];
    const double y = xy[static_cast<std::size_t>(2 * c + 1)];
    col[c] = {x / y, 1.0, (1.0 - x - y) / y};
  }
  const Mat3 p{{col[0][0], col[1][0], col[2][0], col[0][1], col[1][1], col[2][1], col[0][2],
                col[1][2], col[2][2]}};
  // If the primaries have no inverse, the identity takes its place and the scale factors are
  // simply the white's own X, Y and Z.
  const Vec3 s = p.inverse().value_or(Mat3::identity()).apply(white);
  Mat3 m = p;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m.m[static_cast<std::size_t>(r * 3 + c)] *= s[c];
  }
  return m;
}

IccProfile build_rgb_profile(std::string_view description, const RgbSpace& space,
                             const Curve& curve) {
  IccProfile p = display_profile(description, ColorSpace::of(ColorSpace::Kind::Rgb));
  Mat3 colorants;
  const Xyz& w = space.white;
  // A space that already has a D50 white gets no adaptation matrix. Its rows are rescaled so that
  // each sums to kD50, which absorbs small differences between the two whites.
  if (std::fabs(w[0] - kD50[0]) < 0.001 && std::fabs(w[2] - kD50[2]) < 0.001) {
    colorants = space.matrix;
    for (int r = 0; r < 3; ++r) {
      double sum = 0.0;
      for (int c = 0; c < 3; ++c) sum += space.matrix.at(r, c);
      for (int c = 0; c < 3; ++c) {
        colorants.m[static_cast<std::size_t>(r * 3 + c)] = space.matrix.at(r, c) * kD50[r] / sum;
      }
    }
  } else {
    const Mat3 a = bradford_matrix(w, kD50);
    Mat3 chad = a;
    for (double& v : chad.m) v = quantise(v);
    p.adaptation = chad;
    // The colorants use the unrounded adaptation and are rounded once below; multiplying by the
    // rounded matrix would add its error to theirs.
    colorants = Mat3::mul(a, space.matrix);
  }
  for (double& v : colorants.m) v = quantise(v);
  // Quantised colorants must still add up to the stored PCS white exactly, so the largest
  // element of each row (the later one on ties) takes the remainder.
  for (int r = 0; r < 3; ++r) {
    int largest = 0;
    double sum = 0.0;
    for (int c = 0; c < 3; ++c) {
      sum += colorants.at(r, c);
      if (std::fabs(colorants.at(r, c)) >= std::fabs(colorants.at(r, largest))) largest = c;
    }
    double& e = colorants.m[static_cast<std::size_t>(r * 3 + largest)];
    // If a row sums to one step less than the white, its largest element grows by 1/65536, where
    // the relative change is smallest. Rounding again keeps the element on the storable grid.
    e = quantise(e + (kD50Fixed[r] - sum));
  }
  p.colorants = colorants;
  p.rgb_trc = std::array<Curve, 3>{curve, curve, curve};
  return IccProfile::finish(std::move(p));
}

// No colorants are needed: for a gray profile with an XYZ PCS, device_to_pcs_stages multiplies the
// curve's result by the D50 white.
IccProfile build_gray_profile(std::string_view description, const Curve& curve) {
  IccProfile p = display_profile(description, ColorSpace::of(ColorSpace::Kind::Gray));
  p.gray_trc = curve;
  return IccProfile::finish(std::move(p));
}

Lut lut_from_clut(Clut clut, bool white_on_node) {
  Lut lut;
  lut.inputs = clut.inputs;
  lut.outputs = clut.outputs;
  lut.kind = LutKind::Lut16;
  std::vector<Curve> in;
  for (std::uint64_t c = 0; c < clut.inputs; ++c) {
    // Only a three-input table, that is one indexed by PCS Lab, gets the remapping curves; a
    // CMYK-indexed table gets identity curves whatever the flag says.
    if (white_on_node && clut.inputs == 3) {
      std::vector<float> t(4096);
      for (std::size_t i = 0; i < 4096; ++i) {
        const double x = static_cast<double>(i) / 4095.0;
        // Undoes the legacy Lab encoding so that it lines up with btoa_node_lab. L = 100, code
        // 65280, reaches 1.0 and higher codes stay there; a or b = 0, code 32768, reaches 0.5, the
        // middle node of an odd grid.
        t[i] = static_cast<float>(c == 0 ? std::min(x * 65535.0 / 65280.0, 1.0)
                                         : x * 65535.0 / 65536.0);
      }
      in.push_back(Curve::sampled(std::move(t)));
    } else {
      in.push_back(identity_table());
    }
  }
  // Has to be built before the CLUT is moved into its stage below, because it reads clut.outputs.
  std::vector<Curve> out(clut.outputs, identity_table());
  lut.stages.push_back(Stage::make_curves(std::move(in)));
  lut.stages.push_back(Stage::make_clut(std::move(clut)));
  lut.stages.push_back(Stage::make_curves(std::move(out)));
  return lut;
}

ChromaBoundaryTable build_chroma_boundary_table(const PressModel& model,
                                                const SyntheticCmykParams& params) {
  // Rows are lightness in steps of 2.5 and columns are hue in steps of 5 degrees. Every ink mix of
  // a 21 x 21 x 21 x 11 grid within the ink limit is run through the model, and each bin keeps the
  // highest chroma seen; bins that no mix reaches stay 0 until the passes below.
  ChromaBoundaryTable t;
  t.rows = 41;
  t.cols = 72;
  std::vector<double> raw(t.rows * t.cols, 0.0);
  double darkest = 100.0;
  for (int ci = 0; ci <= 20; ++ci) {
    for (int mi = 0; mi <= 20; ++mi) {
      for (int yi = 0; yi <= 20; ++yi) {
        for (int ki = 0; ki <= 10; ++ki) {
          const Cmyk ink{ci / 20.0, mi / 20.0, yi / 20.0, ki / 10.0};
          // The small tolerance keeps mixes that sit exactly on the limit from being dropped by
          // rounding in the sum.
          if (ink[0] + ink[1] + ink[2] + ink[3] > params.total_ink_limit + 1e-9) continue;
          const Vec3 lab = model.cmyk_to_lab(ink);
          if (std::isnan(lab[0])) continue;
          const double c = std::hypot(lab[1], lab[2]);
          double h = std::fmod(std::atan2(lab[2], lab[1]), kTwoPi);
          // atan2 returns negative angles for the lower half of the hue circle; this moves them
          // into 0 to 2 pi, so the bin index cannot be negative.
          if (h < 0.0) h += kTwoPi;
          const auto li = static_cast<std::uint64_t>(
              std::clamp(std::round(lab[0] / 100.0 * 40.0), 0.0, 40.0));
          // The modulo joins the ends of the circle: 358 degrees rounds to bin 72, which is bin 0.
          const auto hi = static_cast<std::uint64_t>(std::round(h / kTwoPi * 72.0)) % 72;
          double& cell = raw[li * t.cols + hi];
          if (c > cell) cell = c;
          darkest = std::min(darkest, lab[0]);
        }
      }
    }
  }
  // The maximum comes before the mean so that isolated empty bins are filled from their
  // neighbours; averaging first would let their zeros pull the boundary inwards.
  const auto dilated = pass3x3(raw, t.rows, t.cols, [](const double* v) {
    double m = 0.0;
    for (int k = 0; k < 9; ++k) m = std::max(m, v[k]);
    return m;
  });
  t.values = pass3x3(dilated, t.rows, t.cols, [](const double* v) {
    double s = 0.0;
    for (int k = 0; k < 9; ++k) s += v[k];
    return s / 9.0;
  });
  t.darkest_lightness = darkest;
  return t;
}

Vec3 btoa_node_lab(const SyntheticCmykParams& params, std::uint64_t li, std::uint64_t ai,
                   std::uint64_t bi) {
  const double d = static_cast<double>(params.btoa_grid - 1);
  const double l = static_cast<double>(li);
  const double a = static_cast<double>(ai);
  const double b = static_cast<double>(bi);
  if (params.white_on_node) {
    // Nodes are spaced evenly in real Lab units, matching the input curves of lut_from_clut. With
    // a grid of 33, L index 32 and a, b index 16 are exactly (100, 0, 0).
    return {100.0 * l / d, 256.0 * a / d - 128.0, 256.0 * b / d - 128.0};
  }
  // Without the remapping curves a node sits at its plain legacy code, so white falls between
  // nodes: with a grid of 33 the top L node is 100.39 and the middle a node is -0.002.
  return {l / d * 100.0 * 65535.0 / 65280.0, a / d * 65535.0 / 256.0 - 128.0,
          b / d * 65535.0 / 256.0 - 128.0};
}

std::vector<Cmyk> btoa_row(const SyntheticCmykParams& params, std::uint64_t row,
                           const NodeMapping& map) {
  const std::uint64_t m = params.btoa_grid;
  std::vector<Cmyk> nodes;
  nodes.reserve(m);
  // Starts empty for each row, so a row depends on no other row and its result does not change
  // with the order in which rows are computed.
  std::optional<Cmyk> guess;
  for (std::uint64_t bi = 0; bi < m; ++bi) {
    const Vec3 lab = btoa_node_lab(params, row / m, row % m, bi);
    Cmyk result{};
    // The white node keeps zero ink without asking the mapping, so paper stays free of dots. The
    // exact comparisons hold because btoa_node_lab yields these values without rounding error at
    // that node.
    if (!(params.white_on_node && lab[0] == 100.0 && lab[1] == 0.0 && lab[2] == 0.0)) {
      result = map(lab, guess);
    }
    nodes.push_back(result);
    guess = result;
  }
  return nodes;
}

// Validates first, since the grids and the model below are built straight from the parameters. A
// failed table build is kept in its CmsResult and reported after all tables have been attempted,
// perceptual first.
CmsResult<IccProfile> synthesize_cmyk_profile(const SyntheticCmykParams& params) {
  if (auto ok = SyntheticCmykParams::validate(params); !ok) return std::unexpected(ok.error());
  const PressModel model = PressModel::create(params.dot_gain);
  const Lut a2b = lut_from_clut(atob_clut(model, params), false);

  // Wraps a mapping as a row function for build_btoa_clut, so the intents differ in nothing but
  // the colour mapping they pass in.
  auto table_of = [&](const NodeMapping& map) {
    return build_btoa_clut(params.btoa_grid,
                           [&](std::size_t row) { return btoa_row(params, row, map); });
  };
  CmsResult<Clut> perceptual, colorimetric, saturation;
  if (params.oklab_gamut_mapping) {
    const OklabGamutContext ctx = OklabGamutContext::create(
        model, params, params.oklab_gamut_mapping->knee, params.oklab_gamut_mapping->saturation);
    colorimetric = table_of([&](const Vec3& lab, const std::optional<Cmyk>& g) {
      return map_colorimetric_oklab(ctx, lab, g);
    });
    perceptual = table_of([&](const Vec3& lab, const std::optional<Cmyk>& g) {
      return soft_clip_chroma(ctx, lab, g);
    });
    saturation = table_of([&](const Vec3& lab, const std::optional<Cmyk>& g) {
      return map_saturation_oklab(ctx, lab, g);
    });
  } else {
    const ChromaBoundaryTable boundary = build_chroma_boundary_table(model, params);
    colorimetric = table_of([&](const Vec3& lab, const std::optional<Cmyk>& g) {
      // The null boundary is what sets the colorimetric table apart from the perceptual one here;
      // model, limits and starting guess are the same.
      return map_lab_table(nullptr, model, params, lab, g);
    });
    perceptual = table_of([&](const Vec3& lab, const std::optional<Cmyk>& g) {
      return map_lab_table(&boundary, model, params, lab, g);
    });
    // Without Oklab mapping, saturation is a copy of the perceptual result, including its error if
    // it failed, so it must follow that build.
    saturation = perceptual;
  }
  if (!perceptual) return std::unexpected(perceptual.error());
  if (!colorimetric) return std::unexpected(colorimetric.error());
  if (!saturation) return std::unexpected(saturation.error());

  IccProfile p = output_cmyk_profile(params.description, params.copyright);
  for (int c = 0; c < 3; ++c) p.media_white[c] = quantise(model.paper_white[c]);
  // What a given ink mix looks like does not depend on the intent, so one table fills all three
  // slots; the intents differ in the other direction.
  p.a_to_b = {a2b, a2b, a2b};
  // The order must match intent_tag_index: perceptual 0, colorimetric 1, saturation 2.
  p.b_to_a = {lut_from_clut(std::move(*perceptual), params.white_on_node),
              lut_from_clut(std::move(*colorimetric), params.white_on_node),
              lut_from_clut(std::move(*saturation), params.white_on_node)};
  return IccProfile::finish(std::move(p));
}

CmsResult<IccProfile> build_default_cmyk_profile() {
  return synthesize_cmyk_profile(SyntheticCmykParams::default_params());
}

IccProfile load_builtin_cmyk_profile(std::span<const std::uint8_t> bytes, std::uint8_t entry) {
  // Each step runs only if the one before it failed, and the errors are dropped. The entry number
  // matters just in the last step, where 12 selects the FOGRA39 description; device_to_pcs_stages
  // reports such a table-less CMYK profile as unsupported.
  if (auto parsed = parse_icc_profile(bytes)) return std::move(*parsed);
  if (auto built = build_default_cmyk_profile()) return std::move(*built);
  return IccProfile::finish(output_cmyk_profile(
      entry == 12 ? kFogra39Description : SyntheticCmykParams::default_params().description,
      kDefaultCopyright));
}

Curve srgb_curve() {
  // ICC parametric type 3 uses the first five values g, a, b, c, d: (a x + b)^g from d upwards and
  // c x below it. The two parts meet at 0.04045, where both give about 0.0031; the last two zeros
  // are unused.
  return Curve::parametric(3, {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045, 0.0, 0.0});
}

Curve rec2020_curve() {
  // The same form as srgb_curve, in the decoding direction: below 0.081 the signal is divided by
  // 4.5, so the join lies at a linear 0.018.
  return Curve::parametric(3, {1.0 / 0.45, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081, 0.0, 0.0});
}

IccProfile synthetic_profile(SyntheticProfileId id) {
  static constexpr std::array<double, 6> kSrgb{0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  static constexpr std::array<double, 6> kP3{0.680, 0.320, 0.265, 0.690, 0.150, 0.060};
  static constexpr std::array<double, 6> kAdobe{0.64, 0.33, 0.21, 0.71, 0.15, 0.06};
  static constexpr std::array<double, 6> kRomm{0.7347, 0.2653, 0.1596, 0.8404, 0.0366, 0.0001};
  static constexpr std::array<double, 6> kAp1{0.713, 0.293, 0.165, 0.830, 0.128, 0.044};
  static constexpr std::array<double, 6> kBt2020{0.708, 0.292, 0.170, 0.797, 0.131, 0.046};
  static constexpr Xyz kAcesWhite{0.9526460745698463, 1.0, 1.0088251843515859};
  auto rgb = [](std::string_view desc, const std::array<double, 6>& xy, const Xyz& white,
                const Curve& curve) {
    return build_rgb_profile(desc, {rgb_matrix_from_primaries(xy, white), white}, curve);
  };
  switch (id) {
    case SyntheticProfileId::Srgb:
      return rgb("sRGB IEC61966-2.1", kSrgb, kD65, srgb_curve());
    case SyntheticProfileId::DisplayP3:
      return rgb("Display P3", kP3, kD65, srgb_curve());
    case SyntheticProfileId::AdobeRgbCompatible:
      // 563 / 256 = 2.19921875 is a gamma that a one-entry curve tag stores without rounding.
      return rgb("Adobe RGB (1998)-compatible (Tovira)", kAdobe, kD65, Curve::gamma(563.0 / 256.0));
    case SyntheticProfileId::ProPhotoCompatible:
      // With a kD50 white this entry takes the branch of build_rgb_profile that needs no
      // adaptation.
      return rgb("ProPhoto RGB-compatible (ROMM primaries, Tovira)", kRomm, kD50,
                 Curve::gamma(1.8));
    case SyntheticProfileId::LinearSrgb:
      return rgb("Linear sRGB (Tovira)", kSrgb, kD65, Curve::gamma(1.0));
    case SyntheticProfileId::AcesCg:
      return rgb("ACEScg (AP1, linear, Tovira)", kAp1, kAcesWhite, Curve::gamma(1.0));
    case SyntheticProfileId::Rec2020:
      return rgb("Rec. ITU-R BT.2020 (Tovira)", kBt2020, kD65, rec2020_curve());
    case SyntheticProfileId::GrayGamma22:
      return build_gray_profile("Gray Gamma 2.2 (Tovira)", Curve::gamma(2.2));
    case SyntheticProfileId::SGray:
      return build_gray_profile("sGray (sRGB tone curve, Tovira)", srgb_curve());
    case SyntheticProfileId::DotGain20:
      return build_gray_profile("Dot Gain 20%-compatible (gamma 1.732, Tovira)", Curve::gamma(1.732));
    case SyntheticProfileId::LabD50Identity: {
      IccProfile p;
      p.profile_class = ProfileClass::ColorSpace;
      p.class_signature = signature_of("spac");
      p.color_space = ColorSpace::of(ColorSpace::Kind::Lab);
      p.pcs_is_lab = true;
      p.version_major = 4;
      p.version_minor = 0x30;
      p.intent = 0;
      p.media_white = kD50Fixed;
      p.desc_text = "Lab D50 identity (Tovira)";
      p.cprt_text = kDefaultCopyright;
      Lut identity;
      identity.inputs = 3;
      identity.outputs = 3;
      // The kind decides the Lab encoding: LutAB makes the stage builders use the unit-range
      // conversion and not the older lut16 one, and identity curves then leave the values alone.
      identity.kind = LutKind::LutAB;
      identity.stages.push_back(
          Stage::make_curves({Curve::identity(), Curve::identity(), Curve::identity()}));
      // Filling slot 0 is enough, because the stage builders fall back to it for the other
      // intents.
      p.a_to_b[0] = identity;
      p.b_to_a[0] = identity;
      return IccProfile::finish(std::move(p));
    }
    case SyntheticProfileId::CoatedCmyk:
    case SyntheticProfileId::CoatedFogra39:
      return load_builtin_cmyk_profile(builtin_cmyk_bytes(id), static_cast<std::uint8_t>(id));
  }
  // Every enumerator returns above, so this is reached only by a number cast to the enum from
  // outside its list.
  throw std::out_of_range("synthetic profile id above 12");
}

}  // namespace tovira_cms
