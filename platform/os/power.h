// Keeping the computer awake during a batch, and what it runs on. Staying awake is a logind
// inhibitor taken over the system D-Bus: logind hands back a file descriptor, and the lock holds
// exactly as long as some process keeps that descriptor open, so the lock object owns it and a
// crashed batch can never leave the machine unable to sleep. Without a system bus or logind
// (containers, minimal systems) the batch simply runs unprotected; that is said once in the log.
// The power source comes from /sys/class/power_supply; a machine that reports no supply there is
// "unknown", never guessed. Process power throttling has no Linux counterpart and is a no-op.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform_os {

// An open logind inhibitor; empty when none could be taken. Move-only.
class SleepInhibitor {
 public:
  SleepInhibitor() = default;
  explicit SleepInhibitor(int fd) noexcept : fd_(fd) {}
  SleepInhibitor(SleepInhibitor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SleepInhibitor& operator=(SleepInhibitor&& other) noexcept;
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;
  ~SleepInhibitor() { release(); }

  bool held() const noexcept { return fd_ >= 0; }
  // Gives the lock back; the object is empty afterwards.
  void release() noexcept;

 private:
  int fd_ = -1;
};

// Asks logind to block automatic and idle sleep, naming the program and `why`.
SleepInhibitor inhibit_sleep(std::string_view why);

struct PowerSupply {
  // true on battery, false on mains power, none when the machine does not tell.
  std::optional<bool> on_battery;
  // Linux has no system-wide battery saver switch to read: always unknown.
  std::optional<bool> saver;
};

// Reads the supplies under `root` (normally /sys/class/power_supply).
PowerSupply power_supply(const std::filesystem::path& root = "/sys/class/power_supply");

// No Linux counterpart of process power throttling: kept so the batch's call sites stay as on
// the other systems.
inline void allow_power_throttling(bool) {}

}  // namespace platform_os
