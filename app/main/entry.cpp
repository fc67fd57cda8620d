/*
 * A child mode returns before run_desktop, which takes the data folder's lock, is reached.
 * Arguments that were not given are passed on as empty views, since argc is checked before argv is
 * read.
 */
#include "app/main/entry.h"

#include <string_view>

#include "app/main/desktop.h"
#include "app/exportador/main.h"
#include "app/main/sonda.h"
#include "ui/page.h"

namespace app::main {

int main(int argc, char** argv) {
  if (argc >= 2) {
    const std::string_view mode = argv[1];
    const std::string_view first = argc >= 3 ? std::string_view(argv[2]) : std::string_view();
    if (mode == "--exportador") return exportador::child_main(first);
    if (mode == "--sonda-gpu") {
      return probe_child(first, argc >= 4 ? std::string_view(argv[3]) : std::string_view());
    }
  }
  set_program_arguments(argc, argv);
  return run_desktop(ui::page_table());
}

}  // namespace app::main
