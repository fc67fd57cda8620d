// A stand-in for the program's executable in the probe driver's tests: it runs the probe child's
// body for "--sonda-gpu MODE LOG" exactly as the program does, and nothing else.
#include <string_view>

#include "app/sonda.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "--sonda-gpu") return 64;
  return app::main::probe_child(argc > 2 ? argv[2] : "", argc > 3 ? argv[3] : "");
}
