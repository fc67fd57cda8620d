#include "engine/cull/fps.h"

#include <gtest/gtest.h>

namespace engine::cull::fps {
namespace {

std::vector<Item> at(std::initializer_list<std::int64_t> times, float score = 0.5f) {
  std::vector<Item> items;
  for (auto t : times) items.push_back({t, score, false});
  return items;
}

TEST(FpsLimit, WindowsOfOneSecond) {
  EXPECT_TRUE(thin({}, 3).empty());
  const auto three = at({0, 400, 1000});
  EXPECT_EQ(thin(three, 0), (std::vector<bool>{true, true, true}));
  // 400 shares a window with each of the others.
  EXPECT_EQ(thin(three, 1), (std::vector<bool>{true, false, true}));
  // Exactly 1,000 ms apart never compete.
  EXPECT_EQ(thin(at({0, 1000, 2000}), 1), (std::vector<bool>{true, true, true}));
  // Input order does not matter, only the times.
  EXPECT_EQ(thin(at({1000, 0, 400}), 1), (std::vector<bool>{true, true, false}));
}

TEST(FpsLimit, HighestScoresWin) {
  std::vector<Item> ten;
  const float scores[] = {0.1f, 0.9f, 0.3f, 0.8f, 0.2f, 0.7f, 0.4f, 0.05f, 0.6f, 0.5f};
  for (int i = 0; i < 10; ++i) ten.push_back({i * 100, scores[i], false});
  const auto keep = thin(ten, 3);
  const std::vector<bool> want = {false, true, false, true, false, true, false, false, false, false};
  EXPECT_EQ(keep, want);
}

TEST(FpsLimit, ForcedPhotosStayAndFillTheWindow) {
  std::vector<Item> items = {{0, 0.1f, true}, {100, 0.2f, true}, {500, 0.99f, false},
                             {1050, 0.99f, false}, {2200, 0.5f, false}};
  const auto keep = thin(items, 1);
  // Both forced kept; 500 and 1,050 lie within 1,000 ms of them; 2,200 is free.
  EXPECT_EQ(keep, (std::vector<bool>{true, true, false, false, true}));
}

TEST(FpsLimit, EqualScoresSpreadOutInTime) {
  // Four photos with equal scores, N = 2: the first pick is the earliest in score order (input
  // position), the second the one farthest from it.
  const auto keep = thin(at({0, 300, 600, 900}), 2);
  EXPECT_EQ(keep, (std::vector<bool>{true, false, false, true}));
  // Scores within 1e-4 count as equal; a clearly higher score goes first.
  std::vector<Item> items = {{0, 0.5f, false}, {300, 0.50005f, false}, {900, 0.6f, false}};
  EXPECT_EQ(thin(items, 1), (std::vector<bool>{false, false, true}));
}

}  // namespace
}  // namespace engine::cull::fps
