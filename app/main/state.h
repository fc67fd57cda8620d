// The desktop program's application state: one object for the whole process, created before the
// shell and reached by every command body and callback. Its fields are never replaced, only their
// contents change: whether a batch is exporting (shared with the batch monitor), the running
// batch's cancel flag, the stage of a run that died (handed to the page once) and whether an
// update is being installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace app::main {

struct AppState {
  std::shared_ptr<std::atomic<bool>> exporting = std::make_shared<std::atomic<bool>>(false);

  std::mutex batch_cancel_lock;
  std::optional<std::shared_ptr<std::atomic<bool>>> batch_cancel;

  std::mutex previous_crash_lock;
  std::optional<std::string> previous_crash;

  std::atomic<bool> updating{false};

  // Replaces the stage text of the run that died.
  void set_previous_crash(std::string stage) {
    std::lock_guard hold(previous_crash_lock);
    previous_crash = std::move(stage);
  }

  // The stage text, leaving none behind: the page hears of a crash once per run.
  std::optional<std::string> take_previous_crash() {
    std::lock_guard hold(previous_crash_lock);
    return std::exchange(previous_crash, std::nullopt);
  }

  // User presets and previews. The preview lock (previa::preview_lock) is held for the whole of a
  // preview and while the engine switch changes, so no preview renders half with one engine and
  // half with the other. The faithful-engine switch itself is the engine's
  // (engine::preset_norvel::faithful_switch). The preview generation rises when the switch really
  // changes and when a user preset is saved or removed: previews cached under an older value are
  // rendered again.
  std::atomic<std::uint64_t> preview_generation{0};
};

}  // namespace app::main
