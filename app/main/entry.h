// The program's entry: one executable, three ways to run, chosen by the first argument.
// `--exportador <job>` is the export worker, `--sonda-gpu <mode> <log>` the GPU probe, anything
// else the desktop program.
#pragma once

namespace app::main {

// Runs the chosen mode and gives the process's exit code.
int main(int argc, char** argv);

}  // namespace app::main
