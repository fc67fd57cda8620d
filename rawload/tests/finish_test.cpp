/*
 * Runs the finishing stage on small interleaved RGB float images and compares the stored floats
 * with results worked out another way. The stage works in place: white balance gains, a 3x3 matrix
 * and an exposure gain, then optional profile tables and, after them, an optional look. The plain
 * stage is checked against arithmetic written out in the test, the look against apply_look, and
 * the faster and piecewise entry points against finish_rows, bit for bit. Because the input is
 * overwritten, each test that needs the source values copies the image first. Tables and looks are
 * handed over as pointers to locals that outlive the calls.
 */
#include "rawload/finish.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace rawload::files {
namespace {

using sandrel_raster::Rgb32f;
using sandrel_raw::HsvTable;

// Row-major, as the expected sums read it: entry 3 * c + k weighs input channel k for output c.
// Each row sums to 1, so equal channels stay equal up to rounding, while the negative entries can
// push saturated colours below 0.
const std::array<float, 9> kMatrix{1.2f, -0.1f, -0.1f, -0.05f, 1.1f, -0.05f, 0.0f, -0.2f, 1.2f};

// Values run from a little below 0 to above 1, so a clamp slipped into the stage would show. The
// seed makes the image the same in each run.
Rgb32f random_image(std::size_t w, std::size_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.05f, 1.4f);
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (float& v : img.data) v = d(rng);
  return img;
}

// A varied table: hue shift, saturation and value scales change across the cells.
HsvTable varied_table(std::uint64_t hues, std::uint64_t sats, std::uint64_t vals, bool srgb) {
  HsvTable t;
  t.hue_divisions = hues;
  t.sat_divisions = sats;
  t.val_divisions = vals;
  t.srgb_value = srgb;
  // A table without a value axis still has one layer of cells, hence the max: 9 x 3 x 0 would give
  // no entries, while 9 x 3 x 1 gives 27.
  const std::uint64_t n = hues * sats * std::max<std::uint64_t>(vals, 1);
  // The periods 23, 17 and 19 share no factor, so a combination of the three values comes back
  // only after 7429 entries, and reading a wrong cell changes the result. Hue shifts run from -11
  // to 11, saturation scales from 0.8 to 1.12 and value scales from 0.85 to 1.12.
  for (std::uint64_t i = 0; i < n; ++i)
    t.entries.push_back({float(int(i % 23) - 11), 0.8f + 0.02f * float(i % 17),
                         0.85f + 0.015f * float(i % 19)});
  return t;
}

TEST(FinishRows, WithoutTablesOrLookTheStageIsLinear) {
  Rgb32f img = random_image(7, 5, 1);
  const Rgb32f before = img;
  FinishInputs in;
  in.wb = {2.0f, 1.0f, 1.5f};
  in.matrix = kMatrix;
  in.exposure_gain = 1.5f;
  finish_rows(img, in);
  for (std::size_t i = 0; i < 7 * 5; ++i) {
    const float* s = &before.data[3 * i];
    const float a[3] = {s[0] * 2.0f, s[1], s[2] * 1.5f};
    for (int c = 0; c < 3; ++c) {
      const float w = kMatrix[3 * c] * a[0] + kMatrix[3 * c + 1] * a[1] + kMatrix[3 * c + 2] * a[2];
      // The expected value is not clamped at either end, and the comparison leaves room for a few
      // units of rounding; the next test demands exact bits.
      EXPECT_FLOAT_EQ(img.data[3 * i + c], w * 1.5f);
    }
  }
}

// Without tables or look every pixel of a row is its own balanced, converted and scaled value,
// bit for bit, for rows of every length around eight pixels, with zeros of both signs, NaN,
// infinities and values that overflow on the way (stored as 0).
TEST(FinishRows, WithoutTablesOrLookEveryPixelIsItsOwnBitForBit) {
  const std::vector<float> values{0.25f, -0.0f, 0.0f,  NAN,  INFINITY, -INFINITY, 1.3f, -0.04f,
                                  3e38f, 0.7f,  1e-40f, 0.5f, -2.0f,   0.9f,      1.1f};
  const std::array<float, 3> wb{2.0f, 1.0f, 1.5f};
  const float gain = 1.5f;
  // Comparing bits tells -0.0 from 0.0, which == on floats would not.
  const auto bits = [](float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  for (std::size_t n = 1; n <= 40; ++n) {
    Rgb32f img{sandrel_raster::FloatBuffer(3 * n * 2, 0.0f), n, 2};
    // A step of 4 through 15 values visits each of them before repeating, and n shifts the start.
    // With n = 1 the first pixel takes entries 1, 5 and 9: -0.0, minus infinity and 0.7.
    for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = values[(i * 4 + n) % values.size()];
    const Rgb32f before = img;
    FinishInputs in;
    in.wb = wb;
    in.matrix = kMatrix;
    in.exposure_gain = gain;
    finish_rows(img, in);
    for (std::size_t i = 0; i < 2 * n; ++i) {
      const float* s = &before.data[3 * i];
      const float a[3] = {s[0] * wb[0], s[1] * wb[1], s[2] * wb[2]};
      for (int c = 0; c < 3; ++c) {
        // The order of operations is part of the contract: the sum runs left to right and the gain
        // comes last. Float arithmetic is not associative, so a regrouped or fused form can differ
        // in the last bit.
        const float w =
            (kMatrix[3 * c] * a[0] + kMatrix[3 * c + 1] * a[1] + kMatrix[3 * c + 2] * a[2]) * gain;
        // Infinite red meets the 0 in the matrix's third row and makes a NaN there, which must be
        // stored as 0 like an overflow.
        EXPECT_EQ(bits(img.data[3 * i + c]), bits(std::isfinite(w) ? w : 0.0f))
            << "width " << n << " pixel " << i << " channel " << c;
      }
    }
  }
}

TEST(FinishRows, BlackStaysBlackAndNonFiniteTurnsThePixelBlack) {
  const HsvTable table = varied_table(6, 4, 3, false);
  const auto look = *camera_preview::prophoto_to_rec2020(table);
  const auto maps = sandrel_raw::profile::WorkingMaps{table, table, look.to_prophoto,
                                                      look.from_prophoto};
  // Three pixels: black, one with a NaN red and one with an infinite green. The matrix spreads
  // either value to all three channels, since 0 x NaN is still NaN and no green weight is 0.
  Rgb32f img{{0, 0, 0, NAN, 0.2f, 0.1f, 0.3f, INFINITY, 0.1f}, 3, 1};
  FinishInputs in;
  in.matrix = kMatrix;
  in.exposure_gain = 2.0f;
  in.profile = &maps;
  in.look = &look;
  finish_rows(img, in);
  for (float v : img.data) EXPECT_EQ(v, 0.0f);
}

TEST(FinishRows, ProfileTablesComeBeforeTheLook) {
  const HsvTable hue_sat = varied_table(6, 4, 1, false);
  const HsvTable look_table = varied_table(5, 3, 4, true);
  const HsvTable camera = varied_table(8, 5, 2, false);
  const auto look = *camera_preview::prophoto_to_rec2020(camera);
  const auto maps = sandrel_raw::profile::WorkingMaps{hue_sat, look_table, look.to_prophoto,
                                                      look.from_prophoto};
  FinishInputs in;
  in.wb = {1.8f, 1.0f, 1.4f};
  in.matrix = kMatrix;
  in.exposure_gain = 1.25f;
  in.profile = &maps;
  Rgb32f with_tables = random_image(9, 4, 2);
  Rgb32f both = with_tables;
  finish_rows(with_tables, in);
  // The same inputs run twice, first with the tables alone and then with the look added. Applying
  // the look by hand to the first result must give exactly the second, which would fail if the
  // look ran before the tables.
  in.look = &look;
  finish_rows(both, in);
  for (std::size_t i = 0; i < 9 * 4; ++i) {
    const float* p = &with_tables.data[3 * i];
    const auto expected = camera_preview::apply_look(look, {p[0], p[1], p[2]});
    for (int c = 0; c < 3; ++c) EXPECT_EQ(both.data[3 * i + c], expected[c]);
  }
}

TEST(FinishRowsWithLook, EqualsTheGeneralFormBitForBit) {
  struct Case {
    const char* name;
    HsvTable table;
    std::size_t width;
  };
  // The last table claims more than 2^23 cells (its entries stop early, the rest read as the
  // identity).
  HsvTable huge;
  // 2049 x 4096 x 1 is 8,392,704 cells, just over 2^23 = 8,388,608, while only 1600 entries are
  // stored.
  huge.hue_divisions = 2049;
  huge.sat_divisions = 4096;
  huge.val_divisions = 1;
  huge.entries = varied_table(40, 40, 1, false).entries;
  // Hue shifts of up to +-660 degrees: shifted hues fall more than a turn either side.
  HsvTable turned = varied_table(9, 3, 1, false);
  for (auto& e : turned.entries) e[0] *= 60.0f;
  // The widths cover rows of whole groups of eight pixels (16, 40), rows with a remainder (37, 21)
  // and one shorter than a group (5).
  const Case cases[] = {
      {"linear value axis", varied_table(6, 5, 4, false), 37},
      {"sRGB value axis", varied_table(12, 6, 8, true), 16},
      {"no value axis", varied_table(9, 3, 1, false), 5},
      {"more than 2^23 cells", huge, 21},
      {"hue shifts past a turn", turned, 40},
  };
  for (const Case& c : cases) {
    const auto look = *camera_preview::prophoto_to_rec2020(c.table);
    FinishInputs in;
    in.wb = {2.1f, 1.0f, 1.6f};
    in.matrix = kMatrix;
    in.exposure_gain = 0.8f;
    in.look = &look;
    Rgb32f general = random_image(c.width, 6, 3);
    // Green of the second pixel and red of the fourth. Both fall in the first row even at width 5,
    // and they are planted before the copy so that both forms get them.
    general.data[4] = NAN;
    general.data[9] = -1.0f;
    Rgb32f fast = general;
    finish_rows(general, in);
    finish_rows_with_look(fast, in);
    EXPECT_EQ(std::memcmp(general.data.data(), fast.data.data(), general.data.size() * 4), 0)
        << c.name;
  }
}

// A row finished in two pieces of any lengths, or as part of a row of another length, gives
// the whole-image forms' bits: each row is cut at every place, for the plain stage, a look, and
// profile tables with a look.
TEST(FinishRow, PiecesOfAnyLengthGiveTheWholeImageFormsBits) {
  const HsvTable camera = varied_table(9, 3, 1, false);
  const auto look = *camera_preview::prophoto_to_rec2020(camera);
  const auto maps = sandrel_raw::profile::WorkingMaps{varied_table(6, 4, 1, false),
                                                      varied_table(5, 3, 4, true),
                                                      look.to_prophoto, look.from_prophoto};
  // Form 0 is the plain stage, 1 a look alone and 2 profile tables with a look. Only form 1 goes
  // through finish_rows_with_look, and the last argument of finish_row makes the same choice.
  for (int form = 0; form < 3; ++form) {
    FinishInputs in;
    in.wb = {2.1f, 1.0f, 1.6f};
    in.matrix = kMatrix;
    in.exposure_gain = 0.8f;
    if (form >= 1) in.look = &look;
    if (form == 2) in.profile = &maps;
    Rgb32f whole = random_image(21, 3, 5);
    whole.data[7] = NAN;
    const Rgb32f source = whole;
    if (form == 1) {
      finish_rows_with_look(whole, in);
    } else {
      finish_rows(whole, in);
    }
    // The cut runs from 0 to the full width inclusive, so at both ends one piece is empty and
    // finish_row has to accept a count of 0.
    for (std::size_t cut = 0; cut <= whole.width; ++cut) {
      Rgb32f pieces = source;
      for (std::size_t y = 0; y < pieces.height; ++y) {
        float* row = pieces.data.data() + 3 * y * pieces.width;
        finish_row(row, cut, in, form == 1);
        finish_row(row + 3 * cut, pieces.width - cut, in, form == 1);
      }
      EXPECT_EQ(std::memcmp(whole.data.data(), pieces.data.data(), whole.data.size() * 4), 0)
          << form << " " << cut;
    }
  }
}

}  // namespace
}  // namespace rawload::files
