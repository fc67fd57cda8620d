// The built-in weight sets on the photos the fit held out, through the software GPU: the batch's
// grid develop at the fitted stage lands near the house-look target, much nearer than the
// identity grid, and visibly changes the photo. The corpus list names photos that Debian packages
// install (tools/corpus.sh); without them the test has nothing to measure and says so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/condition.h"
#include "engine/gpu/tests/fixture.h"
#include "tools/trainer.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

// Mean absolute differences in 8-bit levels over red, green and blue. The fit measured 4.76
// levels from the target on these photos (the identity grid: 15.81) and a change of 15.07 from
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

}  // namespace
}  // namespace tools
