// The built-in weight sets on the photos the fit held out, through the software GPU: the batch's
// grid develop at the fitted stage lands near the house-look target, much nearer than the
// identity grid, and visibly changes the photo; and flat neutral greys keep the colour each look
// gives them. The corpus list names photos that Debian packages
// install (tools/corpus.sh); without them the test has nothing to measure and says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include "engine/condition.h"
#include "engine/gpu/tests/fixture.h"
#include "tools/trainer.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

// Mean absolute differences in 8-bit levels over red, green and blue. The fit measured 4.48
// levels from the target on these photos (the identity grid: 18.16) and a change of 16.83 from
// the input; the bounds leave room for another GPU driver.
constexpr double kMaxSliceError = 6.0;
constexpr double kMinChange = 8.0;

class HeldOutTest : public engine::gpu::test::GpuEngineTest {};

TEST_F(HeldOutTest, BuiltInSetsReproduceTheHouseLookOnHeldOutPhotos) {
  const char* list = std::getenv("DRAVIK_TRAIN_CORPUS");
  ASSERT_NE(list, nullptr);
  auto corpus = read_corpus(list);
  ASSERT_TRUE(corpus.has_value()) << corpus.error();
  std::vector<CorpusEntry> held;
  for (std::uint32_t p = 0; p < corpus->size(); ++p) {
    if (held_out(p) && fs::exists((*corpus)[p].path)) held.push_back((*corpus)[p]);
  }
  if (held.empty()) GTEST_SKIP() << "the corpus photos are not installed (tools/corpus.sh)";

  PrepareOptions o;
  o.variants = 1;  // the photos as they are
  o.long_side = 512;
  auto samples = prepare_samples(engine, held, o, {});
  ASSERT_TRUE(samples.has_value()) << samples.error();
  const auto ensemble = engine::condition::models(engine::condition::Condition::Nublado);
  ASSERT_NE(ensemble, nullptr);
  ASSERT_EQ(ensemble->size(), 2u);

  std::vector<std::uint32_t> all(samples->size());
  for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  engine::gpu::LockedEngine locked;
  locked.engine = std::move(engine);
  auto e = gpu_errors(locked, *ensemble, *samples, all);
  ASSERT_TRUE(e.has_value()) << e.error();
  RecordProperty("slice_levels", std::to_string(e->slice));
  RecordProperty("identity_levels", std::to_string(e->identity));
  RecordProperty("padrao_levels", std::to_string(e->padrao));
  EXPECT_LE(e->slice, kMaxSliceError);
  EXPECT_LT(e->slice, 0.6 * e->identity);
  EXPECT_GT(e->change, kMinChange);
}

// A flat neutral grey exported with a built-in look: whatever colour it comes out with is the
// look's own (each look's whole develop with the identity grid, a set of zeros), give or take a
// level; the fitted sets add no cast. The fit leaves 0.4 levels between the channels of the
// darker grey with "padrao"; the sets fitted without neutral ramps put blue 5 levels above red.
TEST_F(HeldOutTest, BuiltInSetsAddNoCastToNeutralGreys) {
  const auto ensemble = engine::condition::models(engine::condition::Condition::Nublado);
  ASSERT_NE(ensemble, nullptr);
  const std::vector<float> zeros(engine::model::kBaseValues, 0.0f);
  auto identity = engine::model::GridModel::from_bytes(std::as_bytes(std::span(zeros)));
  ASSERT_TRUE(identity.has_value());
  const engine::model::Ensemble plain{*identity};
  engine::gpu::LockedEngine locked;
  locked.engine = std::move(engine);
  auto spread = [](const std::array<double, 3>& rgb) {
    return *std::max_element(rgb.begin(), rgb.end()) - *std::min_element(rgb.begin(), rgb.end());
  };
  for (const char* look : {"padrao", "claro", "vivo", "dramatico"}) {
    for (const float level : {0.02f, 0.18f}) {
      auto fitted = grey_through_look(locked, *ensemble, look, level);
      ASSERT_TRUE(fitted.has_value()) << fitted.error();
      auto own = grey_through_look(locked, plain, look, level);
      ASSERT_TRUE(own.has_value()) << own.error();
      EXPECT_LE(spread(*fitted), spread(*own) + 1.0)
          << look << " " << level << ": (" << (*fitted)[0] << ", " << (*fitted)[1] << ", "
          << (*fitted)[2] << ") against the look's own (" << (*own)[0] << ", " << (*own)[1]
          << ", " << (*own)[2] << ")";
    }
  }
  // The grid alone keeps them grey too.
  for (const float level : {0.02f, 0.18f}) {
    auto grid = grey_through_grid(locked, *ensemble, level);
    ASSERT_TRUE(grid.has_value()) << grid.error();
    EXPECT_LE(spread(*grid), 1.0) << level;
  }
}

}  // namespace
}  // namespace tools
