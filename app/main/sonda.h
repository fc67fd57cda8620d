// The body of the GPU probe child (`dravik --sonda-gpu MODE LOG`): opens the fast engine's GPU
// once in one GPU mode, with one test render, and tells the parent how that went through its
// exit code alone -- 0 it worked (and "ok <description>" on standard output), 3 it failed (the
// reason appended to the log). A driver that crashes or hangs ends the child by a signal or by
// the parent's time-out instead; core dumps are off, since such a crash is an expected outcome.
// The engine's own log lines go to the log as "[sonda MODE] ...". Two test switches stand in
// for a bad driver, each a comma-separated list of modes: DRAVIK_TEST_SONDA_CRASH naming the
// mode aborts at once, running no clean-up, and DRAVIK_TEST_SONDA_HANG naming it sleeps for ever.
#pragma once

#include <filesystem>
#include <string_view>

namespace app::main {

// Exit codes of the probe child besides its crashes.
inline constexpr int kProbeOk = 0;
inline constexpr int kProbeFailed = 3;
// An internal failure (panic) of the probe: the parent counts it as a crash.
inline constexpr int kProbePanic = 101;

// Runs the probe for `mode`, appending its lines to `log` (an empty or unusable path loses them);
// the process exit code.
int probe_child(std::string_view mode, const std::filesystem::path& log);

}  // namespace app::main
