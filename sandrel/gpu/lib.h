// The gate every user of the Sandrel GPU passes, and the process-wide failure record after which
// the GPU render steps aside for the rest of the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sandrel_gpu {

// One admitted user of the gate. Released by `release_device` or, failing that, when dropped.
class DeviceUse {
 public:
  DeviceUse() = default;
  DeviceUse(DeviceUse&& o) noexcept : held_(o.held_) { o.held_ = false; }
  DeviceUse& operator=(DeviceUse&& o) noexcept;
  DeviceUse(const DeviceUse&) = delete;
  DeviceUse& operator=(const DeviceUse&) = delete;
  ~DeviceUse();

 private:
  friend std::optional<DeviceUse> acquire_device();
  friend void release_device(DeviceUse use);
  explicit DeviceUse(bool held) : held_(held) {}
  bool held_ = false;
};

// A use of the gate, or none when the gate is closing. Never waits.
std::optional<DeviceUse> acquire_device();
void release_device(DeviceUse use);

// The gate's user count (for tests and a future close).
std::uint64_t device_users();
// Refuses new users from now on and waits until every current use has been released.
void close_gate();
bool gate_closing();

// Records a GPU failure; the first reason is kept for the process.
void record_failure(std::string_view reason);
// Whether a failure was recorded, and its first reason.
bool gpu_failed();
std::optional<std::string> failure_reason();

// No failure recorded and the GPU not switched off.
bool gpu_allowed();

// Why the GPU render is not used; none when it may be. Never creates the render context.
std::optional<std::string> unavailable_reason();

// The two texts of a switched-off GPU: by the back-end switch or by SANDREL_GPU.
std::string disabled_text();

}  // namespace sandrel_gpu
