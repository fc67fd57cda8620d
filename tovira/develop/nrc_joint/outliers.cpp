// Colour speck removal: a pixel whose colour stands far outside its 5 x 5 surroundings, more
// than the noise allows, while its brightness does not, is pulled towards the median colour of
// the ring around it.
#include <algorithm>
#include <cmath>

#include "tovira/develop/nrc_joint/nrc_joint.h"

namespace tovira_develop::nrc_joint {
namespace {

// The ring (corners and edge centres of the 5 x 5 square), then the other border pixels.
constexpr int kBorder[16][2] = {{-2, -2}, {0, -2}, {2, -2}, {-2, 0}, {2, 0}, {-2, 2},
                                {0, 2},   {2, 2},  {-1, -2}, {1, -2}, {-2, -1}, {2, -1},
                                {-2, 1},  {2, 1},  {-1, 2},  {1, 2}};

void exchange(std::array<float, 8>& v, std::size_t a, std::size_t b) {
  if (v[b] < v[a]) std::swap(v[a], v[b]);
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

}  // namespace

float median8(std::array<float, 8> v) {
  // Batcher's odd-even merge network for eight values: 19 compare-exchange steps.
  static constexpr std::size_t kNet[19][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2},
                                               {1, 3}, {4, 6}, {5, 7}, {1, 2}, {5, 6},
                                               {0, 4}, {1, 5}, {2, 6}, {3, 7}, {2, 4},
                                               {3, 5}, {1, 2}, {3, 4}, {5, 6}};
  for (const auto& [a, b] : kNet) exchange(v, a, b);
  return (v[3] + v[4]) * 0.5f;
}

std::vector<Speck> despeck(std::span<const float> img, std::size_t w, std::size_t h,
                           std::size_t y, const JointNoise& m, float threshold, float share) {
  std::vector<Speck> out;
  if (w < 5 || y < 2 || y + 2 >= h) return out;
  auto at = [&](std::size_t x, int dx, int dy) {
    const std::size_t i = (static_cast<std::size_t>(static_cast<std::ptrdiff_t>(y) + dy)) * w +
                          static_cast<std::size_t>(static_cast<std::ptrdiff_t>(x) + dx);
    return &img[3 * i];
  };
  for (std::size_t x = 2; x + 2 < w; ++x) {
    const float* p = at(x, 0, 0);
    std::array<float, 8> ry{}, ru{}, rv{};
    float ysum = 0.0f;
    for (std::size_t k = 0; k < 8; ++k) {
      const float* q = at(x, kBorder[k][0], kBorder[k][1]);
      ry[k] = q[0];
      ru[k] = q[1];
      rv[k] = q[2];
      ysum = ysum + q[0];
    }
    const float ym = ysum * 0.125f;
    const float vu = m.var(1, ym);
    const float vv = m.var(2, ym);
    const auto [ulo, uhi] = std::minmax_element(ru.begin(), ru.end());
    const auto [vlo, vhi] = std::minmax_element(rv.begin(), rv.end());
    const float bu = std::max(std::fabs(p[1] - *ulo), std::fabs(p[1] - *uhi));
    const float bv = std::max(std::fabs(p[2] - *vlo), std::fabs(p[2] - *vhi));
    if (!(bu * bu / vu + bv * bv / vv > threshold)) continue;
    const float mu = median8(ru);
    const float mv = median8(rv);
    const float du = p[1] - mu;
    const float dv = p[2] - mv;
    const float excess = du * du / vu + dv * dv / vv;
    if (!(excess > threshold)) continue;
    const float my = median8(ry);
    const float dy = p[0] - my;
    const float lum = dy * dy / m.var(0, ym);
    const float alone = clamp01((1.5f * excess - lum) / excess);
    if (!(alone > 0.0f)) continue;
    float s1 = 0.0f;
    float s2 = 0.0f;
    for (const auto& off : kBorder) {
      const float* q = at(x, off[0], off[1]);
      const float s = ((q[1] - mu) * du / vu + (q[2] - mv) * dv / vv) / excess;
      if (s > s1) {
        s2 = s1;
        s1 = s;
      } else {
        s2 = std::max(s2, s);
      }
    }
    const float compact = clamp01((0.8f - s2) / 0.3f);
    const float t = clamp01((excess - threshold) / threshold);
    const float k = share * (t * t) * (3.0f - 2.0f * t) * alone * compact;
    if (k > 0.0f) out.push_back({y * w + x, p[1] + k * (mu - p[1]), p[2] + k * (mv - p[2])});
  }
  return out;
}

}  // namespace tovira_develop::nrc_joint
