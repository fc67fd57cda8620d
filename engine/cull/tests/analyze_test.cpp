#include "engine/cull/analyze.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "engine/jpeg/jpeg.h"
#include "engine/tests/jpeg_maker.h"
#include "engine/tests/raw_fixture.h"

namespace engine::cull::analyze {
namespace {

Detection person(float x0, float y0, float x1, float y1, float score = 0.9f) {
  return {score, x0, y0, x1, y1, 0};
}

TEST(PickSubject, PersonsOnlyByWeightOrByTheFollowedBox) {
  // Equal weights: the later one wins.
  const std::vector<Detection> twins = {person(0.1f, 0.1f, 0.3f, 0.5f), person(0.7f, 0.1f, 0.9f, 0.5f)};
  EXPECT_EQ(pick_subject(twins, std::nullopt), 1u);
  // Cars are never subjects; a person of area 0.004 or less neither.
  const std::vector<Detection> others = {{0.9f, 0.1f, 0.1f, 0.9f, 0.9f, 2},
                                         person(0.5f, 0.5f, 0.54f, 0.59f)};
  EXPECT_FALSE(pick_subject(others, std::nullopt));
  EXPECT_FALSE(pick_subject({}, std::nullopt));

  // A runner followed from the previous frame keeps the subject against a larger bystander.
  const std::vector<Detection> frame3 = {person(0.40f, 0.2f, 0.55f, 0.8f),
                                         person(0.05f, 0.0f, 0.35f, 1.0f)};
  EXPECT_EQ(pick_subject(frame3, std::nullopt), 1u);
  EXPECT_EQ(pick_subject(frame3, Box{0.42f, 0.2f, 0.57f, 0.8f}), 0u);
  // A previous box that overlaps nobody by 0.3: back to the weight rule.
  EXPECT_EQ(pick_subject(frame3, Box{0.8f, 0.8f, 0.9f, 0.9f}), 1u);
}

TEST(Records, FailureRecordAndQuantisedBoxes) {
  const CullRecord r = failure_record(7);
  EXPECT_EQ(r.facts.flags, kFailed);
  EXPECT_EQ(r.facts.index, 7u);
  EXPECT_EQ(r.facts.time_ms, kNoTime);
  EXPECT_TRUE(std::isnan(r.facts.style));
  EXPECT_TRUE(std::isnan(r.facts.eyes_open));
  EXPECT_FALSE(r.subject);
  EXPECT_EQ(to_thousandths({0.001f, 0.2f, 0.5f, 0.9f}), (Box16{1, 200, 500, 900}));
  EXPECT_EQ(to_thousandths({-1, 0.0005f, 2, 0.9996f}), (Box16{0, 1, 1000, 1000}));
}

TEST(Records, DefaultFrameRateFromTheBusiestBurst) {
  CullAnalysis a;
  for (int i = 0; i < 11; ++i) {
    CullFacts f;
    f.time_ms = 10'000 + i * 90;
    a.facts.push_back(f);
  }
  a.facts.push_back(CullFacts{});  // no time
  a.bursts = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {11}};
  EXPECT_EQ(a.default_fps(), 10u);
  a.bursts = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10}, {11}};
  EXPECT_EQ(a.default_fps(), 0u);
  EXPECT_EQ(CullAnalysis{}.default_fps(), 0u);
}

// Grid rows along the axes: photos with the same axis look alike.
std::vector<float> grids(std::initializer_list<int> axes) {
  std::vector<float> m;
  for (int axis : axes) {
    std::vector<float> row(64, 0.0f);
    if (axis >= 0) row[static_cast<std::size_t>(axis)] = 1.0f;
    m.insert(m.end(), row.begin(), row.end());
  }
  return m;
}

std::vector<CullFacts> facts_of(std::size_t n) {
  std::vector<CullFacts> f(n);
  for (std::size_t i = 0; i < n; ++i) f[i].index = static_cast<std::uint32_t>(i);
  return f;
}

TEST(Style, NoLikedPhotoAndNoUsableTaste) {
  auto facts = facts_of(3);
  facts[0].box = {100, 100, 500, 900};
  const auto m = grids({0, 1, 2});
  StyleResult r = style_scores(facts, m, {}, {}, std::nullopt);
  EXPECT_FALSE(r.has_style);
  EXPECT_EQ(r.threshold, 0.0f);
  for (const auto& f : facts) EXPECT_TRUE(std::isnan(f.style));
  TasteStatsStored seven;
  seven.count = 7;
  r = style_scores(facts, m, {}, {}, seven);
  EXPECT_FALSE(r.has_style);
}

TEST(Style, LikedPhotosThatFailedFallBackToTheStoredTaste) {
  auto facts = facts_of(3);
  facts[1].box = {300, 200, 700, 900};
  const auto m = grids({-1, 1, 2});  // photo 0 failed: zero row
  TasteStatsStored taste;
  taste.count = 8;
  // Eight photos framed exactly like photo 1 (size sqrt(0.4 x 0.7), centre 0.5/0.55, height 0.7).
  const double size = std::sqrt(0.4 * 0.7);
  const double feat[5] = {size, 0.5, 0.55, 0.7, 0};
  for (int k = 0; k < 5; ++k) {
    taste.sums[k] = 8 * feat[k];
    taste.squares[k] = 8 * feat[k] * feat[k];
  }
  const std::uint32_t liked[] = {0};
  const StyleResult r = style_scores(facts, m, liked, {}, taste);
  EXPECT_TRUE(r.has_style);
  EXPECT_EQ(r.threshold, 0.0f);
  EXPECT_NEAR(facts[1].style, 1.0f, 1e-4f);
  EXPECT_TRUE(std::isnan(facts[0].style));
  EXPECT_TRUE(std::isnan(facts[2].style));  // no box
}

TEST(Style, LikedColoursAndThreshold) {
  // Photos 0 and 1 alike, 2 and 3 different, 4 failed.
  auto facts = facts_of(5);
  const auto m = grids({0, 0, 1, 2, -1});
  const std::uint32_t liked[] = {0};
  StyleResult r = style_scores(facts, m, liked, {}, std::nullopt);
  ASSERT_TRUE(r.has_style);
  EXPECT_NEAR(facts[0].style, facts[1].style, 1e-6f);
  EXPECT_GT(facts[0].style, facts[2].style);
  EXPECT_TRUE(std::isnan(facts[4].style));
  // One liked photo and nothing shown: its own style less 0.15.
  EXPECT_NEAR(r.threshold, std::max(facts[0].style - 0.15f, 0.0f), 1e-6f);

  // Shown photos scoring lower than the liked ones: halfway, capped by the lowest liked score.
  const std::uint32_t shown[] = {0, 2, 3, 4, 9};
  r = style_scores(facts, m, liked, shown, std::nullopt);
  const float liked_mean = facts[0].style;
  const float others = (facts[2].style + facts[3].style) / 2;  // 4 has no score, 9 is past the end
  ASSERT_GT(liked_mean, others);
  EXPECT_NEAR(r.threshold, std::min((liked_mean + others) / 2, facts[0].style), 1e-6f);

  // A liked photo without a box still shapes the colours but not the framing.
  facts[1].box = {100, 100, 300, 300};
  r = style_scores(facts, m, liked, {}, std::nullopt);
  EXPECT_NEAR(facts[1].style, facts[0].style, 1e-6f);
}

TEST(Style, FramingJoinsTheColourScore) {
  auto facts = facts_of(3);
  facts[0].box = {300, 200, 700, 900};
  facts[1].box = {300, 200, 700, 900};
  facts[2].box = {0, 0, 100, 100};
  const auto m = grids({0, 0, 0});  // same colours: colour score 0.5 for all
  const std::uint32_t liked[] = {0};
  style_scores(facts, m, liked, {}, std::nullopt);
  EXPECT_NEAR(facts[1].style, 0.6f * 0.5f + 0.4f, 1e-5f);
  EXPECT_LT(facts[2].style, 0.31f);
}

TEST(Lookups, GridRowsAndTheEdgeSwitch) {
  std::vector<float> m = grids({0, -1});
  EXPECT_TRUE(grid_at(m, 0));
  EXPECT_FALSE(grid_at(m, 1));
  EXPECT_FALSE(grid_at(m, 2));
  m[64 + 5] = NAN;  // a NaN counts as a value
  EXPECT_TRUE(grid_at(m, 1));

  EXPECT_EQ(edge_from(std::nullopt, true), 1280u);
  EXPECT_EQ(edge_from(std::nullopt, false), 640u);
  EXPECT_EQ(edge_from(std::string("127"), true), 1280u);
  EXPECT_EQ(edge_from(std::string("4097"), false), 640u);
  EXPECT_EQ(edge_from(std::string(" +4096 "), false), 4096u);
  EXPECT_EQ(edge_from(std::string("128"), true), 128u);
  EXPECT_EQ(edge_from(std::string("12a"), true), 1280u);
}

TEST(Orient, EveryExifOrientation) {
  // 3 x 2 image whose pixels hold their own index.
  RgbImage img{{}, 3, 2};
  for (std::uint8_t i = 0; i < 6; ++i) img.pixels.insert(img.pixels.end(), {i, i, i});
  auto firsts = [](const RgbImage& r) {
    std::vector<int> v;
    for (std::size_t i = 0; i < r.pixels.size(); i += 3) v.push_back(r.pixels[i]);
    return v;
  };
  EXPECT_EQ(firsts(orient(img, 1)), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(firsts(orient(img, 2)), (std::vector<int>{2, 1, 0, 5, 4, 3}));
  EXPECT_EQ(firsts(orient(img, 3)), (std::vector<int>{5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(firsts(orient(img, 4)), (std::vector<int>{3, 4, 5, 0, 1, 2}));
  EXPECT_EQ(firsts(orient(img, 5)), (std::vector<int>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(firsts(orient(img, 6)), (std::vector<int>{3, 0, 4, 1, 5, 2}));
  EXPECT_EQ(firsts(orient(img, 7)), (std::vector<int>{5, 2, 4, 1, 3, 0}));
  EXPECT_EQ(firsts(orient(img, 8)), (std::vector<int>{2, 5, 1, 4, 0, 3}));
  EXPECT_EQ(orient(img, 6).width, 2u);
  EXPECT_EQ(firsts(orient(img, 9)), firsts(img));
}

// The photo input judges a photo by what it is: a raw whose embedded preview is too small by its
// own development, a cut JPEG not at all.
TEST(PhotoInput, SmallRawPreviewsAndCutJpegs) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("dravik-photo-input-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto put = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  std::vector<std::uint8_t> red(std::size_t{160} * 120 * 3);
  for (std::size_t i = 0; i < red.size(); i += 3) red[i] = 220;
  const auto nef_like = testing::DngWithPreview{
      .preview_jpeg = testing::make_jpeg(testing::JpegFixture{}.size(160, 120).with(red)),
      .preview_width = 160,
      .preview_height = 120,
      .raw_width = 96,
      .raw_height = 64}.write();
  const auto raw = load_photo(put("small-preview.dng", nef_like), nullptr, 640);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_NE(raw->width, 160u);  // developed, not the 160 x 120 preview
  EXPECT_GE(std::min(raw->width, raw->height), 32u);

  std::vector<std::uint8_t> texture(std::size_t{256} * 256 * 3);
  for (std::size_t i = 0; i < texture.size(); ++i) texture[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  auto whole = testing::make_jpeg(testing::JpegFixture{}.size(256, 256).with(texture));
  ASSERT_TRUE(load_photo(put("whole.jpg", whole), nullptr, 640));
  whole.resize(whole.size() / 2);
  const auto cut = load_photo(put("cut.jpg", whole), nullptr, 640);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), jpeg::kDamagedJpeg);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace engine::cull::analyze
