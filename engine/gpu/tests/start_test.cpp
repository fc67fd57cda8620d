// The GPU start-up under its time limits. Each target runs with its own switches: the step limit
// of 1 s with "padrao" hanging, the total limit of 0 s, DRAVIK_GPU set, and no Vulkan driver.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "engine/gpu/tests/fixture.h"

namespace engine::gpu::test {
namespace {

constexpr std::string_view kAdvice =
    "). Atualize o driver da placa de vídeo pelo site do fabricante (NVIDIA, AMD ou Intel), feche "
    "programas que desenham por cima de outros (Steam, Discord, MSI Afterburner, gravadores de "
    "tela) e tente de novo. Se continuar, abra Sua conta, use \"Registro para o suporte\" e envie "
    "o arquivo para a Orvane.";

struct Started {
  std::expected<GpuEngine, std::string> engine;
  std::vector<std::string> progress;
  double seconds = 0;
};

[[maybe_unused]] Started run_start(const GpuChoice& choice) {
  Started s{std::unexpected(std::string()), {}, 0};
  const auto t0 = std::chrono::steady_clock::now();
  s.engine = start(3.0f, 12.0f, choice, [&](std::string_view t) { s.progress.emplace_back(t); });
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return s;
}

#if defined(ENGINE_GPU_TEST_HANG)

// padrao hangs; after the 1 s step vulkan starts (dx12, which this build cannot open, is never
// tried); with both still running the next mode waits for its own step. Opening a device on the
// software renderer under the sanitizers takes longer than a step, so later modes may start too
// and any of them may be the first to open.
TEST(GpuStart, HungModeIsLeftBehindAndTheNextStepOpens) {
  LogCapture log;
  ASSERT_FALSE(std::getenv("DRAVIK_GPU"));
  EXPECT_FALSE(mode_in_use());
  const auto t0 = std::chrono::steady_clock::now();
  const Started s = run_start({});
  if (!s.engine && s.engine.error().find("nenhuma placa") != std::string::npos) {
    GTEST_SKIP() << s.engine.error();
  }
  ASSERT_TRUE(s.engine) << s.engine.error();
  auto seconds_to = [&](const std::string& line) {
    const auto t = log.time_of(line);
    EXPECT_TRUE(t) << "not logged: " << line;
    return t ? std::chrono::duration<double>(*t - t0).count() : -1.0;
  };
  EXPECT_LT(seconds_to("GPU: travamento simulado (DRAVIK_GPU_TEST_HANG)"), 1.0);
  const double vulkan = seconds_to("GPU: tentativa 2/4: Vulkan");
  EXPECT_GE(vulkan, 1.0);
  EXPECT_LT(vulkan, 2.0);  // a whole second after the hang, not two
  if (const auto third = log.time_of("GPU: tentativa 3/4: placa de vídeo integrada")) {
    EXPECT_GE(std::chrono::duration<double>(*third - t0).count(), 2.0);
  }
  EXPECT_FALSE(log.has_containing("DirectX 12"));
  EXPECT_GE(s.seconds, 1.0);
  ASSERT_GE(s.progress.size(), 1u);
  EXPECT_EQ(s.progress[0],
            "A placa de vídeo está demorando ou falhou; tentando outro modo (Vulkan)…");
  const auto mode = mode_in_use();
  ASSERT_TRUE(mode);
  EXPECT_NE(*mode, "padrao");
  EXPECT_NE(*mode, "dx12");
  EXPECT_EQ(log.count_prefix("GPU: pronta pela tentativa "), 1u);
  EXPECT_FALSE(log.has("GPU: tentativa \"padrão (a melhor placa)\" falhou"));
  // Attempts that open after the answer find no receiver; let them finish and drop their engines.
  const std::size_t late = log.count_prefix("GPU: tentativa ") - 1;  // besides padrao
  for (int i = 0; i < 600 && log.count_prefix("GPU: tudo pronto") < late; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST(GpuStart, EveryModeBadStillTriesSoftwareAlone) {
  LogCapture log;
  const Started s =
      run_start({{"padrao", "dx12", "vulkan", "integrada", "integrada-dx12", "software"},
                 std::nullopt,
                 false});
  if (!s.engine && s.engine.error().find("nenhuma placa") != std::string::npos) {
    GTEST_SKIP() << s.engine.error();
  }
  ASSERT_TRUE(s.engine) << s.engine.error();
  EXPECT_TRUE(s.engine->is_software);
  EXPECT_TRUE(log.has("GPU: tentativa 1/1: software (sem placa de vídeo)"));
  EXPECT_TRUE(s.progress.empty());
  EXPECT_EQ(mode_in_use(), "software");
}

TEST(GpuStart, OnlyTriesThePreferredModeAlone) {
  LogCapture log;
  const Started s = run_start({{}, "integrada", true});
  ASSERT_TRUE(s.engine) << s.engine.error();  // llvmpipe is eligible for a low-power request
  EXPECT_TRUE(log.has("GPU: tentativa 1/1: placa de vídeo integrada"));
  EXPECT_EQ(mode_in_use(), "integrada");
}

#elif defined(ENGINE_GPU_TEST_TOTAL_ZERO)

TEST(GpuStart, TotalLimitZeroFailsAfterTheFirstStart) {
  LogCapture log;
  const Started s = run_start({});
  ASSERT_FALSE(s.engine);
  EXPECT_EQ(s.engine.error(),
            std::string("Não consegui iniciar a placa de vídeo deste computador (sem resposta em 0 "
                        "s") +
                std::string(kAdvice));
  EXPECT_TRUE(log.has("GPU: tentativa 1/4: padrão (a melhor placa)"));
  EXPECT_TRUE(log.has("GPU: nenhuma tentativa terminou em 0 s"));
  EXPECT_FALSE(log.has("GPU: tentativa 2/4: Vulkan"));
  EXPECT_FALSE(mode_in_use());
  // The attempt opens later, finds no receiver, and its engine is dropped.
  for (int i = 0; i < 600 && log.count_prefix("GPU: tudo pronto") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(mode_in_use());
}

#elif defined(ENGINE_GPU_TEST_ENV_DX12)

// dx12 wins over the preference; this build cannot open it, so the next mode of that order
// (padrao) is the one tried.
TEST(GpuStart, DravikGpuWinsOverThePreference) {
  EXPECT_EQ(chosen_mode("vulkan").front().id, "dx12");
  EXPECT_EQ(offered_modes("vulkan").front().id, "padrao");
  EXPECT_EQ(modes_to_probe("vulkan", {}).front(), "padrao");
  LogCapture log;
  const Started s = run_start({{}, "vulkan", true});
  EXPECT_TRUE(log.has("GPU: tentativa 1/1: padrão (a melhor placa)"));
  EXPECT_FALSE(log.has_containing("DirectX 12"));
  if (!s.engine && s.engine.error().find("nenhuma placa") != std::string::npos) {
    GTEST_SKIP() << s.engine.error();
  }
  ASSERT_TRUE(s.engine) << s.engine.error();
  EXPECT_EQ(mode_in_use(), "padrao");
}

TEST(GpuStart, TheProbeIgnoresDravikGpu) {
  auto r = probe_mode("software");
  if (!r && r.error().find("nenhuma placa") != std::string::npos) GTEST_SKIP() << r.error();
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->find("llvmpipe"), std::string::npos);
}

#elif defined(ENGINE_GPU_TEST_ENV_VULKAN)

TEST(GpuStart, DravikGpuIsTrimmedAndLowerCased) {
  EXPECT_EQ(chosen_mode("dx12").front().id, "vulkan");
  EXPECT_EQ(chosen_mode(std::nullopt)[1].id, "padrao");
}

#elif defined(ENGINE_GPU_TEST_ENV_EMPTY)

TEST(GpuStart, EmptyDravikGpuKeepsTheTableOrderOverAPreference) {
  const auto modes = chosen_mode("vulkan");
  EXPECT_EQ(modes.front().id, "padrao");
  EXPECT_EQ(modes[2].id, "vulkan");
}

#elif defined(ENGINE_GPU_TEST_NO_DRIVER)

TEST(GpuStart, OnlyModeThatFailsGivesTheFullText) {
  LogCapture log;
  const Started s = run_start({{}, "vulkan", true});
  ASSERT_FALSE(s.engine);
  EXPECT_EQ(s.engine.error(),
            std::string("Não consegui iniciar a placa de vídeo deste computador (Vulkan: "
                        "nenhuma placa de vídeo compatível encontrada por este modo") +
                std::string(kAdvice));
  EXPECT_TRUE(
      log.has("GPU: tentativa \"Vulkan\" falhou: nenhuma placa de vídeo compatível "
              "encontrada por este modo"));
  EXPECT_FALSE(mode_in_use());
}

#endif

}  // namespace
}  // namespace engine::gpu::test
