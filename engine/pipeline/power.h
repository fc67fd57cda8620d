// The batch's power guard: while a batch runs the computer must not fall asleep, and the user is
// told when the machine's power state slows the work down (on battery, battery saver, heat).
// The power state only informs the advice text sent with the progress; it changes nothing in the
// batch. `DRAVIK_POWER_TEST` replaces the system's answer with a comma-separated list of the
// words "bateria", "economia", "quente" and "critico", so the advice can be shown on any machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/os/power.h"

namespace engine::pipeline {

struct PowerState {
  std::uint8_t battery = 2;  // 1 on battery, 0 on mains, 2 unknown
  std::uint8_t saver = 2;    // 1 battery saver on, 0 off, 2 unknown
  std::uint8_t heat = 0;     // 0 normal, 2 hot, 3 critical
  friend bool operator==(const PowerState&, const PowerState&) = default;
};

// Keeps the computer awake from `start` until it goes out of scope.
struct PowerGuard {
  std::thread::id owner;
  platform_os::SleepInhibitor awake;

  // Takes effect at once and logs the power state.
  static PowerGuard start();

  PowerGuard(std::thread::id starter, platform_os::SleepInhibitor lock)
      : owner(starter), awake(std::move(lock)) {}
  PowerGuard(PowerGuard&&) = default;
  PowerGuard& operator=(PowerGuard&&) = default;
  ~PowerGuard();
};

// The test switch when set (read once), else the system's answer; never fails.
PowerState power_state();

// The state a value of DRAVIK_POWER_TEST stands for.
PowerState power_state_from_test(std::string_view value);

// The advice for the user, or none.
std::optional<std::string_view> power_advice(const PowerState& state);

// Whether the comma-separated list holds `item` (items trimmed; case matters).
bool list_has(std::string_view list, std::string_view item);

// "potência: lote protegido contra suspensão; bateria Some(true), pouca energia None, calor 0"
// while the computer is kept awake; "lote sem proteção contra suspensão" when it could not be.
std::string power_start_line(const PowerState& state, bool awake_held);

}  // namespace engine::pipeline
