#include <cstdio>
#include <cstdlib>

#include "app/main/entry.h"

int main(int argc, char** argv) {
  const int code = app::main::main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads of the GPU driver may be stuck inside it; nothing may wait for them on the way out.
  std::_Exit(code);
}
