// The few process-wide services of the program that the engines call: the program log and the
// safe level. The program's start-up, the export worker and the GPU probe install the log's sink
// and set the level; until they do, lines are dropped and the level is 0.
#pragma once

#include <string_view>

namespace engine::process {

// One line for the program's log (dravik.log in the desktop program); dropped without a sink.
void log_line(std::string_view line);

// The process's safe level, 0 to 2.
int safe_level();
// Values outside 0..2 are clamped.
void set_safe_level(int level);

}  // namespace engine::process
