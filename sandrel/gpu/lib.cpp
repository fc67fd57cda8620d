/*
 * Counts the admitted users of the GPU and keeps the first GPU failure of the process.
 * acquire_device hands out a held DeviceUse, whose release or destruction lowers the count through
 * leave_gate; close_gate stops admission and sleeps until the count is zero. unavailable_reason
 * turns the switches, the gate, the failure record and the render context's outcome into one text.
 */
#include "sandrel/gpu/lib.h"

#include <atomic>
#include <limits>

#include "sandrel/gpu/backend.h"
#include "sandrel/gpu/ctx.h"

namespace sandrel_gpu {

namespace {

struct Gate {
  std::mutex mutex;
  std::uint64_t users = 0;
  bool closing = false;
  std::condition_variable idle;
};

// Allocated once and never freed, so a DeviceUse dropped during static destruction still finds a
// live mutex.
Gate& gate() {
  static Gate* g = new Gate;
  return *g;
}

struct Failure {
  std::mutex mutex;
  std::optional<std::string> reason;
  std::atomic<bool> failed{false};
};

Failure& failure() {
  static Failure* f = new Failure;
  return *f;
}

void leave_gate() {
  Gate& g = gate();
  std::uint64_t old;
  {
    std::lock_guard lock(g.mutex);
    old = g.users;
    g.users = old == 0 ? 0 : old - 1;
  }
  if (old <= 1) g.idle.notify_all();
}

}  // namespace

DeviceUse& DeviceUse::operator=(DeviceUse&& o) noexcept {
  if (this != &o) {
    // The use held so far is given back first; otherwise its count would stay and close_gate would
    // never return.
    if (held_) leave_gate();
    held_ = o.held_;
    o.held_ = false;
  }
  return *this;
}

DeviceUse::~DeviceUse() {
  if (held_) leave_gate();
}

std::optional<DeviceUse> acquire_device() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (g.closing) return std::nullopt;
  if (g.users != std::numeric_limits<std::uint64_t>::max()) ++g.users;
  return DeviceUse(true);
}

void release_device(DeviceUse use) {
  if (use.held_) {
    // Cleared because the destructor of the by-value parameter would otherwise lower the count a
    // second time.
    use.held_ = false;
    leave_gate();
  }
}

std::uint64_t device_users() {
  std::lock_guard lock(gate().mutex);
  return gate().users;
}

void close_gate() {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  // Set under the lock acquire_device takes, so nobody is admitted once the wait has seen zero. A
  // caller still holding a DeviceUse would wait for itself.
  g.closing = true;
  g.idle.wait(lock, [&] { return g.users == 0; });
}

bool gate_closing() {
  std::lock_guard lock(gate().mutex);
  return gate().closing;
}

void record_failure(std::string_view reason) {
  Failure& f = failure();
  std::lock_guard lock(f.mutex);
  // Stored before the flag is set, so whoever sees the flag finds a text.
  if (!f.reason) f.reason.emplace(reason);
  f.failed.store(true);
}

bool gpu_failed() { return failure().failed.load(); }

std::optional<std::string> failure_reason() {
  Failure& f = failure();
  std::lock_guard lock(f.mutex);
  return f.reason;
}

bool gpu_allowed() { return !gpu_failed() && !backend::gpu_disabled(); }

std::string disabled_text() {
  return backend::disabled_by_backend() ? "disabled by SANDREL_GPU_BACKEND=off"
                                        : "disabled by SANDREL_GPU=0";
}

std::optional<std::string> unavailable_reason() {
  if (backend::gpu_disabled()) return disabled_text();
  if (gate_closing()) return std::string("Norvel is closing");
  if (gpu_failed()) return "stopped after a GPU failure: " + failure_reason().value_or("");
  const auto* outcome = ctx::Ctx::existing();
  if (outcome == nullptr) return std::nullopt;
  if (!outcome->has_value()) return outcome->error();
  return std::nullopt;
}

}  // namespace sandrel_gpu
