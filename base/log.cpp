#include "base/log.h"

#include <memory>
#include <mutex>

namespace base::log {

namespace detail {
std::atomic<bool> sink_present{false};
}  // namespace detail

namespace {

// The installed sink is shared, not copied per record: a record in flight keeps the sink it
// started with alive while set_sink swaps in another.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Sink>& sink_slot() {
  static std::shared_ptr<const Sink> slot;
  return slot;
}

thread_local bool inside_sink = false;

}  // namespace

void set_sink(Sink sink) {
  std::shared_ptr<const Sink> next;
  if (sink) next = std::make_shared<const Sink>(std::move(sink));
  std::shared_ptr<const Sink> previous;
  {
    std::lock_guard lock(sink_mutex());
    previous = std::exchange(sink_slot(), next);
    detail::sink_present.store(next != nullptr, std::memory_order_release);
  }
  // `previous` is released here, outside the lock, in case the old sink's captures log.
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled() || inside_sink) return;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (!sink) return;
  inside_sink = true;
  try {
    (*sink)(Record{level, target, message});
  } catch (...) {
    // A sink that fails loses its record; logging must never be what brings a caller down.
  }
  inside_sink = false;
}

}  // namespace base::log
