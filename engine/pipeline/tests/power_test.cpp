/*
 * Pins how a comma-separated word list becomes a power state, how that state picks one advice
 * sentence, and what a batch logs when its guard starts. The parsing and advice checks run in both
 * builds; POWER_SWITCH_SET then chooses between a guard test under a forced state and one that
 * asks the system. Both guard tests collect log lines into globals behind a mutex, so the sink has
 * to be in place before the first guard starts.
 */
#include "engine/pipeline/power.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace engine::pipeline {
namespace {

constexpr std::string_view kCritical =
    "O computador está muito quente e o sistema reduziu bastante a potência. Deixe as saídas de "
    "ar livres; o lote continua, mais devagar.";
constexpr std::string_view kHot =
    "O computador esquentou e o sistema reduziu a potência. Deixe as saídas de ar livres e ligue "
    "na tomada.";
constexpr std::string_view kSaver =
    "A economia de bateria está ligada e deixa o tratamento mais lento. Ligue na tomada e escolha "
    "o modo de melhor desempenho.";
constexpr std::string_view kBattery =
    "O computador está na bateria. Ligue na tomada e use o modo de melhor desempenho para o "
    "tratamento render mais.";

std::mutex g_mutex;
std::vector<std::string> g_lines;

// The sink captures nothing and writes to globals, so it may stay installed after the test that
// set it returns. The message is copied into a string, which keeps the line after the record is
// gone.
void capture_log() {
  base::log::set_sink([](const base::log::Record& r) {
    std::lock_guard lock(g_mutex);
    g_lines.emplace_back(r.message);
  });
}

TEST(PowerSwitch, ListsStatesAndAdvice) {
  EXPECT_TRUE(list_has("a, b ,\tc", "b"));
  // An empty list still has one empty entry, and so does the gap between two commas, while a plain
  // "a" has none.
  EXPECT_TRUE(list_has("", ""));
  EXPECT_TRUE(list_has("a,,b", ""));
  EXPECT_FALSE(list_has("a", ""));
  EXPECT_FALSE(list_has("Quente", "quente"));
  EXPECT_FALSE(list_has("quente frio", "quente"));

  // In the first two fields 0 is Some(false), 1 is Some(true) and 2 is None, as the start lines
  // below print them; the third is the heat level. Heat decides the advice first, then the saver,
  // then the battery: "economia,quente" gives {0, 1, 2} and the hot sentence, not the saver one.
  struct Case {
    std::string_view value;
    PowerState state;
    std::optional<std::string_view> advice;
  };
  const Case cases[] = {
      {"bateria", {1, 0, 0}, kBattery},
      {"bateria,economia", {1, 1, 0}, kSaver},
      {" quente , critico ", {0, 0, 3}, kCritical},
      {"quente", {0, 0, 2}, kHot},
      {"Quente", {0, 0, 0}, std::nullopt},
      {"", {0, 0, 0}, std::nullopt},
      {"economia,quente", {0, 1, 2}, kHot},
  };
  for (const auto& c : cases) {
    const PowerState s = power_state_from_test(c.value);
    EXPECT_EQ(s, c.state) << c.value;
    EXPECT_EQ(power_advice(s), c.advice) << c.value;
  }
  // Unknown battery and saver give no advice.
  EXPECT_EQ(power_advice({2, 2, 0}), std::nullopt);
  EXPECT_EQ(power_advice({0, 0, 1}), std::nullopt);
  // The protection is claimed only while it holds.
  EXPECT_EQ(power_start_line({0, 0, 0}, true),
            "potência: lote protegido contra suspensão; bateria Some(false), pouca energia "
            "Some(false), calor 0");
  EXPECT_EQ(power_start_line({2, 2, 0}, true),
            "potência: lote protegido contra suspensão; bateria None, pouca energia None, calor 0");
  EXPECT_EQ(power_start_line({1, 2, 3}, false),
            "potência: lote sem proteção contra suspensão; bateria Some(true), pouca energia None, "
            "calor 3");
}

#ifdef POWER_SWITCH_SET

TEST(PowerGuard, SwitchReplacesTheSystem) {
  capture_log();
  EXPECT_EQ(power_state(), (PowerState{0, 0, 3}));
  EXPECT_EQ(power_advice(power_state()), kCritical);
  {
    const PowerGuard guard = PowerGuard::start();
    EXPECT_EQ(guard.owner, std::this_thread::get_id());
  }
  std::lock_guard lock(g_mutex);
  // No system bus here: the batch runs, and the log does not say it is protected.
  EXPECT_EQ(g_lines.back(),
            "potência: lote sem proteção contra suspensão; bateria Some(false), pouca energia "
            "Some(false), calor 3");
}

#else

TEST(PowerGuard, WithoutABusTheBatchGoesOn) {
  capture_log();
  // Linux reports no battery saver and no heat.
  const PowerState s = power_state();
  EXPECT_EQ(s.saver, 2);
  EXPECT_EQ(s.heat, 0);
  for (int i = 0; i < 2; ++i) {
    PowerGuard guard = PowerGuard::start();
    EXPECT_FALSE(guard.awake.held());
    PowerGuard moved = std::move(guard);
  }
  std::lock_guard lock(g_mutex);
  // One line about the missing bus for the whole process, one start line per guard.
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_TRUE(g_lines[0].starts_with("potência: não consegui impedir a suspensão")) << g_lines[0];
  // The battery value is left out of the comparison because it depends on the machine running the
  // test.
  EXPECT_TRUE(g_lines[1].starts_with("potência: lote sem proteção contra suspensão; bateria "))
      << g_lines[1];
  EXPECT_TRUE(g_lines[2].starts_with("potência: lote sem proteção contra suspensão; bateria "));
  EXPECT_TRUE(g_lines[2].ends_with(", pouca energia None, calor 0")) << g_lines[2];
}

#endif

}  // namespace
}  // namespace engine::pipeline
