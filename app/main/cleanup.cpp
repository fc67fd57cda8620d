/*
 * Passes over the candidates twice with one shared pause between, so the wait is the same for one
 * young file or a hundred.
 */
#include "app/main/cleanup.h"

#include <thread>

#include <fmt/format.h>

#include "app/main/log.h"
#include "engine/pipeline/files.h"

namespace app::main {

void clean_interrupted_export(std::vector<std::filesystem::path> candidates,
                              std::chrono::milliseconds retry_after) {
  using engine::pipeline::StaleResult;
  constexpr auto kAge = std::chrono::seconds(60);
  std::size_t deleted = 0;
  std::vector<std::filesystem::path> retry;
  for (auto& path : candidates) {
    switch (engine::pipeline::remove_if_stale(path, kAge)) {
      case StaleResult::removed: ++deleted; break;
      // A file 10 s old is kept now and, unless written again, is 75 s old after the default
      // pause, past kAge; one still too young then stays in place.
      case StaleResult::kept: retry.push_back(std::move(path)); break;
      case StaleResult::not_plain_file: break;
    }
  }
  if (!retry.empty()) {
    std::this_thread::sleep_for(retry_after);
    for (const auto& path : retry) {
      if (engine::pipeline::remove_if_stale(path, kAge) == StaleResult::removed) ++deleted;
    }
  }
  if (deleted > 0) {
    log_line(fmt::format("exportação interrompida na última vez: {} arquivo(s) .part apagado(s)",
                         deleted));
  }
}

}  // namespace app::main
