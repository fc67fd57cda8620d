/*
 * Models a four-ink press and searches backwards from a wanted colour to the inks that print it.
 * PressModel gives the forward direction, from CMYK to paper-relative Lab; lm_search inverts it
 * numerically, with a CIE Lab residual in solve_cmy and a weighted OkLab one in solve_cmy_oklab.
 * separate_cmyk chooses black and solves twice, and the gamut mapping functions build on it,
 * adjusting colours the inks cannot reach before or after a first separation. The OkLab functions
 * share an OklabGamutContext, which has to be created first from the model and the parameters.
 * build_btoa_clut stores the rows of a caller's routine as a table.
 */
#include "tovira/cms/press.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/parallel.h"

namespace tovira_cms {
namespace {

constexpr double kLabEpsilon = 0.008856451679035631;  // 216 / 24389
constexpr double kLabKappa = 903.2962962962963;        // 24389 / 27
// Largest distance in CIE Lab between a wanted colour and its separation at which the colour still
// counts as printable.
constexpr double kInGamut = 1.5;
constexpr double kReferenceBlackComplement = 0.9965269;  // 1 - 0.0034731
constexpr std::array<Vec3, 5> kStarts{{{0.3, 0.3, 0.3},
                                       {0.05, 0.05, 0.05},
                                       {0.8, 0.8, 0.8},
                                       {0.9, 0.2, 0.2},
                                       {0.2, 0.9, 0.9}}};

// XYZ (D50 relative) of the eight black-free overprints of the coated press.
constexpr std::array<Vec3, 8> kBlackFree{{
    {0.8448159327719462, 0.8761832947230308, 0.7456608434685145},
    {0.1502038132682221, 0.2292984285948583, 0.52847851490426},
    {0.33032975434418177, 0.1679445651728238, 0.1501469225310832},
    {0.05668110849849438, 0.041002091106646446, 0.15668019716588216},
    {0.6916513004408217, 0.741641339333306, 0.07035091775179023},
    {0.08155645580677355, 0.18418651851244416, 0.06741661916480637},
    {0.30197774254867576, 0.16019452929599412, 0.022970684408179922},
    {0.03664265895998196, 0.03800317253679938, 0.0313488170256058},
}};
constexpr Vec3 kBlackFloor{0.005068895596631678, 0.005257099768338185, 0.004473965060811087};
constexpr Vec3 kSolidBlackSpan{0.01517262312082291, 0.01573597087826479, 0.012843218915571707};
// The bare paper in kBlackFree less kBlackFloor (Y: 0.87618 - 0.00526 = 0.87093), so a change to
// either must be carried over here.
constexpr Vec3 kPaperSpan{0.8397470371753145, 0.8709261949546926, 0.7411868784077034};

constexpr Mat3 kOklabM2{{0.2104542553, 0.793617785, -0.0040720468, 1.9779984951, -2.428592205,
                         0.4505937099, 0.0259040371, 0.7827717662, -0.808675766}};
// Rounded inverse of kOklabM1; lab_to_oklab uses one and oklab_to_lab the other, so they must
// change together.
constexpr Mat3 kOklabM1Inverse{{1.2270138511, -0.5577999807, 0.281256149, -0.0405801784,
                                1.1122568696, -0.0716766787, -0.0763812845, -0.4214819784,
                                1.5861632204}};
constexpr Mat3 kOklabM1{{0.8189330101, 0.3618667424, -0.1288597137, 0.0329845436, 0.9293118715,
                         0.0361456387, 0.0482003018, 0.2643662691, 0.633851707}};

double lab_f(double t) { return t > kLabEpsilon ? std::cbrt(t) : (kLabKappa * t + 16.0) / 116.0; }
double lab_f_inverse(double t) {
  const double t3 = t * t * t;
  return t3 > kLabEpsilon ? t3 : (116.0 * t - 16.0) / kLabKappa;
}

// CIE Lab of white-relative XYZ.
Vec3 relative_to_lab(const Vec3& r) {
  const double fx = lab_f(r[0]);
  const double fy = lab_f(r[1]);
  const double fz = lab_f(r[2]);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

// White-relative XYZ of CIE Lab.
Vec3 lab_to_relative(const Vec3& lab) {
  const double fy = (lab[0] + 16.0) / 116.0;
  return {lab_f_inverse(fy + lab[1] / 500.0), lab_f_inverse(fy), lab_f_inverse(fy - lab[2] / 200.0)};
}

Vec3 lab_to_d50_xyz(const Vec3& lab) {
  const Vec3 r = lab_to_relative(lab);
  return {kD50[0] * r[0], r[1], kD50[2] * r[2]};
}

Vec3 d50_xyz_to_lab(const Vec3& xyz) {
  return relative_to_lab({xyz[0] / kD50[0], xyz[1], xyz[2] / kD50[2]});
}

double norm2(const Vec3& r) { return r[0] * r[0] + r[1] * r[1] + r[2] * r[2]; }

// Determinant and solution of a 3x3 system by Cramer's rule.
struct Solved {
  bool ok = false;
  Vec3 x{};
};
Solved cramer(const std::array<double, 9>& a, const Vec3& g) {
  auto det = [](const std::array<double, 9>& e) {
    return e[0] * (e[4] * e[8] - e[5] * e[7]) - e[1] * (e[3] * e[8] - e[5] * e[6]) +
           e[2] * (e[3] * e[7] - e[4] * e[6]);
  };
  const double d = det(a);
  if (!std::isfinite(d) || std::fabs(d) < 1e-12) return {};
  Solved s{true, {}};
  for (int c = 0; c < 3; ++c) {
    std::array<double, 9> m = a;
    for (int r = 0; r < 3; ++r) m[static_cast<std::size_t>(r * 3 + c)] = g[r];
    s.x[c] = det(m) / d;
  }
  return s;
}

struct SearchResult {
  Vec3 cmy{};
  double objective = std::numeric_limits<double>::infinity();
};

// The multi-start damped Gauss-Newton (Levenberg-Marquardt) search shared by the CIELab and
// the weighted OkLab objectives; every point is projected through the ink limit.
template <class Residual>
SearchResult lm_search(const Residual& residual, std::span<const Vec3> starts, double budget) {
  SearchResult best;
  bool have_best = false;
  for (const Vec3& start : starts) {
    Vec3 x = limit_ink(start, budget);
    Vec3 r = residual(x);
    double e = norm2(r);
    double lambda = 0.001;
    for (int iter = 0; iter < 60; ++iter) {
      std::array<double, 9> jac{};  // row i: residual i, column j: ink j
      for (int j = 0; j < 3; ++j) {
        Vec3 xp = x;
        xp[j] += 1e-5;
        const Vec3 rp = residual(xp);
        for (int i = 0; i < 3; ++i) jac[static_cast<std::size_t>(i * 3 + j)] = (rp[i] - r[i]) / 1e-5;
      }
      std::array<double, 9> a{};
      Vec3 g{};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
          double s = 0.0;
          for (int k = 0; k < 3; ++k) {
            s += jac[static_cast<std::size_t>(k * 3 + i)] * jac[static_cast<std::size_t>(k * 3 + j)];
          }
          a[static_cast<std::size_t>(i * 3 + j)] = s;
        }
        double s = 0.0;
        for (int k = 0; k < 3; ++k) s += jac[static_cast<std::size_t>(k * 3 + i)] * r[k];
        g[i] = s;
      }
      bool success = false;
      Vec3 x_new{};
      Vec3 r_new{};
      double e_new = 0.0;
      for (int trial = 0; trial < 8; ++trial) {
        std::array<double, 9> damped = a;
        for (int i = 0; i < 3; ++i) {
          const std::size_t d = static_cast<std::size_t>(i * 4);
          // The added 1.0 damps an ink whose column is zero, where scaling a[d] alone would leave
          // the matrix singular.
          damped[d] = a[d] + lambda * (a[d] + 1.0);
        }
        const Solved step = cramer(damped, g);
        if (step.ok) {
          // The step solves damped * step = g, so it is subtracted to go downhill. Limiting the
          // inks before the residual is taken means a step is judged on a mix that respects the
          // budget.
          x_new = limit_ink({x[0] - step.x[0], x[1] - step.x[1], x[2] - step.x[2]}, budget);
          r_new = residual(x_new);
          e_new = norm2(r_new);
          // A NaN objective fails this test as well, so it counts as a rejected step.
          if (e_new < e) {
            success = true;
            break;
          }
        }
        lambda *= 10.0;
      }
      if (!success) break;
      const double change = std::max({std::fabs(x_new[0] - x[0]), std::fabs(x_new[1] - x[1]),
                                      std::fabs(x_new[2] - x[2])});
      x = x_new;
      r = r_new;
      e = e_new;
      if (change <= 1e-9 || e_new < 1e-10) break;
      lambda = std::max(0.3 * lambda, 1e-9);
    }
    // The first result is taken whatever its value, and a later one can replace a NaN, against
    // which the plain comparison would stay false.
    if (!have_best || e < best.objective || std::isnan(best.objective)) {
      have_best = true;
      best = {x, e};
      // A squared error under 1e-6 is a residual length under 0.001, so the remaining starts are
      // skipped. The order of starts therefore matters, and callers put their best guess first.
      if (e < 1e-6) break;
    }
  }
  return best;
}

std::string point_number(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

double chroma(const Vec3& c) { return std::hypot(c[1], c[2]); }

std::vector<Vec3> start_list(const std::optional<Cmyk>& guess) {
  std::vector<Vec3> starts;
  if (guess) starts.push_back({(*guess)[0], (*guess)[1], (*guess)[2]});
  starts.insert(starts.end(), kStarts.begin(), kStarts.end());
  return starts;
}

// Squared error in the target's own axes: lightness, chroma along t.u and hue along t.p. A weight
// above 1 makes lost chroma cheaper than a shift in lightness or hue. The terms must match the
// residual in solve_cmy_oklab, or candidates would be ranked by another measure than the one they
// were solved for.
double oklab_objective(const OklabGamutContext& ctx, const OklabTarget& t, double weight,
                       const Cmyk& cmyk) {
  const double w = 100.0 * weight;
  const Vec3 ok = lab_to_oklab(ctx, ctx.model->cmyk_to_lab(cmyk));
  const double dl = ok[0] - t.oklab[0];
  const double da = ok[1] - t.oklab[1];
  const double db = ok[2] - t.oklab[2];
  const Vec3 r{w * dl, 100.0 * (da * t.u[0] + db * t.u[1]), w * (da * t.p[0] + db * t.p[1])};
  return norm2(r);
}

}  // namespace

SyntheticCmykParams SyntheticCmykParams::default_params() {
  SyntheticCmykParams p;
  p.description = "Tovira Coated CMYK (synthetic, 300% TAC, medium GCR)";
  p.copyright = kDefaultCopyright;
  return p;
}

CmsResult<void> SyntheticCmykParams::validate(const SyntheticCmykParams& p) {
  const std::uint64_t n = p.atob_grid;
  const std::uint64_t m = p.btoa_grid;
  std::uint64_t n4 = 0;
  std::uint64_t m3 = 0;
  // The limit is a third of 16,777,216, so 48 nodes pass (5,308,416) and 49 do not (5,764,801). n
  // * n may wrap for a huge n, but the test against 65536 still rejects it.
  const bool n_ok = n >= 2 && !__builtin_mul_overflow(n * n, n * n, &n4) && n < (1u << 16) &&
                    n4 <= 5'592'405;
  // m is bounded before m * m is formed, so that product cannot wrap. The largest grid that fits
  // is 161 (4,173,281 of 4,194,304 nodes).
  const bool m_ok = m >= 2 && m < (1u << 20) && !__builtin_mul_overflow(m * m, m, &m3) &&
                    m3 <= 16'777'216 / 4;
  if (!n_ok || !m_ok) {
    return std::unexpected(CmsError::invalid(fmt::format(
        "CMYK profile grids {}⁴/{}³ need at least 2 nodes and must fit a CLUT", n, m)));
  }
  // Only an odd grid has a node at the middle of an axis: 33 nodes put index 16 at 0.5, while with
  // 32 the middle falls between 15 and 16.
  if (p.white_on_node && m % 2 == 0) {
    return std::unexpected(
        CmsError::invalid(fmt::format("white on a node needs an odd BToA grid, not {}", m)));
  }
  bool curve_ok = true;
  for (std::size_t i = 0; i < p.black_curve.size(); ++i) {
    const auto [x, y] = p.black_curve[i];
    if (!(x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0)) curve_ok = false;
    // Strictly increasing x keeps the division by x1 - x0 in black_generation away from 0; the
    // negated form rejects NaN.
    if (i > 0 && !(x > p.black_curve[i - 1].first)) curve_ok = false;
  }
  if (!curve_ok) {
    std::string points;
    for (std::size_t i = 0; i < p.black_curve.size(); ++i) {
      if (i > 0) points += ", ";
      points += fmt::format("({}, {})", point_number(p.black_curve[i].first),
                            point_number(p.black_curve[i].second));
    }
    return std::unexpected(CmsError::invalid(fmt::format(
        "black generation curve [{}] needs points in [0, 1] with increasing gray components",
        points)));
  }
  if (p.oklab_gamut_mapping) {
    const double knee = p.oklab_gamut_mapping->knee;
    const double sat = p.oklab_gamut_mapping->saturation;
    if (!(knee >= 0.0 && knee < 1.0) || !(sat > 0.0 && std::isfinite(sat))) {
      return std::unexpected(CmsError::invalid(fmt::format(
          "Oklab gamut mapping needs a knee in [0, 1) and a positive saturation, not {} and {}",
          knee, sat)));
    }
  }
  return {};
}

PressModel PressModel::create(const std::array<double, 4>& dot_gain) {
  PressModel model;
  model.dot_gain = dot_gain;
  model.paper_white = kBlackFree[0];
  for (std::size_t n = 0; n < 16; ++n) {
    Vec3 xyz = kBlackFree[n & 7];
    if (n >= 8) {
      // With black added an overprint keeps its relative distance from the floor.
      for (int c = 0; c < 3; ++c) {
        // For n = 8 the distance is the whole paper span, so the result is kBlackFloor +
        // kSolidBlackSpan.
        xyz[c] = kBlackFloor[c] + (xyz[c] - kBlackFloor[c]) * kSolidBlackSpan[c] / kPaperSpan[c];
      }
    }
    // Roots are stored because cmyk_to_xyz averages roots and squares the sum, the Yule-Nielsen
    // correction with n = 2.
    for (int c = 0; c < 3; ++c) model.primaries[n][c] = std::sqrt(std::max(xyz[c], 0.0));
  }
  return model;
}

Vec3 PressModel::cmyk_to_xyz(const Cmyk& cmyk) const {
  std::array<double, 4> v{};
  for (int i = 0; i < 4; ++i) {
    const double x = std::clamp(cmyk[i], 0.0, 1.0);
    // The gain peaks at half coverage: x = 0.5 with a dot gain of 0.15 prints as 0.5 + 4 * 0.15 *
    // 0.25 = 0.65. Coverages of 0 and 1 stay as they are.
    v[i] = std::clamp(x + 4.0 * dot_gain[i] * x * (1.0 - x), 0.0, 1.0);
  }
  Vec3 s{0.0, 0.0, 0.0};
  for (std::size_t n = 0; n < 16; ++n) {
    double w = 1.0;
    for (int i = 0; i < 4; ++i) w *= (n & (1u << i)) ? v[i] : 1.0 - v[i];
    if (w == 0.0) continue;
    for (int c = 0; c < 3; ++c) s[c] += w * primaries[n][c];
  }
  return {s[0] * s[0], s[1] * s[1], s[2] * s[2]};
}

// Dividing by paper_white makes bare paper L = 100 with a = b = 0, so targets compared with this
// are relative to the paper, not to D50.
Vec3 PressModel::cmyk_to_lab(const Cmyk& cmyk) const {
  const Vec3 xyz = cmyk_to_xyz(cmyk);
  return relative_to_lab(
      {xyz[0] / paper_white[0], xyz[1] / paper_white[1], xyz[2] / paper_white[2]});
}

PressModel::Solution PressModel::solve_cmy(const Vec3& target, double k, double budget,
                                           std::span<const Vec3> starts) const {
  const auto residual = [&](const Vec3& x) {
    const Vec3 lab = cmyk_to_lab({x[0], x[1], x[2], k});
    return Vec3{lab[0] - target[0], lab[1] - target[1], lab[2] - target[2]};
  };
  const SearchResult r = lm_search(residual, starts, budget);
  return {r.cmy, std::sqrt(r.objective)};
}

// Takes the excess in equal parts from the inks still above 0, repeating because an ink that would
// go negative stops at 0 and leaves a rest. {1, 1, 0.1} with a budget of 1.5 loses 0.2 per ink,
// becomes {0.8, 0.8, 0}, then loses 0.05 from two inks and ends at {0.75, 0.75, 0}.
Vec3 limit_ink(const Vec3& cmy, double budget) {
  Vec3 v{std::clamp(cmy[0], 0.0, 1.0), std::clamp(cmy[1], 0.0, 1.0), std::clamp(cmy[2], 0.0, 1.0)};
  for (int round = 0; round < 4; ++round) {
    const double sum = v[0] + v[1] + v[2];
    if (!(sum > budget + 1e-12)) break;
    int active = 0;
    for (double x : v) active += x > 0.0 ? 1 : 0;
    const double share = (sum - budget) / std::max(active, 1);
    for (double& x : v) {
      if (x > 0.0) x -= share;
    }
    if (round < 3) {
      for (double& x : v) x = std::clamp(x, 0.0, 1.0);
    }
  }
  return v;
}

// Scales lightness so that 0 lands on the table's darkest level and 100 stays, then compresses
// chroma at constant hue. The table needs at least one row and one column, because of rows - 1 and
// the remainder by cols.
Vec3 map_into_gamut(const ChromaBoundaryTable& table, const Vec3& lab) {
  const double lmin = table.darkest_lightness;
  const double l = lmin + (100.0 - lmin) * std::clamp(lab[0], 0.0, 100.0) / 100.0;
  const double c = std::hypot(lab[1], lab[2]);
  if (c < 1e-9) return {l, 0.0, 0.0};
  constexpr double kTwoPi = 6.283185307179586;
  double h = std::fmod(std::atan2(lab[2], lab[1]), kTwoPi);
  if (h < 0.0) h += kTwoPi;
  const double u = std::clamp(l / 100.0, 0.0, 1.0) * static_cast<double>(table.rows - 1);
  const double v = h / kTwoPi * static_cast<double>(table.cols);
  const auto i = static_cast<std::uint64_t>(std::floor(u));
  const auto j = static_cast<std::uint64_t>(std::floor(v));
  const std::uint64_t i1 = std::min(i + 1, table.rows - 1);
  const std::uint64_t j0 = j % table.cols;
  const std::uint64_t j1 = (j + 1) % table.cols;
  const double fu = u - static_cast<double>(i);
  const double fv = v - static_cast<double>(j);
  auto at = [&](std::uint64_t r, std::uint64_t col) { return table.values[r * table.cols + col]; };
  const double top = at(i, j0) + (at(i, j1) - at(i, j0)) * fv;
  const double bottom = at(i1, j0) + (at(i1, j1) - at(i1, j0)) * fv;
  const double cmax = std::max(top + (bottom - top) * fu, 0.001);
  const double knee = 0.8 * cmax;
  double c2 = c;
  // Starts at the knee with slope 1 and approaches cmax without passing it: cmax 50 and c 60 give
  // 40 + 10 * tanh(2), about 49.6.
  if (c > knee) c2 = knee + (cmax - knee) * std::tanh((c - knee) / (cmax - knee));
  return {l, c2 * std::cos(h), c2 * std::sin(h)};
}

OklabGamutContext OklabGamutContext::create(const PressModel& model,
                                            const SyntheticCmykParams& params, double knee,
                                            double saturation) {
  OklabGamutContext ctx;
  // Pointers, not copies: the model and the parameters must outlive the context.
  ctx.model = &model;
  ctx.params = &params;
  ctx.knee = knee;
  ctx.saturation = saturation;
  // Asking for L = 0 gives the separation of the darkest target, and the lightness it really
  // prints at is turned back into a paper-relative luminance yb.
  const CmykSeparation black = separate_cmyk(model, params, {0.0, 0.0, 0.0}, std::nullopt);
  const double lb = model.cmyk_to_lab(black.cmyk())[0];
  const double f = (lb + 16.0) / 116.0;
  const double f3 = f * f * f;
  const double yb = f3 > kLabEpsilon ? f3 : lb / kLabKappa;
  ctx.black_scale = (1.0 - yb) / kReferenceBlackComplement;
  ctx.d50_to_d65 = bradford_matrix(kD50, kD65);
  ctx.d65_to_d50 = bradford_matrix(kD65, kD50);
  return ctx;
}

Vec3 lab_to_oklab(const OklabGamutContext& ctx, const Vec3& lab) {
  const Vec3 lms = kOklabM1.apply(ctx.d50_to_d65.apply(lab_to_d50_xyz(lab)));
  return kOklabM2.apply({std::cbrt(lms[0]), std::cbrt(lms[1]), std::cbrt(lms[2])});
}

Vec3 oklab_to_lab(const OklabGamutContext& ctx, const Vec3& ok) {
  // These coefficients undo kOklabM2, so they must change with it.
  const double l = ok[0] + 0.3963377774 * ok[1] + 0.2158037573 * ok[2];
  const double m = ok[0] - 0.1055613458 * ok[1] - 0.0638541728 * ok[2];
  const double s = ok[0] - 0.0894841775 * ok[1] - 1.291485548 * ok[2];
  const Vec3 xyz = kOklabM1Inverse.apply({l * l * l, m * m * m, s * s * s});
  return d50_xyz_to_lab(ctx.d65_to_d50.apply(xyz));
}

Vec3 lift_near_neutrals(const OklabGamutContext& ctx, const Vec3& lab) {
  const double c_ok = chroma(lab_to_oklab(ctx, lab));
  // A neutral gets w = black_scale and a colour of OkLab chroma 0.1 or more gets 1, with a linear
  // blend between. White stays at 1 while a component of 0 rises to 1 - w: with black_scale 0.98
  // that is 0.02 for a neutral and 0.01 at chroma 0.05.
  const double w = 1.0 - (1.0 - ctx.black_scale) * std::clamp(1.0 - c_ok / 0.1, 0.0, 1.0);
  const Vec3 r = lab_to_relative(lab);
  return relative_to_lab({w * r[0] + (1.0 - w), w * r[1] + (1.0 - w), w * r[2] + (1.0 - w)});
}

CmsResult<Clut> build_btoa_clut(std::uint64_t grid, const BtoaRowRoutine& row) {
  const std::uint64_t n = std::max<std::uint64_t>(grid, 2);
  const std::uint64_t dims[3] = {n, n, n};
  auto size = Clut::check_grid(dims, 4);
  if (!size) return std::unexpected(size.error());
  std::vector<float> values(*size);
  // Row r writes just its own n * 4 floats, so no lock is needed here, but the routine itself must
  // allow calls from several threads. A row that is too short leaves zeros.
  base::parallel::for_each(n * n, [&](std::size_t r) {
    const std::vector<Cmyk> nodes = row(r);
    for (std::uint64_t b = 0; b < n && b < nodes.size(); ++b) {
      for (int c = 0; c < 4; ++c) {
        values[(r * n + b) * 4 + static_cast<std::uint64_t>(c)] = static_cast<float>(nodes[b][c]);
      }
    }
  });
  return Clut::create({n, n, n}, 4, std::move(values));
}

double black_generation(const SyntheticCmykParams& p, double g) {
  if (!p.black_curve.empty()) {
    const auto& pts = p.black_curve;
    double k;
    if (g <= pts.front().first) {
      k = pts.front().second;
    } else if (g >= pts.back().first) {
      k = pts.back().second;
    } else {
      std::size_t i = 1;
      while (i < pts.size() && pts[i].first < g) ++i;
      const auto [x0, y0] = pts[i - 1];
      const auto [x1, y1] = pts[i];
      k = y0 + (y1 - y0) * (g - x0) / (x1 - x0);
    }
    return std::clamp(k, 0.0, 1.0);
  }
  // Leaving early keeps the base of pow from going negative. With a start of 0.2, a maximum of 0.9
  // and an exponent of 2, g = 0.6 gives 0.9 * 0.25 = 0.225.
  if (g <= p.black_start) return 0.0;
  return p.black_max * std::pow((g - p.black_start) / (1.0 - p.black_start), p.black_exponent);
}

// Solves without black first, because the gray component that decides black is the smallest of
// those three inks, then solves again with black fixed. Black is served first from the ink limit:
// 3.0 with k = 0.8 leaves 2.2 for the other inks.
CmykSeparation separate_cmyk(const PressModel& model, const SyntheticCmykParams& params,
                             const Vec3& lab, const std::optional<Cmyk>& guess) {
  const std::vector<Vec3> first_starts = start_list(guess);
  const PressModel::Solution first = model.solve_cmy(lab, 0.0, 3.0, first_starts);
  const double gray = std::min({first.cmy[0], first.cmy[1], first.cmy[2]});
  const double k = black_generation(params, gray);
  std::vector<Vec3> starts{{std::max(first.cmy[0] - k, 0.0), std::max(first.cmy[1] - k, 0.0),
                            std::max(first.cmy[2] - k, 0.0)},
                           first.cmy};
  starts.insert(starts.end(), first_starts.begin(), first_starts.end());
  const PressModel::Solution second =
      model.solve_cmy(lab, k, std::max(params.total_ink_limit - k, 0.0), starts);
  return {second.cmy[0], second.cmy[1], second.cmy[2], k, second.error};
}

Cmyk map_lab_table(const ChromaBoundaryTable* table, const PressModel& model,
                   const SyntheticCmykParams& params, const Vec3& lab,
                   const std::optional<Cmyk>& guess) {
  const Vec3 target = table ? map_into_gamut(*table, lab) : lab;
  return separate_cmyk(model, params, target, guess).cmyk();
}

OklabTarget oklab_target(const Vec3& oklab) {
  OklabTarget t;
  t.oklab = oklab;
  const double c = chroma(oklab);
  // A neutral has no hue direction, and dividing a zero chroma by itself would give NaN; the
  // defaults of OklabTarget then stay.
  if (c > 1e-9) {
    t.u = {oklab[1] / c, oklab[2] / c};
    t.p = {-oklab[2] / c, oklab[1] / c};
  }
  return t;
}

Vec3 solve_cmy_oklab(const OklabGamutContext& ctx, const OklabTarget& t, double weight, double k,
                     const Vec3& start) {
  const double w = 100.0 * weight;
  const auto residual = [&](const Vec3& x) {
    const Vec3 ok = lab_to_oklab(ctx, ctx.model->cmyk_to_lab({x[0], x[1], x[2], k}));
    const double dl = ok[0] - t.oklab[0];
    const double da = ok[1] - t.oklab[1];
    const double db = ok[2] - t.oklab[2];
    return Vec3{w * dl, 100.0 * (da * t.u[0] + db * t.u[1]), w * (da * t.p[0] + db * t.p[1])};
  };
  std::vector<Vec3> starts{start};
  starts.insert(starts.end(), kStarts.begin(), kStarts.end());
  return lm_search(residual, starts, std::max(ctx.params->total_ink_limit - k, 0.0)).cmy;
}

// Returns the plain separation for printable colours. Otherwise it measures how much chroma is
// lost without black, sets the weight from that, and solves again with two levels of black from
// two starts.
Cmyk map_colorimetric_oklab(const OklabGamutContext& ctx, const Vec3& lab,
                            const std::optional<Cmyk>& guess) {
  const CmykSeparation s0 = separate_cmyk(*ctx.model, *ctx.params, lab, guess);
  if (s0.error <= kInGamut) return s0.cmyk();
  const OklabTarget t = oklab_target(lab_to_oklab(ctx, lab));
  const double ct = chroma(t.oklab);
  const Vec3 s0_cmy{s0.c, s0.m, s0.y};
  const Vec3 x1 = solve_cmy_oklab(ctx, t, 1.5, 0.0, s0_cmy);
  double e = 0.0;
  if (ct > 1e-9) {
    const Vec3 ok1 = lab_to_oklab(ctx, ctx.model->cmyk_to_lab({x1[0], x1[1], x1[2], 0.0}));
    e = std::clamp(1.0 - chroma(ok1) / ct, 0.0, 1.0);
  }
  // The more chroma has to go, the harder hue and lightness are held: a target of 0.2 that reaches
  // 0.15 gives e = 0.25 and w = (12.5 + 1) * 1.5 = 20.25.
  const double w = (200.0 * e * e + 1.0) * 1.5;
  const Vec3 x2 = solve_cmy_oklab(ctx, t, w, 0.0, x1);
  const double kg = black_generation(*ctx.params, std::min({x2[0], x2[1], x2[2]}));

  Cmyk best = s0.cmyk();
  // The plain separation competes under the same weight, and since a candidate must be strictly
  // better, it wins ties.
  double best_score = oklab_objective(ctx, t, w, best);
  const std::pair<double, Vec3> runs[4] = {{s0.k, s0_cmy}, {s0.k, x2}, {kg, s0_cmy}, {kg, x2}};
  for (const auto& [k, start] : runs) {
    const Vec3 x = solve_cmy_oklab(ctx, t, w, k, start);
    const Cmyk candidate{x[0], x[1], x[2], k};
    const double score = oklab_objective(ctx, t, w, candidate);
    if (score < best_score) {
      best_score = score;
      best = candidate;
    }
  }
  // Light colours keep the plain separation, blending into the repaired one below L 95.
  const double blend = std::clamp((95.0 - lab[0]) / 10.0, 0.0, 1.0);
  const Cmyk plain = s0.cmyk();
  Cmyk out{};
  for (int i = 0; i < 4; ++i) out[i] = plain[i] * (1.0 - blend) + best[i] * blend;
  return out;
}

// Finds the largest chroma scale at this lightness and hue that still prints. Throughout the loop
// lo is a scale that was separated within kInGamut and best holds its inks; fourteen halvings
// narrow the range to upper_scale / 16384. An unprintable neutral gives no result, since there is
// then no valid lower end.
std::optional<std::pair<double, Cmyk>> bisect_gamut_scale(const OklabGamutContext& ctx,
                                                          const Vec3& oklab, double upper_scale,
                                                          const std::optional<Cmyk>& guess) {
  const Vec3 neutral = oklab_to_lab(ctx, {oklab[0], 0.0, 0.0});
  const CmykSeparation s = separate_cmyk(*ctx.model, *ctx.params, neutral, guess);
  if (s.error > kInGamut) return std::nullopt;
  double lo = 0.0;
  double hi = upper_scale;
  CmykSeparation best = s;
  for (int i = 0; i < 14; ++i) {
    const double mid = (lo + hi) / 2.0;
    const Vec3 x = oklab_to_lab(ctx, {oklab[0], mid * oklab[1], mid * oklab[2]});
    const CmykSeparation t = separate_cmyk(*ctx.model, *ctx.params, x, best.cmyk());
    if (t.error <= kInGamut) {
      lo = mid;
      best = t;
    } else {
      hi = mid;
    }
  }
  return std::pair{lo, best.cmyk()};
}

Cmyk soft_clip_chroma(const OklabGamutContext& ctx, const Vec3& lab,
                      const std::optional<Cmyk>& guess) {
  const Vec3 lab1 = lift_near_neutrals(ctx, lab);
  const Vec3 o = lab_to_oklab(ctx, lab1);
  const double c = chroma(o);
  if (c < 1e-9) return map_colorimetric_oklab(ctx, lab1, guess);
  // A scale of 0.5 / c lets the search go up to an OkLab chroma of 0.5, whatever the chroma of the
  // input.
  const auto boundary = bisect_gamut_scale(ctx, o, 0.5 / c, guess);
  if (!boundary) return map_colorimetric_oklab(ctx, lab1, guess);
  const double e = c * boundary->first;
  const double d = ctx.knee * e;
  if (d >= c) return map_colorimetric_oklab(ctx, lab1, guess);
  // With a knee of 0.8 and a boundary chroma of 0.2, an input of 0.3 becomes 0.16 + 0.04 *
  // tanh(3.5), just under 0.2. The 1e-9 covers a boundary of 0, where e - d is 0.
  const double c2 = d + (e - d) * std::tanh((c - d) / std::max(e - d, 1e-9));
  const double ratio = c2 / c;
  // tanh can round to 1, or the boundary can be 0; the inks already found for the boundary are
  // then the answer.
  if (ratio >= boundary->first) return boundary->second;
  const Vec3 lab2 = oklab_to_lab(ctx, {o[0], o[1] * ratio, o[2] * ratio});
  return map_colorimetric_oklab(ctx, lab2, boundary->second);
}

Cmyk map_saturation_oklab(const OklabGamutContext& ctx, const Vec3& lab,
                          const std::optional<Cmyk>& guess) {
  const Vec3 o = lab_to_oklab(ctx, lift_near_neutrals(ctx, lab));
  // Scaling a and b together leaves lightness and hue alone; colours this pushes out of gamut are
  // dealt with by map_colorimetric_oklab.
  const Vec3 lab2 = oklab_to_lab(ctx, {o[0], o[1] * ctx.saturation, o[2] * ctx.saturation});
  return map_colorimetric_oklab(ctx, lab2, guess);
}

}  // namespace tovira_cms
