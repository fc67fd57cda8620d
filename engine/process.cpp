/*
 * Passes log lines to the base log at info level and keeps the safe level in an atomic, so threads
 * may read and set it without a lock.
 */
#include "engine/process.h"

#include <algorithm>
#include <atomic>

#include "base/log.h"

namespace engine::process {
namespace {
std::atomic<int> g_safe_level{0};
}  // namespace

void log_line(std::string_view line) { base::log::info("dravik", line); }

int safe_level() { return g_safe_level.load(std::memory_order_relaxed); }

void set_safe_level(int level) {
  g_safe_level.store(std::clamp(level, 0, 2), std::memory_order_relaxed);
}

}  // namespace engine::process
