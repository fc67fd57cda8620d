/*
 * Tries one GPU mode in a process of its own and reduces the result to an exit code. Core dumps
 * are switched off first, then the test switches act, and only then is the engine touched, with
 * its messages routed to the given log. Exceptions end here as an exit code too.
 */
#include "app/main/sonda.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "app/main/log.h"
#include "base/env.h"
#include "base/log.h"
#include "engine/gpu/gpu.h"
#include "platform/os/panic.h"
#include "platform/os/process.h"

namespace app::main {

namespace {

// Whether `mode` is one of the comma-separated modes of the test switch `name`.
bool switch_names(const char* name, std::string_view mode) {
  const auto value = base::env::get(name);
  if (!value) return false;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    // The comparison is exact, without trimming. For "a,b" and mode b, the first round sees a and
    // the second takes the rest, because substr with npos runs to the end.
    if (rest.substr(0, comma) == mode) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

int probe_child(std::string_view mode, const std::filesystem::path& log) {
  platform_os::disable_core_dumps();
  if (switch_names("DRAVIK_TEST_SONDA_CRASH", mode)) std::abort();
  if (switch_names("DRAVIK_TEST_SONDA_HANG", mode)) {
    for (;;) ::sleep(3600);
  }
  try {
    const std::string name(mode);
    // The sink stays installed after this function returns, so it holds copies of the mode and the
    // path, not references.
    base::log::set_sink([name, log](const base::log::Record& record) {
      log_line_to(log, fmt::format("[sonda {}] {}", name, record.message));
    });
    auto opened = engine::gpu::probe_mode(mode);
    if (opened) {
      const std::string line = fmt::format("ok {}\n", *opened);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return kProbeOk;
    }
    log_line_to(log, fmt::format("[sonda {}] falhou: {}", mode, opened.error()));
    return kProbeFailed;
  } catch (...) {
    // No hook of its own: the default one writes to standard error, which the parent ignores.
    platform_os::report_panic(std::current_exception());
    return kProbePanic;
  }
}

}  // namespace app::main
