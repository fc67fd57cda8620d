// Person-part segmentation over small generated networks whose output is a planted class map.
#include "engine/partes.h"

#include <algorithm>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/onnx/test_model.h"

namespace engine::partes {
namespace {

// The grid is 256 cells a side, as the 1024-pixel crop at four columns a cell further down shows,
// so this is 65536 cells, indexed row by row.
constexpr std::size_t kCells = static_cast<std::size_t>(kGrid) * kGrid;

// Unnormalised scores: background everywhere, skin where `person` says so.
std::vector<float> planted_scores(const std::vector<std::uint8_t>& person) {
  // Scores lie cell by cell, kClasses values each, with class 0 for background and class 3 for
  // skin. The planted class scores 5 against 0 for the rest.
  std::vector<float> s(kCells * kClasses, 0.0f);
  for (std::size_t i = 0; i < kCells; ++i) s[i * kClasses + (person[i] ? 3 : 0)] = 5.0f;
  return s;
}

// The answer is the same whatever the input, so a crop gets the planted map back as if it filled
// that crop. `planted` must hold kCells * classes values; a `classes` other than kClasses gives a
// model whose output has the wrong size.
std::vector<std::byte> network(const std::vector<float>& planted, std::int64_t classes = kClasses) {
  return platform_onnx::test_model::constant_output(
      {"image", {1, kGrid, kGrid, 3}, "scores", {1, kGrid, kGrid, classes}, planted});
}

// Checks no bounds, so the caller must keep the rectangle inside the grid. Rectangles may overlap,
// since a cell set twice still holds 1.
void fill_rect(std::vector<std::uint8_t>& m, int x0, int y0, int w, int h) {
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) m[static_cast<std::size_t>(y) * kGrid + x] = 1;
}

// Three nested square rings, each a component whose box is nearly the whole grid.
std::vector<std::uint8_t> three_rings() {
  std::vector<std::uint8_t> m(kCells, 0);
  for (int k = 0; k < 3; ++k) {
    // The rings start at 0, 4 and 8 and are 256, 248 and 240 cells wide. Each is 2 thick, which
    // leaves 2 empty cells before the next; without that gap they would merge into one component.
    const int o = 4 * k, n = kGrid - 2 * o;
    fill_rect(m, o, o, n, 2);
    fill_rect(m, o, o + n - 2, n, 2);
    fill_rect(m, o, o, 2, n);
    fill_rect(m, o + n - 2, o, 2, n);
  }
  return m;
}

std::vector<std::uint8_t> grey(std::uint32_t w, std::uint32_t h) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 128);
}

ClassMap uniform_map(float background, float skin) {
  ClassMap m(kCells * kClasses, 0.0f);
  for (std::size_t i = 0; i < kCells; ++i) {
    m[i * kClasses] = background;
    m[i * kClasses + 3] = skin;
  }
  return m;
}

TEST(PersonParts, PeopleBoxesKeepTheSixLargestComponentsOver98Pixels) {
  std::vector<std::uint8_t> m(kCells, 0);
  // Areas 200, 300, 150, 400, 120, 250, 110 and 98, deliberately out of order because the result
  // must come back largest first.
  const int sizes[][2] = {{20, 10}, {30, 10}, {15, 10}, {40, 10}, {12, 10}, {25, 10}, {11, 10}, {7, 14}};
  int y = 0;
  for (const auto& s : sizes) {
    fill_rect(m, 3, y, s[0], s[1]);
    // Two empty rows keep neighbours apart; touching rectangles would be counted as one component.
    y += s[1] + 2;
  }
  const auto people = people_boxes(m);
  ASSERT_EQ(people.size(), 6u);
  const std::size_t expected[] = {400, 300, 250, 200, 150, 120};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(people[i].pixels, expected[i]);
  // Box ends are exclusive. Three rectangles of 10 rows plus 2 empty ones precede the 40 x 10 one,
  // so it starts at y 36 and runs from x 3 to 43.
  EXPECT_EQ(people[0].box, (Box{3, 36, 43, 46}));
}

TEST(PersonParts, CropsForAPersonByHowMuchOfThePhotoItCovers) {
  // Wider than tall and more than half the photo: the box and 3 x 2 tiles.
  const auto wide = crops_for_person({100, 50, 900, 750}, 1000, 800);
  ASSERT_EQ(wide.size(), 7u);
  // The box is 800 x 700 and a tile is 1.3 times its share of it: 800 / 3 * 1.3 gives 346 and 700
  // / 2 * 1.3 gives 455. Tiles therefore overlap, and the last ones end on the box's far edges,
  // 900 - 346 = 554 and 750 - 455 = 295.
  EXPECT_EQ(wide[1], (Box{100, 50, 446, 505}));
  EXPECT_EQ(wide[3], (Box{554, 50, 900, 505}));
  EXPECT_EQ(wide[6], (Box{554, 295, 900, 750}));
  // Taller than wide: 2 x 3 tiles, row by row.
  const auto tall = crops_for_person({0, 0, 600, 1000}, 1000, 1000);
  ASSERT_EQ(tall.size(), 7u);
  EXPECT_EQ(tall[2], (Box{210, 0, 600, 433}));
  // The middle row starts at half the slack: (1000 - 433) / 2 gives 283 after truncation.
  EXPECT_EQ(tall[3], (Box{0, 283, 390, 716}));
  EXPECT_EQ(crops_for_person({0, 0, 100, 63}, 1000, 1000).size(), 1u);
  const auto top = crops_for_person({0, 0, 100, 200}, 1000, 1000);
  ASSERT_EQ(top.size(), 2u);
  // The second crop is the top 35 % of the box, 70 of its 200 rows.
  EXPECT_EQ(top[1], (Box{0, 0, 100, 70}));
}

TEST(PersonParts, CropInputAveragesSamplesOfEachCell) {
  constexpr std::uint32_t w = 1100, h = 300;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      // The four columns that fall into cell c all hold c, so their mean is c exactly. Left of x
      // 50 the subtraction wraps, but the box excludes those columns.
      p[0] = static_cast<std::uint8_t>((x - 50) / 4);
      p[1] = 102;
      p[2] = 255;
    }
  const auto in = crop_input(px, w, {50, 10, 1074, 266});  // 1024 x 256: four columns a cell
  ASSERT_EQ(in.size(), kCells * 3);
  for (int c : {0, 17, 255}) {
    EXPECT_FLOAT_EQ(in[(static_cast<std::size_t>(100) * kGrid + c) * 3], c / 255.0f);
  }
  EXPECT_FLOAT_EQ(in[1], 0.4f);
  EXPECT_FLOAT_EQ(in[2], 1.0f);
}

// The sampling rule written out cell by cell, against the input built a band of rows at a time:
// spans stepped by two, single pixels repeated by a box smaller than the grid, one column, a
// box of a few rows.
TEST(PersonParts, CropInputEqualsTheCellByCellRuleOnUnevenBoxes) {
  constexpr std::uint32_t w = 2311, h = 1931;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t ch = 0; ch < 4; ++ch)
        px[(static_cast<std::size_t>(y) * w + x) * 4 + ch] =
            static_cast<std::uint8_t>((x * 31 + y * 17 + ch * 101) ^ (x * y >> 3));
  struct Span {
    std::uint32_t first, end, step;
  };
  // Source pixels of cell i, end exclusive. An extent of 2311 gives cell 0 the span 0 to 9 with
  // step 2, so samples 0, 2, 4, 6 and 8. When the extent is below the grid, `first + 1` keeps at
  // least one pixel in the span and neighbouring cells share it.
  auto span = [](std::uint32_t extent, std::uint32_t i) {
    const std::uint32_t first = static_cast<std::uint32_t>(std::uint64_t{extent} * i / kGrid);
    const std::uint32_t next = static_cast<std::uint32_t>(std::uint64_t{extent} * (i + 1) / kGrid);
    const std::uint32_t end = std::min(extent, std::max(first + 1, next));
    return Span{first, end, std::max<std::uint32_t>(1, (end - first) / 4)};
  };
  for (const Box box : {Box{0, 0, w, h}, Box{5, 3, 1018, 709}, Box{100, 200, 300, 330}, Box{1, 1, 2, h},
                        Box{7, 1900, w, 1931}}) {
    const auto in = crop_input(px, w, box);
    ASSERT_EQ(in.size(), kCells * 3);
    // Mismatches are counted, so a broken rule reports one failure per box instead of up to
    // 196608.
    std::size_t differing = 0;
    for (std::uint32_t r = 0; r < static_cast<std::uint32_t>(kGrid); ++r) {
      const Span rs = span(box.y1 - box.y0, r);
      for (std::uint32_t c = 0; c < static_cast<std::uint32_t>(kGrid); ++c) {
        const Span cs = span(box.x1 - box.x0, c);
        std::uint32_t sum[3] = {0, 0, 0}, n = 0;
        for (std::uint32_t y = rs.first; y < rs.end; y += rs.step)
          for (std::uint32_t x = cs.first; x < cs.end; x += cs.step, ++n)
            for (int ch = 0; ch < 3; ++ch)
              sum[ch] += px[((static_cast<std::size_t>(box.y0) + y) * w + box.x0 + x) * 4 + ch];
        // The comparison below is exact, so the rounding must match too: an integer sum, then one
        // multiplication by this reciprocal. Dividing the sum directly could differ in the last
        // bit.
        const float scale = 1.0f / (static_cast<float>(n) * 255.0f);
        for (int ch = 0; ch < 3; ++ch)
          if (in[(static_cast<std::size_t>(r) * kGrid + c) * 3 + ch] != static_cast<float>(sum[ch]) * scale)
            ++differing;
      }
    }
    EXPECT_EQ(differing, 0u) << "box " << box.x0 << "," << box.y0 << " - " << box.x1 << "," << box.y1;
  }
}

TEST(PersonParts, ComposeScalesToAThousandPixelsAndPrefersTheSmallerCrop) {
  const auto empty = compose(4000, 6000, {});
  // The long side is brought to 1024, and 4000 * 1024 / 6000 = 682.67 is truncated. With no crops
  // the masks still have their full size.
  EXPECT_EQ(empty.width, 682u);
  EXPECT_EQ(empty.height, 1024u);
  EXPECT_EQ(empty.skin.size(), 682u * 1024u);

  const Crop crops[] = {{{0, 0, 100, 100}, uniform_map(0.1f, 0.4f)}, {{0, 0, 50, 50}, uniform_map(0.2f, 0.8f)},
                        {{0, 0, 40, 40}, uniform_map(0.9f, 0.7f)}};  // this one sees no person
  const auto parts = compose(200, 100, crops);
  ASSERT_EQ(parts.width, 200u);
  // Pixel (10, 10) lies in all three crops. The 40 crop is passed over although it is the
  // smallest, so the 50 crop decides: 0.8 * 255 = 204.
  EXPECT_EQ(parts.skin[10 * 200 + 10], 204);   // inside the 50 crop
  EXPECT_EQ(parts.person[10 * 200 + 10], 204);
  EXPECT_EQ(parts.skin[10 * 200 + 70], 102);   // only the 100 crop
  EXPECT_EQ(parts.skin[10 * 200 + 150], 0);    // no crop
  EXPECT_EQ(parts.person[10 * 200 + 150], 0);
}

TEST(PersonParts, ThreeLargePersonsRunTheFirstSixteenCrops) {
  testing::use_model(network(planted_scores(three_rings())));
  const auto px = grey(256, 256);
  const auto parts = segment(px, 256, 256);
  // Even the smallest ring's box covers (240 / 256)² = 0.88 of the photo, over half, so each ring
  // asks for the box and six tiles: 3 * 7 = 21 crops.
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(testing::inputs_run(), 17u);  // the whole photo, then 16 of the 21 crops
  EXPECT_EQ(parts->width, 256u);
  EXPECT_EQ(parts->skin.size(), 256u * 256u);
  EXPECT_GE(*std::max_element(parts->skin.begin(), parts->skin.end()), 128);
}

TEST(PersonParts, NoneWithoutRunningForATinyPhotoOrAWrongBuffer) {
  testing::use_model(network(planted_scores(three_rings())));
  EXPECT_FALSE(segment(grey(15, 4000), 15, 4000).has_value());
  EXPECT_FALSE(segment(grey(64, 64), 64, 65).has_value());
  // Both refusals must come before any session is opened. The zeros also rely on use_model
  // starting with a fresh count and an empty pool.
  EXPECT_EQ(testing::inputs_run(), 0u);
  EXPECT_EQ(testing::pool_size(), 0u);
}

TEST(PersonParts, NoneWhenThePeopleAreTooSmallOrTheOutputHasAnotherSize) {
  std::vector<std::uint8_t> specks(kCells, 0);
  fill_rect(specks, 10, 10, 7, 14);  // 98 pixels
  testing::use_model(network(planted_scores(specks)));
  EXPECT_FALSE(segment(grey(64, 64), 64, 64).has_value());
  // Only the whole photo was run: 98 pixels is not over the limit, so there was no person to crop.
  EXPECT_EQ(testing::inputs_run(), 1u);

  testing::use_model(network(std::vector<float>(kCells * 5, 0.0f), 5));
  const ModelInput input(kCells * 3, 0.5f);
  auto maps = run_model(std::span(&input, 1));
  ASSERT_FALSE(maps.has_value());
  EXPECT_EQ(maps.error(), "saída do modelo com tamanho inesperado");
  EXPECT_FALSE(segment(grey(64, 64), 64, 64).has_value());
  EXPECT_EQ(testing::pool_size(), 1u);  // the session went back after its failed run
}

TEST(PersonParts, ConcurrentCallsTakeTheirOwnSessions) {
  testing::use_model(network(planted_scores(three_rings())));
  // Without the latch one thread could finish and return its session before the other asked for
  // one, and the pool would end with 1.
  std::latch both(2);
  testing::on_session([&] { both.arrive_and_wait(); });  // each run holds its session until both do
  const ModelInput input(kCells * 3, 0.5f);
  auto call = [&] { EXPECT_TRUE(run_model(std::span(&input, 1)).has_value()); };
  std::thread a(call), b(call);
  a.join();
  b.join();
  EXPECT_EQ(testing::pool_size(), 2u);
  // The hook must go before the next call: the latch is used up, and counting it down again is
  // undefined behaviour.
  testing::on_session({});
  call();
  EXPECT_EQ(testing::pool_size(), 2u);
}

}  // namespace
}  // namespace engine::partes
