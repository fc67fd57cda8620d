#include "tovira/develop/nrc_joint/nrc_joint.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/parallel.h"
#include "tovira/develop/nr.h"
#include "tovira/develop/raster/raster.h"

namespace tovira_develop::nrc_joint {
namespace {

// The noise model is measured on at most this many samples.
constexpr std::uint64_t kSampleShift = 17;

float smoothstep(float e0, float e1, float r) {
  const float t = std::clamp((r - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

float link_weight(float d) { return d == 0.0f ? 1.0f : std::exp(-d); }

float path_weight(float d, float path) { return d == 0.0f ? path : std::min(std::exp(-d), path); }

// The working buffers are left unset when allocated: every pass that fills one writes all of it,
// in parallel, so the pages are first touched by the threads that use them.
using Floats = std::unique_ptr<float[]>;

Floats floats(std::size_t n) { return std::make_unique_for_overwrite<float[]>(n); }

// The guide's three planes.
struct Guide {
  Floats y, u, v;
  std::size_t w = 0;

  PlaneRun run(std::size_t row, std::size_t from) const {
    const std::size_t a = row * w + from;
    const std::size_t n = w - from;
    return {std::span(y.get() + a, n), std::span(u.get() + a, n), std::span(v.get() + a, n)};
  }
};

// The smoothed guide: the 3 x 3 box blur on the border; inside, the horizontal or vertical
// three-pixel mean wherever the other direction varies much more than the noise, a blend of
// both with the blur elsewhere.
Guide pilot(const Rgb32f& image, const JointNoise& m) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  const sandrel_raster::FloatBuffer& t = image.data;
  const Rgb32f blurred = raster::blur::gaussian(image, 0.8f);
  const sandrel_raster::FloatBuffer& b = blurred.data;
  Guide g{floats(w * h), floats(w * h), floats(w * h), w};
  float* planes[3] = {g.y.get(), g.u.get(), g.v.get()};
  base::parallel::for_each(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      if (x == 0 || y == 0 || x + 1 == w || y + 1 == h) {
        for (std::size_t c = 0; c < 3; ++c) planes[c][i] = b[3 * i + c];
        continue;
      }
      const float* p = &t[3 * i];
      const float nv[3] = {9.0f * m.var(0, p[0]), 9.0f * m.var(1, p[0]), 9.0f * m.var(2, p[0])};
      float mh[3], mv[3];
      auto spread = [&](const float* qa, const float* qb, float* mean) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < 3; ++c) {
          mean[c] = (qa[c] + p[c] + qb[c]) / 3.0f;
          const float a = qa[c] - mean[c];
          const float o = p[c] - mean[c];
          const float z = qb[c] - mean[c];
          sum = sum + (a * a + o * o + z * z) / nv[c];
        }
        return sum;
      };
      const float vh = spread(&t[3 * (i - 1)], &t[3 * (i + 1)], mh);
      const float vv = spread(&t[3 * (i - w)], &t[3 * (i + w)], mv);
      const float sv = smoothstep(0.8f, 1.25f, vh / std::fmax(4.0f, 4.0f * vv));
      const float sh = smoothstep(0.8f, 1.25f, vv / std::fmax(4.0f, 4.0f * vh));
      for (std::size_t c = 0; c < 3; ++c) {
        const float bc = b[3 * i + c];
        float out;
        if (sv >= 1.0f) {
          out = mv[c];
        } else if (sh >= 1.0f) {
          out = mh[c];
        } else {
          out = bc + (mv[c] - bc) * sv + (mh[c] - bc) * sh;
        }
        planes[c][i] = out;
      }
    }
  });
  return g;
}

// The pair buffers hold (horizontal, vertical) or (U, V) for every pixel.
using Pairs = Floats;

// Weights of the pairs `stride` apart, capped by their paths (the paths are the weights
// themselves for the first stride, where `paths` is null).
void links(const Guide& g, std::size_t h, const JointNoise& m, std::uint64_t stride,
           const Pairs* paths, Pairs& weights, Pairs* first_paths) {
  const std::size_t w = g.w;
  base::parallel::for_each(h, [&](std::size_t y) {
    std::vector<float> d(w);
    const std::size_t hn = stride < w ? w - stride : 0;
    if (hn > 0) distance(g.run(y, 0), g.run(y, stride), m, std::span(d).first(hn));
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      if (x < hn) {
        weights[2 * i] = paths ? path_weight(d[x], (*paths)[2 * i]) : link_weight(d[x]);
      } else {
        weights[2 * i] = 0.0f;
      }
      if (first_paths) (*first_paths)[2 * i] = x < hn ? weights[2 * i] : 1.0f;
    }
    const bool below = stride < h && y < h - stride;
    if (below) distance(g.run(y, 0), g.run(y + stride, 0), m, d);
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      if (below) {
        weights[2 * i + 1] = paths ? path_weight(d[x], (*paths)[2 * i + 1]) : link_weight(d[x]);
      } else {
        weights[2 * i + 1] = 0.0f;
      }
      if (first_paths) (*first_paths)[2 * i + 1] = below ? weights[2 * i + 1] : 1.0f;
    }
  });
}

void diffuse_h(const Pairs& in, Pairs& out, const Pairs& wt, std::size_t w, std::size_t h,
               std::size_t d, float rate) {
  base::parallel::for_each(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      for (std::size_t c = 0; c < 2; ++c) {
        const float p = in[2 * i + c];
        float o = p;
        if (x >= d) o += (rate * wt[2 * (i - d)]) * (in[2 * (i - d) + c] - p);
        if (x + d < w) o += (rate * wt[2 * i]) * (in[2 * (i + d) + c] - p);
        out[2 * i + c] = o;
      }
    }
  });
}

void v_row(const Pairs& in, Pairs& out, const Pairs& wt, std::size_t w, std::size_t h,
           std::size_t d, float rate) {
  base::parallel::for_each(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      for (std::size_t c = 0; c < 2; ++c) {
        const float p = in[2 * i + c];
        float o = p;
        if (y >= d) o += (rate * wt[2 * (i - d * w) + 1]) * (in[2 * (i - d * w) + c] - p);
        if (y + d < h) o += (rate * wt[2 * i + 1]) * (in[2 * (i + d * w) + c] - p);
        out[2 * i + c] = o;
      }
    }
  });
}

// The path of a pair two strides long is the weaker of its halves.
void longer_paths(const Pairs& in, Pairs& out, std::size_t w, std::size_t h, std::size_t d) {
  base::parallel::for_each(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      out[2 * i] = x + d < w ? std::min(in[2 * i], in[2 * (i + d)]) : in[2 * i];
      out[2 * i + 1] = y + d < h ? std::min(in[2 * i + 1], in[2 * (i + d * w) + 1]) : in[2 * i + 1];
    }
  });
}

}  // namespace

std::optional<float> filter_sigma(const KernelSettings& s, float scale) {
  const std::optional<nr::LumaParams> p = nr::luma_params(s, scale);
  if (!p) return std::nullopt;
  return p->levels.back().sigma;
}

void denoise(Rgb32f& image, const KernelSettings& s, float scale,
             const std::optional<JointNoise>& given) {
  const nr::NrParams p = nr::params(s, scale);
  if (p.colour_on == 0 || s.process <= 5) {
    nr::apply(image, p, p.colour());
    return;
  }
  nr::apply(image, p, nr::NrColour{});
  const std::optional<float> sigma = filter_sigma(s, scale);
  if (!sigma) return;
  const auto c = static_cast<float>(nr::fraction(s.detail.nr_color, 0.0));
  const auto detail = static_cast<float>(nr::fraction(s.detail.nr_color_detail, 50.0));
  const float strength = std::clamp(4.0f * c, 0.0f, 1.0f);
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  const std::size_t n = w * h;
  if (n == 0 || !(strength > 0.0f)) return;

  const float tolerance = std::clamp(1.5f - detail, 0.5f, 1.5f);
  const float hs = std::clamp((c - 0.25f) / 0.75f, 0.0f, 1.0f);
  const float threshold = 64.0f - 39.0f * hs;
  const float share = 0.5f * hs + 0.5f;

  // yuv() writes every sample, from the pool.
  Rgb32f transformed{sandrel_raster::FloatBuffer(3 * n), w, h};
  sandrel_raster::FloatBuffer& t = transformed.data;
  yuv(image, t);

  JointNoise model;
  if (given) {
    model.alpha = given->alpha;
    model.beta = given->beta;
    model.ymax = given->ymax;
  } else if (w >= 3 && h >= 3) {
    std::vector<NoiseSample> samples;
    collect_samples(t, w, h, ((n + (1u << kSampleShift) - 1) >> kSampleShift) | 1, samples);
    model = fit_noise(samples);
  }
  model.tolerance = tolerance;

  if (w >= 5 && h >= 5 && share > 0.0f) {
    std::vector<std::vector<Speck>> rows(h);
    base::parallel::for_each(h - 4, [&](std::size_t k) {
      rows[k + 2] = despeck(t, w, h, k + 2, model, threshold, share);
    });
    for (const auto& row : rows) {
      for (const Speck& sp : row) {
        t[3 * sp.index + 1] = sp.u;
        t[3 * sp.index + 2] = sp.v;
      }
    }
  }

  const Guide guide = pilot(transformed, model);
  Pairs chroma = floats(2 * n);
  base::parallel::for_each(h, [&](std::size_t y) {
    for (std::size_t i = y * w; i < (y + 1) * w; ++i) {
      chroma[2 * i] = t[3 * i + 1];
      chroma[2 * i + 1] = t[3 * i + 2];
    }
  });
  sandrel_raster::FloatBuffer().swap(t);

  Pairs paths = floats(2 * n);
  Pairs weights = floats(2 * n);
  Pairs spare = floats(2 * n);
  links(guide, h, model, 1, nullptr, weights, &paths);

  const std::vector<Pass> schedule = diffusion_schedule(*sigma, w, h);
  for (std::size_t k = 0; k < schedule.size(); ++k) {
    const auto d = static_cast<std::size_t>(schedule[k].stride);
    const float rate = schedule[k].rate;
    for (int pass = 0; pass < 2; ++pass) {
      diffuse_h(chroma, spare, weights, w, h, d, rate);
      v_row(spare, chroma, weights, w, h, d, rate);
    }
    if (k + 1 < schedule.size()) {
      longer_paths(paths, spare, w, h, d);
      paths.swap(spare);
      links(guide, h, model, schedule[k + 1].stride, &paths, weights, nullptr);
    }
  }

  base::parallel::for_each(h, [&](std::size_t y) {
    for (std::size_t i = y * w; i < (y + 1) * w; ++i) {
      float* px = &image.data[3 * i];
      const float r = px[0], g = px[1], b = px[2];
      const float lum = 0.0593f * b + (0.6780f * g + 0.2627f * r);
      const float r2 = lum + chroma[2 * i];
      const float b2 = lum + chroma[2 * i + 1];
      const float g2 = (lum - 0.2627f * r2 - 0.0593f * b2) / 0.6780f;
      px[0] = (r2 - r) * strength + r;
      px[1] = (g2 - g) * strength + g;
      px[2] = (b2 - b) * strength + b;
    }
  });
}

}  // namespace tovira_develop::nrc_joint
