// The export worker process: `dravik --exportador <job file>`. It reads one job, runs the batch
// and reports over its standard streams; its exit code is its result (0 done, 3 a fatal failure,
// 4 an unreadable job or a plain refusal, 6 the parent went away, 101 an internal failure on the
// main thread). Its log lines go to the job's log file, prefixed "[exportador] ".
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/os/panic.h"

namespace app::exportador {

int child_main(std::string_view job_path);

// "[exportador] " + message, as one line of the job's log.
void log_sink(const std::filesystem::path& log, std::string_view message);

// Logs "[exportador] ERRO INTERNO (panic): ..." and writes "panic: ..." with the backtrace to
// standard error; the failure then takes its ordinary course.
void panic_hook(const std::filesystem::path& log, const platform_os::PanicInfo& info);

}  // namespace app::exportador
