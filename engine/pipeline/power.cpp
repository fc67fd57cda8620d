#include "engine/pipeline/power.h"

#include <fmt/core.h>

#include "base/env.h"
#include "engine/process.h"
#include "engine/text_util.h"

namespace engine::pipeline {
namespace {

constinit base::env::Cached g_power_test{"DRAVIK_POWER_TEST"};

std::string_view debug_bool(std::uint8_t value) {
  return value == 1 ? "Some(true)" : value == 0 ? "Some(false)" : "None";
}

}  // namespace

bool list_has(std::string_view list, std::string_view item) {
  for (;;) {
    const auto comma = list.find(',');
    if (text::trim(list.substr(0, comma)) == item) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

PowerState power_state_from_test(std::string_view value) {
  PowerState s;
  s.battery = list_has(value, "bateria") ? 1 : 0;
  s.saver = list_has(value, "economia") ? 1 : 0;
  s.heat = list_has(value, "critico") ? 3 : list_has(value, "quente") ? 2 : 0;
  return s;
}

PowerState power_state() {
  if (const auto& test = g_power_test.get()) return power_state_from_test(*test);
  const auto supply = platform_os::power_supply();
  PowerState s;
  s.battery = supply.on_battery ? (*supply.on_battery ? 1 : 0) : 2;
  s.saver = supply.saver ? (*supply.saver ? 1 : 0) : 2;
  // The system never reports heat here; only the test switch does.
  s.heat = 0;
  return s;
}

std::optional<std::string_view> power_advice(const PowerState& state) {
  if (state.heat >= 3) {
    return "O computador está muito quente e o sistema reduziu bastante a potência. Deixe as "
           "saídas de ar livres; o lote continua, mais devagar.";
  }
  if (state.heat == 2) {
    return "O computador esquentou e o sistema reduziu a potência. Deixe as saídas de ar livres "
           "e ligue na tomada.";
  }
  if (state.saver == 1) {
    return "A economia de bateria está ligada e deixa o tratamento mais lento. Ligue na tomada e "
           "escolha o modo de melhor desempenho.";
  }
  if (state.battery == 1) {
    return "O computador está na bateria. Ligue na tomada e use o modo de melhor desempenho para "
           "o tratamento render mais.";
  }
  return std::nullopt;
}

std::string power_start_line(const PowerState& state, bool awake_held) {
  return fmt::format("potência: lote {} contra suspensão; bateria {}, pouca energia {}, calor {}",
                     awake_held ? "protegido" : "sem proteção", debug_bool(state.battery),
                     debug_bool(state.saver), state.heat);
}

PowerGuard PowerGuard::start() {
  PowerGuard guard(std::this_thread::get_id(),
                   platform_os::inhibit_sleep("exportando fotos com o Dravik"));
  platform_os::allow_power_throttling(false);
  process::log_line(power_start_line(power_state(), guard.awake.held()));
  return guard;
}

PowerGuard::~PowerGuard() {
  // The logind lock is the descriptor, not a property of the thread that took it, so it is
  // given back on whichever thread the batch ends: keeping it would leave the machine unable
  // to sleep for the rest of the program's life.
  awake.release();
  platform_os::allow_power_throttling(true);
}

}  // namespace engine::pipeline
