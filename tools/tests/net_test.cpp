#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/model.h"
#include "tools/net.h"
#include "tools/slice.h"

namespace tools {
namespace {

namespace em = engine::model;

// A weight set with He-scaled random weights, small biases and plain statistics.
std::vector<float> random_set(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> set(kValues, 0.0f);
  for (const SlotLayout& l : layout()) {
    const float scale = std::sqrt(2.0f / static_cast<float>(l.inputs * (l.conv3 ? 9 : 1)));
    for (std::size_t i = 0; i < l.weight_count(); ++i) set[l.weights_at + i] = scale * n(rng);
    for (std::size_t i = 0; i < l.outputs; ++i) set[l.biases_at + i] = 0.05f * n(rng);
  }
  for (std::size_t i = 0; i < em::kFeatureCount; ++i) {
    set[kMeansAt + i] = 0.3f;
    set[kDevsAt + i] = 0.5f;
  }
  return set;
}

std::vector<float> random_input(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> in(em::kInputSize);
  for (float& v : in) v = u(rng);
  return in;
}

std::vector<std::uint8_t> random_rgba(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = i % 4 == 3 ? 255 : rng() & 0xFF;
  return p;
}

TEST(Layout, FillsTheVariantWithStatistics) {
  const auto& l = layout();
  EXPECT_EQ(l[0].weights_at, 0u);
  EXPECT_EQ(l[0].biases_at, 432u);
  EXPECT_EQ(l[6].weight_count(), 6912u);
  EXPECT_EQ(l[10].biases_at + l[10].outputs, kLayerValues);
}

// Training must see the very grid the engine predicts, so the sums run in the same order.
TEST(Forward, GivesTheEnginesGridBitForBit) {
  const auto set = random_set(3);
  const auto input = random_input(4);
  auto model = em::GridModel::from_bytes(std::as_bytes(std::span(set)));
  ASSERT_TRUE(model.has_value());
  const auto want = em::predict_grid(*model, input);
  Trace t;
  forward(pack(set), input, t);
  ASSERT_EQ(t.grid.size(), want.size());
  EXPECT_EQ(std::memcmp(t.grid.data(), want.data(), want.size() * sizeof(float)), 0);
}

// The backward pass against central differences of a random linear loss on the grid. Each
// slot's weights, and then its biases, are moved together along a random unit direction: the
// numeric slope must equal the backward pass's gradient along it. A gradient written to the
// wrong layout, a missing ReLU mask or a lost path would each break the slope of its slot.
TEST(Backward, MatchesFiniteDifferencesInEverySlot) {
  auto set = random_set(11);
  const auto input = random_input(12);
  std::mt19937 rng(13);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> r(em::kGridSize);
  for (float& v : r) v = n(rng);
  auto loss = [&](const std::vector<float>& s) {
    Trace t;
    forward(pack(s), input, t);
    double sum = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) sum += static_cast<double>(r[i]) * t.grid[i];
    return sum;
  };
  Trace t;
  const Net net = pack(set);
  forward(net, input, t);
  std::vector<float> grad(kValues, 0.0f);
  backward(net, t, r, grad);

  for (std::size_t s = 0; s < layout().size(); ++s) {
    const SlotLayout& l = layout()[s];
    for (const auto& [from, count] : {std::pair{l.weights_at, l.weight_count()},
                                      std::pair{l.biases_at, l.outputs}}) {
      std::vector<double> u(count);
      double norm = 0.0;
      for (double& v : u) {
        v = n(rng);
        norm += v * v;
      }
      double slope = 0.0;
      for (std::size_t i = 0; i < count; ++i) {
        u[i] /= std::sqrt(norm);
        slope += u[i] * grad[from + i];
      }
      const double h = 2e-3;
      auto moved = [&](double by) {
        auto c = set;
        for (std::size_t i = 0; i < count; ++i) c[from + i] += static_cast<float>(by * u[i]);
        return loss(c);
      };
      const double fd = (moved(h) - moved(-h)) / (2.0 * h);
      // Single-precision sums and the ReLU kinks a step crosses leave the numeric slope a few
      // percent off; a wrong layout or a lost path is off by its whole size.
      EXPECT_NEAR(fd, slope, 0.1 * std::max(std::abs(slope), 1.0))
          << "slot " << s << (from == l.weights_at ? " weights" : " biases");
    }
  }
  // Single values of the smooth last layer, one by one.
  for (std::size_t at : {layout()[10].weights_at + 5, layout()[10].biases_at + 40}) {
    const float keep = set[at];
    set[at] = keep + 1e-2f;
    const double up = loss(set);
    set[at] = keep - 1e-2f;
    const double down = loss(set);
    set[at] = keep;
    EXPECT_NEAR((up - down) / 2e-2, grad[at], 0.01 * std::max(std::abs(grad[at]), 1.0f));
  }
  for (std::size_t i = kMeansAt; i < kValues; ++i) EXPECT_EQ(grad[i], 0.0f);
}

TEST(SliceLoss, GradientMatchesFiniteDifferences) {
  const std::uint32_t w = 24, h = 16;
  const auto photo = random_rgba(w, h, 5);
  const auto target = random_rgba(w, h, 6);
  std::vector<float> grid = em::identity_grid();
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0.0f, 0.05f);
  for (float& v : grid) v += n(rng);
  std::vector<float> dgrid(grid.size(), 0.0f);
  slice_loss(grid, photo, target, w, h, dgrid);
  // The coefficients the photo actually reads: the largest gradients.
  std::vector<std::size_t> order(grid.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::partial_sort(order.begin(), order.begin() + 20, order.end(), [&](auto a, auto b) {
    return std::abs(dgrid[a]) > std::abs(dgrid[b]);
  });
  for (std::size_t k = 0; k < 20; ++k) {
    const std::size_t at = order[k];
    const float keep = grid[at];
    const float eps = 1e-3f;
    grid[at] = keep + eps;
    const double up = slice_loss(grid, photo, target, w, h, {});
    grid[at] = keep - eps;
    const double down = slice_loss(grid, photo, target, w, h, {});
    grid[at] = keep;
    const double fd = (up - down) / (2.0 * eps);
    EXPECT_NEAR(fd, dgrid[at], 0.02 * std::abs(fd) + 1e-6) << "coefficient " << at;
  }
}

TEST(Slice, IdentityGridKeepsThePhoto) {
  const auto photo = random_rgba(9, 7, 8);
  EXPECT_EQ(slice_image(em::identity_grid(), photo, 9, 7), photo);
  EXPECT_NEAR(slice_loss(em::identity_grid(), photo, photo, 9, 7, {}), 0.0, 1e-12);
}

}  // namespace
}  // namespace tools
