#include "engine/cull/decide.h"

#include <gtest/gtest.h>

#include <cmath>

namespace engine::cull::decide {
namespace {

using analyze::CullAnalysis;
using analyze::CullFacts;

// A photo that passes every rule unless a test changes it.
CullFacts good(std::uint32_t index, float sharpness = 10) {
  CullFacts f;
  f.index = index;
  f.sharpness = sharpness;
  f.time_ms = 1'000'000 + index * 2000;  // far apart: no frames-per-second contest
  return f;
}

CullAnalysis analysis_of(std::vector<CullFacts> facts, std::vector<bursts::Group> groups,
                         float sharp_ref = 2) {
  CullAnalysis a;
  a.facts = std::move(facts);
  a.bursts = std::move(groups);
  a.sharp_ref = sharp_ref;
  return a;
}

TEST(Decide, RulesInOrder) {
  struct Case {
    const char* name;
    void (*change)(CullFacts&);
    std::uint8_t want;
  };
  const Case cases[] = {
      {"clean and sharp", [](CullFacts&) {}, kApproved},
      {"does not open", [](CullFacts& f) { f.flags = 1 | 4; }, kDoesNotOpen},
      {"dark", [](CullFacts& f) { f.flags = 2; }, kAccidental},
      {"blown", [](CullFacts& f) { f.flags = 4; }, kAccidental},
      {"flat", [](CullFacts& f) { f.flags = 8; }, kAccidental},
      {"below the folder reference", [](CullFacts& f) { f.sharpness = 1.9f; }, kBlurred},
      {"below 0.4 of the burst's best", [](CullFacts& f) { f.sharpness = 3.9f; }, kBlurred},
      {"obstruction exactly 0.4", [](CullFacts& f) { f.obstruction = 0.4f; }, kObstructed},
      {"obstruction just under", [](CullFacts& f) { f.obstruction = 0.399f; }, kApproved},
      {"eyes closed while another has them open", [](CullFacts& f) { f.eyes_open = 0.1f; },
       kEyesClosed},
      {"without an eye measure never closed", [](CullFacts& f) { f.eyes_open = NAN; }, kApproved},
      {"below the style threshold", [](CullFacts& f) { f.style = 0.2f; }, kOffStyle},
      {"style at the threshold", [](CullFacts& f) { f.style = 0.3f; }, kApproved},
  };
  for (const Case& c : cases) {
    // The tested photo 0 beside a sharp photo 1 with open eyes.
    CullFacts tested = good(0, 10);
    c.change(tested);
    CullFacts other = good(1, 10);
    other.eyes_open = 0.2f;
    other.style = 0.9f;
    CullAnalysis a = analysis_of({tested, other}, {{0, 1}});
    a.has_style = true;
    a.style_threshold = 0.3f;
    const CullReview r = decide(a, 0, {});
    EXPECT_EQ(r.codes[0], c.want) << c.name;
    EXPECT_LT(r.codes[1], 10) << c.name;
  }
}

TEST(Decide, RescueTheBestOfALostBurst) {
  // Three photos, each rejected: the clean one reaching the folder reference comes back.
  std::vector<CullFacts> f = {good(0, 6), good(1, 1.5f), good(2, 1)};
  f[0].obstruction = 0.5f;
  CullReview r = decide(analysis_of(f, {{0, 1, 2}}, 2), 0, {});
  EXPECT_EQ(r.codes, (std::vector<std::uint8_t>{kBestOfBurst, kBlurred, kBlurred}));
  EXPECT_TRUE(r.critical.empty());

  // Six photos with two qualifying: both rescued, the higher base score first among equals.
  std::vector<CullFacts> six;
  for (std::uint32_t i = 0; i < 6; ++i) {
    six.push_back(good(i, 1));
    six.back().obstruction = 0.6f;
  }
  six[2].sharpness = 5;
  six[4].sharpness = 4;
  r = decide(analysis_of(six, {{0, 1, 2, 3, 4, 5}}, 3), 0, {});
  EXPECT_EQ(r.codes[2], kBestOfBurst);
  EXPECT_EQ(r.codes[4], kBestOfBurst);
  EXPECT_EQ(r.codes[0], kBlurred);
  // With five photos only one comes back.
  six.pop_back();
  r = decide(analysis_of(six, {{0, 1, 2, 3, 4}}, 3), 0, {});
  EXPECT_EQ(r.codes[2], kBestOfBurst);
  EXPECT_EQ(r.codes[4], kObstructed);
}

TEST(Decide, CriticalBurstsAndCounts) {
  std::vector<CullFacts> f = {good(0), good(1), good(2), good(3), good(4)};
  f[0].flags = 1;
  f[1].flags = 1;
  f[2].flags = 2;
  const Mark marks[] = {{3, false}, {99, true}};
  const CullReview r = decide(analysis_of(f, {{0, 1}, {2}, {3, 4}}), 0, marks);
  EXPECT_EQ(r.critical, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(r.counts.critical, 3u);
  EXPECT_EQ(r.counts.critical_bursts, 2u);
  EXPECT_EQ(r.counts.accident, 3u);  // codes 15 and 16
  EXPECT_EQ(r.codes[3], kRejectedByYou);
  EXPECT_EQ(r.counts.approved, 1u);  // code 17 counts nowhere
  EXPECT_EQ(r.counts.manual, 1u);    // the mark past the list is ignored
  EXPECT_EQ(r.counts.total, 5u);
  EXPECT_EQ(r.counts.blur + r.counts.occluded + r.counts.style + r.counts.fps, 0u);
}

TEST(Decide, MarksScoresAndTheFrameRate) {
  // One camera, five photos 100 ms apart; photo 4 is blurred.
  std::vector<CullFacts> f;
  for (std::uint32_t i = 0; i < 5; ++i) {
    f.push_back(good(i, 10 - static_cast<float>(i)));
    f.back().time_ms = 5000 + i * 100;
  }
  f[4].sharpness = 1;
  f.push_back(good(5, 1));  // no capture time: never thinned
  f.back().time_ms = analyze::kNoTime;
  const CullAnalysis a = analysis_of(f, {{0, 1, 2, 3, 4}, {5}}, 0.5f);

  CullReview none = decide(a, 0, {});
  for (std::uint8_t c : none.codes) EXPECT_NE(c, kFpsLimit);
  EXPECT_EQ(none.codes[4], kBlurred);

  // N = 1: approved photos (even the blurred one) are forced through, and so is the best of the
  // burst among the photos the rules kept (photo 1, since photo 0 now carries the user's mark).
  const Mark marks[] = {{4, true}, {0, false}, {0, true}};  // a later mark replaces an earlier one
  CullReview r = decide(a, 1, marks);
  EXPECT_EQ(r.codes[0], kApprovedByYou);
  EXPECT_EQ(r.codes[4], kApprovedByYou);
  EXPECT_EQ(r.codes[1], kApproved);
  EXPECT_EQ(r.codes[2], kFpsLimit);
  EXPECT_EQ(r.codes[3], kFpsLimit);
  EXPECT_EQ(r.codes[5], kApproved);
  EXPECT_EQ(r.counts.fps, 2u);
  EXPECT_EQ(r.counts.manual, 2u);

  // A rejected best photo gives way to the next best for the limit.
  const Mark reject[] = {{0, false}};
  r = decide(a, 1, reject);
  EXPECT_EQ(r.codes[0], kRejectedByYou);
  EXPECT_EQ(r.codes[1], kApproved);
  EXPECT_EQ(r.codes[2], kFpsLimit);

  // Scores: sharp 0.6 + eyes 0.105 + framing 0.10 + clear 0.135 = 0.94; an edge photo earns 0.06.
  std::vector<CullFacts> s = {good(0, 10), good(1, 5)};
  s[0].obstruction = 0.1f;
  s[1].flags = analyze::kTouchesEdge;
  s[1].eyes_open = 0.28f;
  r = decide(analysis_of(s, {{0, 1}}), 0, {});
  EXPECT_EQ(r.scores[0], 94);
  EXPECT_EQ(r.scores[1], 66);  // 0.3 + 0.15 + 0.06 + 0.15
}

TEST(Decide, StyleWeightsTheFinalScore) {
  std::vector<CullFacts> s = {good(0, 10), good(1, 10)};
  s[0].style = 1.5f;   // clamped to 1
  s[1].style = -0.1f;  // clamped to 0
  CullAnalysis a = analysis_of(s, {{0, 1}});
  a.has_style = true;
  const CullReview r = decide(a, 0, {});
  EXPECT_EQ(r.scores[0], static_cast<int>(std::lround((0.955f * 0.65f + 0.35f) * 100)));
  EXPECT_EQ(r.scores[1], static_cast<int>(std::lround(0.955f * 0.65f * 100)));
  EXPECT_EQ(label(kDoesNotOpen), "Não abre");
  EXPECT_EQ(label(kAccidental), "Disparo acidental");
  EXPECT_EQ(label(kEyesClosed), "Olhos fechados");
}

}  // namespace
}  // namespace engine::cull::decide
