#include "sandrel/pipeline/upright/analysis.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstddef>

namespace sandrel_pipeline::upright {

double LineSegment::length() const { return std::hypot(x2 - x1, y2 - y1); }

Vec3 LineSegment::line() const {
  const double n = std::max(length(), 1e-12);
  return {(y1 - y2) / n, (x2 - x1) / n, (x1 * y2 - y1 * x2) / n};
}

Vec3 fit_vanishing_point(std::span<const LineSegment> lines) {
  double m[3][3] = {};
  for (const LineSegment& s : lines) {
    const Vec3 l = s.line();
    const double weight = s.length();
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) m[i][j] += weight * l[i] * l[j];
    }
  }
  double e[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  constexpr std::size_t kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (int round = 0; round < 50; ++round) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < 3; ++k) {
      if (std::fabs(m[kPairs[k][0]][kPairs[k][1]]) > std::fabs(m[kPairs[best][0]][kPairs[best][1]]))
        best = k;
    }
    const std::size_t p = kPairs[best][0];
    const std::size_t q = kPairs[best][1];
    if (!(std::fabs(m[p][q]) >= 1e-15)) break;
    const double theta = (m[q][q] - m[p][p]) / (2.0 * m[p][q]);
    const double t = theta == 0.0 ? 1.0
                                  : std::copysign(1.0, theta) /
                                        (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
    const double c = 1.0 / std::sqrt(t * t + 1.0);
    const double s = t * c;
    double j[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    j[p][p] = c;
    j[q][q] = c;
    j[p][q] = s;
    j[q][p] = -s;
    double mj[3][3] = {};
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 3; ++b) {
        for (std::size_t k = 0; k < 3; ++k) mj[a][b] += m[a][k] * j[k][b];
      }
    }
    double next[3][3] = {};
    double ej[3][3] = {};
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 3; ++b) {
        for (std::size_t k = 0; k < 3; ++k) {
          next[a][b] += j[k][a] * mj[k][b];
          ej[a][b] += e[a][k] * j[k][b];
        }
      }
    }
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 3; ++b) {
        m[a][b] = next[a][b];
        e[a][b] = ej[a][b];
      }
    }
  }
  std::size_t smallest = 0;
  for (std::size_t k = 1; k < 3; ++k) {
    if (std::strong_order(m[k][k], m[smallest][smallest]) < 0) smallest = k;
  }
  Vec3 v{e[0][smallest], e[1][smallest], e[2][smallest]};
  const double n = std::max(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1e-300);
  for (double& x : v) x /= n;
  return v;
}

}  // namespace sandrel_pipeline::upright
