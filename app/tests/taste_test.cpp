/*
 * Checks the framing statistics that app::taste keeps for two modes, fast and padrao: their JSON
 * text, the file in the data folder, and the arithmetic that collects, adds and removes them. A
 * mode's statistics are a weight with five sums and five sums of squares. Reading is all or
 * nothing: one bad number refuses the whole text, and load then gives an empty taste in place of
 * an error. Saving, by contrast, reports its failures.
 */
#include "app/taste.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "engine/cull/analyze.h"

namespace {

using app::taste::Stats;
using app::taste::Taste;
namespace fs = std::filesystem;

// How empty statistics are written: whole numbers keep their ".0".
const std::string kZeros = R"({"n":0.0,"sum":[0.0,0.0,0.0,0.0,0.0],"sq":[0.0,0.0,0.0,0.0,0.0]})";
// The text form of one() below; the two must be changed together. Its numbers are written as
// integers, which are accepted where doubles are stored.
const std::string kOne = R"({"n":2,"sum":[1,2,3,4,5],"sq":[1,2,3,4,5]})";

Stats one() { return Stats{2, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}}; }

TEST(TasteFile, ReadsBothFormsAndRefusesEverythingElse) {
  // nullopt means that the text is refused, which differs from Taste{}: "{}" and "[]" are accepted
  // and hold nothing.
  struct Case {
    std::string text;
    std::optional<Taste> want;
  };
  const Taste fast_only{one(), {}};
  const Taste both{one(), one()};
  // In the array form the first element is fast and the second padrao, and a missing one reads as
  // empty statistics. Unknown members are passed over without judging their content, so `outro`
  // may hold a wrong type and even a repeated key, while a repeat among the known members is
  // refused.
  const std::vector<Case> cases = {
      {"{}", Taste{}},
      {"[]", Taste{}},
      {R"({"fast":)" + kOne + "}", fast_only},
      {R"({"padrao":)" + kOne + R"(,"fast":)" + kOne + "}", both},
      {"[" + kOne + "]", fast_only},
      {"[" + kOne + "," + kOne + "]", both},
      {R"({"fast":[2,[1,2,3,4,5],[1,2,3,4,5]]})", fast_only},
      {R"( {"fast":)" + kOne + R"(,"outro":{"n":"x","n":1}} )", fast_only},
      {R"({"fast":{"n":2,"sum":[1,2,3,4,5],"sq":[1,2,3,4,5],"extra":null}})", fast_only},
      // Refused: a negative weight, a number out of range, four sums, a repeated key, text after
      // the object, a missing field, a wrong type, three members, a negative square.
      {R"({"fast":{"n":-1,"sum":[1,2,3,4,5],"sq":[1,2,3,4,5]}})", std::nullopt},
      {R"({"fast":{"n":1e999,"sum":[1,2,3,4,5],"sq":[1,2,3,4,5]}})", std::nullopt},
      {R"({"fast":{"n":2,"sum":[1,2,3,4],"sq":[1,2,3,4,5]}})", std::nullopt},
      {R"({"fast":{"n":2,"n":2,"sum":[1,2,3,4,5],"sq":[1,2,3,4,5]}})", std::nullopt},
      {R"({"fast":)" + kOne + R"(,"fast":)" + kOne + "}", std::nullopt},
      {R"([{"n":2,"n":3,"sum":[1,2,3,4,5],"sq":[1,2,3,4,5]}])", std::nullopt},
      {R"({"fast":)" + kOne + "} x", std::nullopt},
      {R"({"fast":{"n":2,"sum":[1,2,3,4,5]}})", std::nullopt},
      {R"({"fast":{"n":"2","sum":[1,2,3,4,5],"sq":[1,2,3,4,5]}})", std::nullopt},
      {R"({"fast":null})", std::nullopt},
      {"[" + kOne + "," + kOne + "," + kOne + "]", std::nullopt},
      {R"({"fast":{"n":2,"sum":[1,2,3,4,5],"sq":[1,2,-3,4,5]}})", std::nullopt},
      {"5", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(app::taste::parse(c.text), c.want);
  }
}

TEST(TasteFile, WritesCompactlyAndReadsBackTheSameNumbers) {
  // Both modes are written even when empty, with fast first.
  EXPECT_EQ(app::taste::serialize(Taste{}), R"({"fast":)" + kZeros + R"(,"padrao":)" + kZeros + "}");
  // These numbers need all their digits: a third, a value near the small end of the range and the
  // double just above 1. They compare equal afterwards only if nothing was rounded in writing.
  const Taste t{Stats{1.0 / 3, {0.1, 1e-300, -2.5, 123456.789, std::nextafter(1.0, 2.0)}, {0.2, 3e-7, 4, 5, 6}},
                Stats{2000, {}, {}}};
  const std::string text = app::taste::serialize(t);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(app::taste::parse(text), t);
  // A number that is not finite cannot be written as a number, and the file then reads as none.
  Taste bad;
  bad.padrao.sum[2] = std::numeric_limits<double>::infinity();
  const std::string bad_text = app::taste::serialize(bad);
  EXPECT_NE(bad_text.find("null"), std::string::npos);
  EXPECT_FALSE(app::taste::parse(bad_text));
}

TEST(TasteFile, LoadAndSaveInTheDataFolder) {
  std::string pattern = (fs::temp_directory_path() / "taste-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  // Neither folder exists yet: load has to cope with that, and save has to create both.
  const fs::path data = root / "a" / "b";
  EXPECT_EQ(app::taste::load(data), Taste{});
  const Taste t{one(), {}};
  ASSERT_TRUE(app::taste::save(data, t).has_value());
  EXPECT_EQ(app::taste::load(data), t);
  EXPECT_FALSE(fs::exists(data / "selecao-gosto.json.tmp"));
  // Overwrites the good file with a text cut off in the middle, which loads as an empty taste and
  // not as an error.
  std::ofstream(data / "selecao-gosto.json") << "{\"fast\":";
  EXPECT_EQ(app::taste::load(data), Taste{});
  // A folder in the file's place reads as no taste too (a stream reader throws on it).
  fs::remove(data / "selecao-gosto.json");
  fs::create_directories(data / "selecao-gosto.json" / "dentro");
  EXPECT_EQ(app::taste::load(data), Taste{});
  // A data folder that is a file cannot hold the taste: the system's words come back.
  std::ofstream(root / "arquivo") << "x";
  auto failed = app::taste::save(root / "arquivo", t);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().empty());
  fs::remove_all(root);
}

TEST(TasteStats, AddCapsTheWeightAndRemoveResetsWhatIsLeftUnusable) {
  Stats a{1000, {10, 20, 30, 40, 50}, {1, 2, 3, 4, 5}};
  // The weights add up to 2500 but are capped at 2000, and everything is scaled by 2000 / 2500 =
  // 0.8 to match: sum[0] is (10 + 15) * 0.8 = 20 and sq[4] is (5 + 1) * 0.8 = 4.8. The averages
  // stay the same.
  a.add(Stats{1500, {15, 30, 45, 60, 75}, {1, 1, 1, 1, 1}});
  EXPECT_EQ(a.n, 2000);
  EXPECT_DOUBLE_EQ(a.sum[0], 25 * 0.8);
  EXPECT_DOUBLE_EQ(a.sq[4], 6 * 0.8);

  Stats b = one();
  b.add(one());
  EXPECT_EQ(b.n, 4);
  b.remove(one());
  EXPECT_EQ(b, one());
  // The second removal takes the weight from 2 to 0, and nothing may remain of the sums.
  b.remove(one());
  EXPECT_EQ(b, Stats{});
  // Left with a weight of 0.6 but a negative square: reset too.
  Stats c{1.6, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}};
  c.remove(Stats{1, {0, 0, 0, 0, 0}, {0, 0, 2, 0, 0}});
  EXPECT_EQ(c, Stats{});
  Stats d{1.6, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}};
  // The same weight of 0.6 with no negative square is kept, so a weight below one is not in itself
  // a reason to reset.
  d.remove(Stats{1, {}, {}});
  EXPECT_DOUBLE_EQ(d.n, 0.6);
}

TEST(TasteStats, CollectsTheFramingOfPhotosWithASubject) {
  namespace an = engine::cull::analyze;
  an::CullAnalysis analysis;
  analysis.facts.resize(4);
  // Box edges are in thousandths of the frame: left, top, right, bottom. This one is 0.4 wide and
  // 0.8 high, its middle is at 0.3 across, and its size is the square root of 0.4 * 0.8.
  analysis.facts[0].box = {100, 200, 500, 1000};
  analysis.facts[0].focal_mm = 200;
  analysis.facts[1].box = {};  // no subject: not counted
  analysis.facts[2].box = {600, 300, 500, 200};  // inverted: size 0, height negative
  analysis.facts[3].box = {0, 0, 1000, 1000};
  // Index 9 lies beyond the four facts and is skipped. With photo 1 left out as well, the weight
  // is 3.
  const std::vector<std::uint32_t> photos = {0, 1, 2, 3, 9};
  const Stats s = Stats::collect(analysis, photos);
  EXPECT_EQ(s.n, 3);
  const float size0 = std::sqrt(0.4f * 0.8f);
  // The expected terms are computed as float and widened before adding, because features rounded
  // to float give slightly different sums than doubles would.
  EXPECT_DOUBLE_EQ(s.sum[0], static_cast<double>(size0) + 0.0 + 1.0);
  EXPECT_DOUBLE_EQ(s.sum[1], static_cast<double>(0.3f) + static_cast<double>(0.55f) + 0.5);
  EXPECT_DOUBLE_EQ(s.sum[3], static_cast<double>(0.8f) + static_cast<double>(-0.1f) + 1.0);
  // Only the photo with a focal length has a lens feature: ln(200 / 50).
  EXPECT_DOUBLE_EQ(s.sum[4], static_cast<double>(std::log(4.0f)));
  EXPECT_DOUBLE_EQ(s.sq[4], static_cast<double>(std::log(4.0f)) * static_cast<double>(std::log(4.0f)));
  EXPECT_TRUE(s.is_valid());
}

TEST(TasteStats, LearnedCountsBothModesRounded) {
  EXPECT_EQ(app::taste::learned(Taste{Stats{3.4, {}, {}}, Stats{2.6, {}, {}}}), 6u);
  // A negative weight or a NaN counts as 0, and a half is rounded up, so 2.5 gives 3.
  EXPECT_EQ(app::taste::rounded_weight(-3), 0u);
  EXPECT_EQ(app::taste::rounded_weight(std::nan("")), 0u);
  EXPECT_EQ(app::taste::rounded_weight(2.5), 3u);
}

}  // namespace
