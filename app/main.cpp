#include <cstdio>
#include <cstdlib>

#include "app/main/entry.h"
#include "engine/gpu/gpu.h"
#include "platform/gpu/gpu.h"

int main(int argc, char** argv) {
  // The software GPU's thread count lives in the environment, written here before any thread
  // can read it.
  platform_gpu::ask_software_threads(engine::gpu::backend_options());
  const int code = app::main::main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads of the GPU driver may be stuck inside it; nothing may wait for them on the way out.
  std::_Exit(code);
}
