#include "tools/autotone.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "engine/pipeline/pipeline.h"
#include "engine/xmp/xmp.h"

namespace tools::tone {

namespace em = engine::model;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFeatures = em::kFeatureCount;
constexpr std::size_t kHistogram = 24;  // the leading image statistics: a histogram summing to 1

// The scale of each slider in the search and the fit: what counts as one unit of change.
constexpr std::array<double, kSliders> kScale = {0.7, 30, 50, 50, 50, 30, 30, 20};

constexpr std::array<float, 6> kQuoted0 = {-0.01945f, 0.75815f, 0.03307f,
                                           0.34896f,  0.48549f, 0.12538f};
constexpr std::array<float, 4> kQuoted1 = {-1.74688f, -0.26894f, -1.11381f, 0.05671f};

constexpr Fixed kFixed = {
    {0.0891f, 5.15422f, -45.80576f, 45.81573f, 111.24081f, -10.66271f, 3.31726f, 6.2274f},
    {-1.5f, -30.0f, -100.0f, 0.0f, -50.0f, -60.0f, -20.0f, -20.0f},
    {2.0f, 40.0f, 40.0f, 100.0f, 80.0f, 30.0f, 40.0f, 30.0f},
    {1.0997169f, -0.52230877f, -11.957234f, 5.7243457f, 6.7559843f, -16.70441f, 11.076383f,
     1.6888146f},
    {0.6f, 3.0f, 40.0f, 40.0f, 50.0f, 25.0f, 10.0f, 6.0f},
};

// How strongly the search pulls each slider back to 0, per slider unit squared, against one
// tolerance unit squared of the measures.
constexpr double kPull = 0.25;

constexpr std::array<double, 11> kLambdas = {1e-4, 1e-3, 1e-2, 3e-2, 0.1, 0.3,
                                             1.0,  3.0,  10.0, 30.0, 100.0};

double lab_f(double t) {
  return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0;
}

// Solves a x = b for a small dense system by Gaussian elimination with partial pivoting.
std::vector<double> solve(std::vector<double> a, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r) {
      if (std::abs(a[r * n + c]) > std::abs(a[p * n + c])) p = r;
    }
    if (p != c) {
      for (std::size_t k = 0; k < n; ++k) std::swap(a[c * n + k], a[p * n + k]);
      std::swap(b[c], b[p]);
    }
    const double d = a[c * n + c];
    if (d == 0) continue;
    for (std::size_t r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / d;
      if (f == 0) continue;
      for (std::size_t k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n, 0.0);
  for (std::size_t c = n; c-- > 0;) {
    double s = b[c];
    for (std::size_t k = c + 1; k < n; ++k) s -= a[c * n + k] * x[k];
    x[c] = a[c * n + c] != 0 ? s / a[c * n + c] : 0.0;
  }
  return x;
}

// Ridge regression without intercept on columns scaled to unit mean square:
// min |y - X w|^2 + lambda n |sigma w|^2, in double precision and a fixed order of sums.
struct Design {
  std::vector<std::vector<double>> x;  // rows
  std::vector<std::vector<double>> y;  // rows, one column per output
  std::vector<std::uint32_t> fold;     // per row
};

std::vector<double> scales(const Design& d, std::span<const std::uint32_t> rows) {
  const std::size_t m = d.x.empty() ? 0 : d.x[0].size();
  std::vector<double> s(m, 0.0);
  for (const auto r : rows) {
    for (std::size_t j = 0; j < m; ++j) s[j] += d.x[r][j] * d.x[r][j];
  }
  for (double& v : s) v = std::max(std::sqrt(v / std::max<std::size_t>(rows.size(), 1)), 1e-6);
  return s;
}

// The weights of output `o` over the columns `cols`, from the rows given.
std::vector<double> ridge(const Design& d, std::span<const std::uint32_t> rows,
                          std::span<const std::size_t> cols, std::size_t o, double lambda) {
  const std::size_t m = cols.size();
  if (m == 0 || rows.empty()) return std::vector<double>(m, 0.0);
  const auto sig = scales(d, rows);
  // The shrinkage goes towards the best constant, not towards 0: the biases are fixed, and the
  // 24 luma-histogram statistics, which sum to 1, carry the constant instead.
  std::vector<double> w0(m, 0.0);
  {
    double hy = 0, hh = 0;
    for (const auto r : rows) {
      double h = 0;
      for (std::size_t i = 0; i < m; ++i) h += cols[i] < kHistogram ? d.x[r][cols[i]] : 0.0;
      hy += h * d.y[r][o];
      hh += h * h;
    }
    const double c = hh > 0 ? hy / hh : 0.0;
    for (std::size_t i = 0; i < m; ++i) w0[i] = cols[i] < kHistogram ? c : 0.0;
  }
  std::vector<double> a(m * m, 0.0), b(m, 0.0);
  for (const auto r : rows) {
    double rest = d.y[r][o];
    for (std::size_t i = 0; i < m; ++i) rest -= w0[i] * d.x[r][cols[i]];
    for (std::size_t i = 0; i < m; ++i) {
      const double zi = d.x[r][cols[i]] / sig[cols[i]];
      b[i] += zi * rest;
      for (std::size_t k = 0; k < m; ++k) a[i * m + k] += zi * d.x[r][cols[k]] / sig[cols[k]];
    }
  }
  for (std::size_t i = 0; i < m; ++i) a[i * m + i] += lambda * static_cast<double>(rows.size());
  auto v = solve(std::move(a), std::move(b));
  for (std::size_t i = 0; i < m; ++i) v[i] = v[i] / sig[cols[i]] + w0[i];
  return v;
}

// The ridge strength with the least cross-validated error over all outputs, each output's error
// counted in its slider's scale.
double pick_lambda(const Design& d, std::span<const std::uint32_t> rows,
                   const std::vector<std::vector<std::size_t>>& cols) {
  double best = kLambdas[0], best_err = INFINITY;
  for (const double lambda : kLambdas) {
    double err = 0;
    for (std::uint32_t f = 0; f < 5; ++f) {
      std::vector<std::uint32_t> fit_rows, test_rows;
      for (const auto r : rows) (d.fold[r] == f ? test_rows : fit_rows).push_back(r);
      if (test_rows.empty() || fit_rows.empty()) continue;
      for (std::size_t o = 0; o < kSliders; ++o) {
        const auto w = ridge(d, fit_rows, cols[o], o, lambda);
        for (const auto r : test_rows) {
          double p = 0;
          for (std::size_t i = 0; i < w.size(); ++i) p += w[i] * d.x[r][cols[o][i]];
          const double e = (d.y[r][o] - p) / kScale[o];
          err += e * e;
        }
      }
    }
    if (err < best_err) {
      best_err = err;
      best = lambda;
    }
  }
  return best;
}

std::vector<std::uint32_t> folds(std::span<const Row> rows) {
  std::vector<std::uint32_t> out(rows.size(), 0);
  std::uint32_t rank = 0, last = UINT32_MAX;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].photo != last) {
      if (last != UINT32_MAX) ++rank;
      last = rows[i].photo;
    }
    out[i] = rank % 5;
  }
  return out;
}

std::string number(float v) {
  std::string s = fmt::format("{:.9g}", v);
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s + "f";
}

template <std::size_t N>
std::string table(const std::array<std::array<float, N>, kSliders>& t, const std::string& what) {
  std::string out = fmt::format(
      "// Generated by dravik_trainer --auto-tone (tools/README.md):\n// {}. Do not edit by "
      "hand.\n{{{{\n",
      what);
  for (const auto& row : t) {
    out += "    {";
    for (std::size_t j = 0; j < N; ++j) {
      if (j != 0) out += j % 6 == 0 ? ",\n     " : ", ";
      out += number(row[j]);
    }
    out += "},\n";
  }
  return out + "}}\n";
}

std::uint64_t image_hash(const Image& im) {
  std::uint64_t h = 1469598103934665603ull;
  for (const auto b : im.rgba) h = (h ^ b) * 1099511628211ull;
  return h ^ (static_cast<std::uint64_t>(im.width) << 32 | im.height);
}

std::string cache_header(const Goal& g, std::uint32_t steps, std::uint64_t hash) {
  return fmt::format("tone2 {} {} {} {} {} {} {} {} {} {} {:016x}", g.want.median, g.want.low,
                     g.want.high, g.want.chroma, g.tolerance.median, g.tolerance.low,
                     g.tolerance.high, g.tolerance.chroma, kPull, steps, hash);
}

std::optional<SearchResult> read_search(const fs::path& path, const std::string& header) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line) || line != header) return std::nullopt;
  SearchResult r;
  for (float& v : r.sliders) in >> v;
  for (Measure* m : {&r.neutral, &r.reached}) in >> m->median >> m->low >> m->high >> m->chroma;
  in >> r.renders;
  if (!in) return std::nullopt;
  return r;
}

std::string search_text(const std::string& header, const SearchResult& r) {
  std::string out = header + "\n";
  for (const float v : r.sliders) out += fmt::format("{:.9g} ", v);
  for (const Measure* m : {&r.neutral, &r.reached}) {
    out += fmt::format("{:.17g} {:.17g} {:.17g} {:.17g} ", m->median, m->low, m->high, m->chroma);
  }
  return out + fmt::format("{}\n", r.renders);
}

struct Tally {
  double sum = 0;
  std::size_t n = 0;
  void add(double v) {
    sum += v;
    ++n;
  }
  double mean() const { return n ? sum / static_cast<double>(n) : 0.0; }
};

}  // namespace

const Fixed& fixed() { return kFixed; }

std::span<const float> quoted_row(std::size_t row) {
  if (row == 0) return kQuoted0;
  if (row == 1) return kQuoted1;
  return {};
}

Measure measure(const Image& im) {
  const auto& lin = engine::pipeline::srgb_decode_table();
  constexpr std::size_t kBins = 2001;  // L* in steps of 0.05
  std::vector<std::uint32_t> hist(kBins, 0);
  const std::size_t n = static_cast<std::size_t>(im.width) * im.height;
  double chroma = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = lin[im.rgba[i * 4]], g = lin[im.rgba[i * 4 + 1]], b = lin[im.rgba[i * 4 + 2]];
    const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
    const double fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
    const double l = std::clamp(116.0 * fy - 16.0, 0.0, 100.0);
    chroma += std::hypot(500.0 * (fx - fy), 200.0 * (fy - fz));
    ++hist[static_cast<std::size_t>(std::lround(l * 20.0))];
  }
  const auto at = [&](double p) {
    if (n == 0) return 0.0;
    const auto k = static_cast<std::size_t>(std::llround(p * static_cast<double>(n - 1)));
    std::size_t seen = 0;
    for (std::size_t b = 0; b < kBins; ++b) {
      seen += hist[b];
      if (seen > k) return static_cast<double>(b) / 20.0;
    }
    return 100.0;
  };
  return {at(0.5), at(0.01), at(0.99), n ? chroma / static_cast<double>(n) : 0.0};
}

std::expected<Image, std::string> render(const engine::gpu::GpuEngine& engine, const Image& photo,
                                         const Sliders& s) {
  engine::Recipe r = engine::xmp::parse_recipe("");
  r.exposure = s[0];
  r.contrast = s[1];
  r.highlights = s[2];
  r.shadows = s[3];
  r.whites = s[4];
  r.blacks = s[5];
  r.vibrance = s[6];
  r.saturation = s[7];
  return render_with(engine, r, photo);
}

std::expected<SearchResult, std::string> search(const engine::gpu::GpuEngine& engine,
                                                const Image& photo, const Goal& goal,
                                                std::uint32_t steps) {
  SearchResult res;
  using Vec = std::array<double, kSliders>;
  const auto to_sliders = [](const Vec& u) {
    Sliders s{};
    for (std::size_t k = 0; k < kSliders; ++k) s[k] = static_cast<float>(u[k] * kScale[k]);
    return s;
  };
  const auto box = [](Vec u) {
    for (std::size_t k = 0; k < kSliders; ++k) {
      u[k] = std::clamp(u[k], kFixed.lo[k] / kScale[k], kFixed.hi[k] / kScale[k]);
    }
    return u;
  };
  // The measures off their goal, in tolerance units.
  const auto offsets = [&](const Measure& m) {
    return std::array<double, 4>{(m.median - goal.want.median) / goal.tolerance.median,
                                 (m.low - goal.want.low) / goal.tolerance.low,
                                 (m.high - goal.want.high) / goal.tolerance.high,
                                 (m.chroma - goal.want.chroma) / goal.tolerance.chroma};
  };
  const auto cost = [](const std::array<double, 4>& e, const Vec& u) {
    double c = 0;
    for (const double v : e) c += v * v;
    for (const double v : u) c += kPull * v * v;
    return c;
  };
  const auto at = [&](const Vec& u) -> std::expected<Measure, std::string> {
    auto im = render(engine, photo, to_sliders(u));
    ++res.renders;
    if (!im) return std::unexpected(im.error());
    return measure(*im);
  };

  Vec u{};
  auto m0 = at(u);
  if (!m0) return std::unexpected(m0.error());
  res.neutral = *m0;
  Measure best_m = *m0;
  auto e = offsets(*m0);
  double c = cost(e, u);
  std::array<Vec, 4> jac{};  // jac[i][k]: d offset i / d u k
  bool stale = true;
  double damp = 0.0;
  for (std::uint32_t step = 0; step < steps; ++step) {
    if (stale) {
      for (std::size_t k = 0; k < kSliders; ++k) {
        Vec v = u;
        double h = 0.2;
        if (v[k] + h > kFixed.hi[k] / kScale[k]) h = -h;
        v[k] += h;
        auto m = at(v);
        if (!m) return std::unexpected(m.error());
        const auto ev = offsets(*m);
        for (std::size_t i = 0; i < 4; ++i) jac[i][k] = (ev[i] - e[i]) / h;
      }
      stale = false;
    }
    std::vector<double> a(kSliders * kSliders, 0.0), b(kSliders, 0.0);
    for (std::size_t k = 0; k < kSliders; ++k) {
      for (std::size_t l = 0; l < kSliders; ++l) {
        double s = 0;
        for (std::size_t i = 0; i < 4; ++i) s += jac[i][k] * jac[i][l];
        a[k * kSliders + l] = s;
      }
      a[k * kSliders + k] += kPull + damp;
      double g = kPull * u[k];
      for (std::size_t i = 0; i < 4; ++i) g += jac[i][k] * e[i];
      b[k] = -g;
    }
    const auto d = solve(std::move(a), std::move(b));
    Vec v = u;
    for (std::size_t k = 0; k < kSliders; ++k) v[k] += d[k];
    v = box(v);
    double dd = 0;
    for (std::size_t k = 0; k < kSliders; ++k) dd += (v[k] - u[k]) * (v[k] - u[k]);
    if (dd < 1e-8) break;
    auto m = at(v);
    if (!m) return std::unexpected(m.error());
    const auto ev = offsets(*m);
    const double cv = cost(ev, v);
    if (cv < c) {
      u = v;
      e = ev;
      c = cv;
      best_m = *m;
      damp *= 0.3;
      stale = true;
    } else {
      damp = damp * 4.0 + 1.0;
    }
  }
  res.sliders = to_sliders(u);
  res.reached = best_m;
  return res;
}

Sliders start_values(const Weights& w, std::span<const float> f) {
  Sliders out{};
  for (std::size_t k = 0; k < kSliders; ++k) {
    float v = kFixed.auto_bias[k];
    for (std::size_t j = 0; j < kFeatures; ++j) v += w.start[k][j] * f[j];
    out[k] = std::clamp(v, kFixed.lo[k], kFixed.hi[k]);
  }
  return out;
}

Sliders corrected_values(const Weights& w, std::span<const float> f,
                         const engine::auto_expo::ExposureStats* stats) {
  Sliders out = start_values(w, f);
  if (stats == nullptr) return out;
  std::array<float, kInputs> in{};
  std::copy(f.begin(), f.begin() + kFeatures, in.begin());
  std::copy(stats->values.begin(), stats->values.end(), in.begin() + kFeatures);
  for (std::size_t o = 0; o < kSliders; ++o) {
    float x = kFixed.correction_bias[o];
    for (std::size_t i = 0; i < kInputs; ++i) x += w.correction[o][i] * in[i];
    const float lim = kFixed.correction_limit[o];
    const float corr = std::isfinite(x) ? std::clamp(x, -lim, lim) : 0.0f;
    out[o] = std::clamp(out[o] + corr, kFixed.lo[o], kFixed.hi[o]);
  }
  return out;
}

Weights fit(std::span<const Row> rows, std::span<const std::uint32_t> train) {
  Weights w;
  for (std::size_t k = 0; k < 2; ++k) {
    const auto q = quoted_row(k);
    std::copy(q.begin(), q.end(), w.start[k].begin());
  }
  const auto fold = folds(rows);

  // Stage 1: the starting point's free weights on the 44 image statistics.
  Design d1;
  d1.fold = fold;
  for (const Row& r : rows) {
    std::vector<double> x(r.features.begin(), r.features.end());
    std::vector<double> y(kSliders);
    for (std::size_t k = 0; k < kSliders; ++k) {
      double fixed_part = kFixed.auto_bias[k];
      for (std::size_t j = 0; j < quoted_row(k).size(); ++j) fixed_part += w.start[k][j] * x[j];
      y[k] = r.target.sliders[k] - fixed_part;
    }
    d1.x.push_back(std::move(x));
    d1.y.push_back(std::move(y));
  }
  std::vector<std::vector<std::size_t>> cols1(kSliders);
  for (std::size_t k = 0; k < kSliders; ++k) {
    for (std::size_t j = quoted_row(k).size(); j < kFeatures; ++j) cols1[k].push_back(j);
  }
  w.lambda[0] = pick_lambda(d1, train, cols1);
  for (std::size_t k = 0; k < kSliders; ++k) {
    const auto v = ridge(d1, train, cols1[k], k, w.lambda[0]);
    for (std::size_t i = 0; i < v.size(); ++i) w.start[k][cols1[k][i]] = static_cast<float>(v[i]);
  }

  // Stage 2: the correction on what the starting point leaves, within each correction's limit.
  Design d2;
  d2.fold = fold;
  for (const Row& r : rows) {
    const Sliders base = start_values(w, r.features);
    std::vector<double> x(r.features.begin(), r.features.end());
    x.insert(x.end(), r.stats.values.begin(), r.stats.values.end());
    std::vector<double> y(kSliders);
    for (std::size_t k = 0; k < kSliders; ++k) {
      const double lim = kFixed.correction_limit[k];
      y[k] = std::clamp<double>(r.target.sliders[k] - base[k], -lim, lim) -
             kFixed.correction_bias[k];
    }
    d2.x.push_back(std::move(x));
    d2.y.push_back(std::move(y));
  }
  std::vector<std::vector<std::size_t>> cols2(kSliders);
  for (auto& c : cols2) {
    for (std::size_t j = 0; j < kInputs; ++j) c.push_back(j);
  }
  w.lambda[1] = pick_lambda(d2, train, cols2);
  for (std::size_t k = 0; k < kSliders; ++k) {
    const auto v = ridge(d2, train, cols2[k], k, w.lambda[1]);
    for (std::size_t i = 0; i < v.size(); ++i) w.correction[k][i] = static_cast<float>(v[i]);
  }
  return w;
}

std::expected<void, std::string> write_tables(const Weights& w, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (auto r = write_file(dir / "xmp_auto_weights.inc",
                          table(w.start, "the learned automatic settings' weights, 8 rows of 44"));
      !r) {
    return r;
  }
  return write_file(dir / "auto_expo_weights.inc",
                    table(w.correction, "the tone correction's weights, 8 outputs of 75"));
}

std::expected<Weights, std::string> run(const engine::gpu::GpuEngine& engine,
                                        const std::vector<CorpusEntry>& corpus,
                                        const RunOptions& o,
                                        const std::function<void(const std::string&)>& log) {
  PrepareOptions prep;
  prep.variants = o.variants;
  prep.long_side = o.side;
  prep.cache = o.work / "samples";
  auto samples = prepare_samples(engine, corpus, prep, nullptr);
  if (!samples) return std::unexpected(samples.error());
  std::error_code ec;
  fs::create_directories(o.work / "tone", ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", (o.work / "tone").string(), ec.message()));
  }

  const Goal goal;
  log(fmt::format("tone goal: median L* {}, 1 % L* {}, 99 % L* {}, mean chroma {} "
                  "(tolerances {}, {}, {}, {})",
                  goal.want.median, goal.want.low, goal.want.high, goal.want.chroma,
                  goal.tolerance.median, goal.tolerance.low, goal.tolerance.high,
                  goal.tolerance.chroma));
  std::vector<Row> rows;
  std::vector<Image> small;
  std::uint32_t rendered = 0;
  for (const Sample& s : *samples) {
    Row r;
    r.photo = s.photo;
    r.variant = s.variant;
    r.features = em::image_features(s.model_input);
    r.stats = engine::auto_expo::measure(s.input.rgba, s.input.width, s.input.height);
    Image im = reduce(s.input, o.render);
    const std::string header = cache_header(goal, o.steps, image_hash(im));
    const fs::path file = o.work / "tone" / fmt::format("{:04}_{:03}.txt", s.photo, s.variant);
    if (auto cached = read_search(file, header)) {
      r.target = *cached;
    } else {
      auto found = search(engine, im, goal, o.steps);
      if (!found) return std::unexpected(found.error());
      r.target = *found;
      rendered += found->renders;
      if (auto wr = write_file(file, search_text(header, r.target)); !wr) {
        return std::unexpected(wr.error());
      }
    }
    rows.push_back(std::move(r));
    small.push_back(std::move(im));
    if (s.variant + 1 == o.variants) {
      log(fmt::format("photo {}/{} searched", s.photo + 1, corpus.size()));
    }
  }

  std::vector<std::uint32_t> train, held;
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    (held_out(rows[i].photo) ? held : train).push_back(i);
  }
  Tally reach;
  for (const Row& r : rows) reach.add(std::abs(r.target.reached.median - goal.want.median));
  log(fmt::format("{} samples searched ({} renders this run); the targets reach median L* within "
                  "{:.2f} of the goal on average",
                  rows.size(), rendered, reach.mean()));

  Weights w = fit(rows, train);
  log(fmt::format("ridge strengths: starting point {}, correction {}", w.lambda[0], w.lambda[1]));
  Weights old;
  for (std::size_t k = 0; k < 2; ++k) {
    const auto q = quoted_row(k);
    std::copy(q.begin(), q.end(), old.start[k].begin());
  }

  // Errors: sliders against their targets (in slider scale units, root mean square), and the
  // renders' median L* against the goal, for the neutral preset, the tables before this fit,
  // the starting point alone (measuring off) and with the correction.
  for (const auto* which : {&train, &held}) {
    const char* name = which == &train ? "training" : "held out";
    std::array<Tally, 3> slider;
    std::array<Tally, 4> median;
    std::array<Tally, 4> exposure;
    for (const auto i : *which) {
      const Row& r = rows[i];
      const std::array<Sliders, 3> got = {corrected_values(old, r.features, &r.stats),
                                          start_values(w, r.features),
                                          corrected_values(w, r.features, &r.stats)};
      for (std::size_t m = 0; m < 3; ++m) {
        double sq = 0;
        for (std::size_t k = 0; k < kSliders; ++k) {
          const double e = (got[m][k] - r.target.sliders[k]) / kScale[k];
          sq += e * e;
        }
        slider[m].add(sq / kSliders);
        exposure[m + 1].add(std::abs(got[m][0] - r.target.sliders[0]));
      }
      exposure[0].add(std::abs(r.target.sliders[0]));
      median[0].add(std::abs(r.target.neutral.median - goal.want.median));
      for (std::size_t m = 0; m < 3; ++m) {
        auto im = render(engine, small[i], got[m]);
        if (!im) return std::unexpected(im.error());
        median[m + 1].add(std::abs(measure(*im).median - goal.want.median));
      }
    }
    log(fmt::format("{} ({} samples): slider error (RMS, slider units) before {:.3f}, starting "
                    "point {:.3f}, corrected {:.3f}; exposure error (EV) none {:.3f}, before "
                    "{:.3f}, starting point {:.3f}, corrected {:.3f}",
                    name, which->size(), std::sqrt(slider[0].mean()), std::sqrt(slider[1].mean()),
                    std::sqrt(slider[2].mean()), exposure[0].mean(), exposure[1].mean(),
                    exposure[2].mean(), exposure[3].mean()));
    log(fmt::format("{}: median L* off the goal: no auto tone {:.2f}, before {:.2f}, starting "
                    "point (DRAVIK_AUTO_EXPO=0) {:.2f}, corrected {:.2f}",
                    name, median[0].mean(), median[1].mean(), median[2].mean(),
                    median[3].mean()));
  }

  if (auto wr = write_tables(w, o.work); !wr) return std::unexpected(wr.error());
  if (!o.tables.empty()) {
    if (auto wr = write_tables(w, o.tables); !wr) return std::unexpected(wr.error());
  }
  return w;
}

}  // namespace tools::tone
