// The grid develop's simulated GPU failure. Each target starts with its own values of
// DRAVIK_TEST_GPU_FATAL_AFTER and DRAVIK_TEST_FAULT_LEVELS; the count they drive is per process.
#include "engine/process.h"
#include "engine/gpu/tests/fixture.h"

namespace engine::gpu::test {
namespace {

constexpr std::string_view kInjected =
    "Placa de vídeo indisponível: falha simulada (DRAVIK_TEST_GPU_FATAL_AFTER)";

#if defined(ENGINE_GPU_TEST_FAULT_NOW)

// FATAL_AFTER=0 with an unreadable level value (300): it fires at safe level 0 only.
TEST_F(GpuEngineTest, FiresAtOnceAtLevelZeroOnly) {
  const auto photo = random_photo(40, 300);
  const auto grid = uniform_grid(kIdentity);
  auto first = develop(inputs(photo, 0, 0, grid));  // before any check of the photo
  EXPECT_EQ(first.error(), kInjected);
  EXPECT_EQ(develop(inputs(photo, 40, 300, grid)).error(), kInjected);

  process::set_safe_level(1);
  auto safe = develop(inputs(photo, 40, 300, grid));
  ASSERT_TRUE(safe) << safe.error();
  EXPECT_LE(max_diff(*safe, photo), 1);
  EXPECT_TRUE(log.has("GPU: faixas de 128 linhas para começar (dia, modo seguro 1)"));
}

#elif defined(ENGINE_GPU_TEST_FAULT_AFTER)

// FATAL_AFTER=+2, FAULT_LEVELS=3: at safe level 2 two develops pass, every later one fails.
TEST_F(GpuEngineTest, FiresAfterTheGivenNumberOfDevelops) {
  process::set_safe_level(2);
  const auto photo = random_photo(30, 20);
  const auto grid = uniform_grid(kIdentity);
  EXPECT_TRUE(develop(inputs(photo, 30, 20, grid)));
  EXPECT_TRUE(develop(inputs(photo, 30, 20, grid)));
  EXPECT_EQ(develop(inputs(photo, 30, 20, grid)).error(), kInjected);
  EXPECT_EQ(develop(inputs(photo, 30, 20, grid)).error(), kInjected);
}

#elif defined(ENGINE_GPU_TEST_FAULT_OFF)

// FAULT_LEVELS=0: no safe level is below it, so nothing fires and nothing is counted.
TEST_F(GpuEngineTest, LevelsZeroNeverFires) {
  const auto photo = random_photo(30, 20);
  const auto grid = uniform_grid(kIdentity);
  for (int i = 0; i < 3; ++i) {
    auto r = develop(inputs(photo, 30, 20, grid));
    ASSERT_TRUE(r) << r.error();
  }
}

#elif defined(ENGINE_GPU_TEST_FAULT_UNREADABLE)

// FATAL_AFTER=" 1" is not a whole number: the injection is off.
TEST_F(GpuEngineTest, UnreadableFatalAfterSwitchesTheInjectionOff) {
  const auto photo = random_photo(30, 20);
  const auto grid = uniform_grid(kIdentity);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(develop(inputs(photo, 30, 20, grid)));
}

#endif

}  // namespace
}  // namespace engine::gpu::test
