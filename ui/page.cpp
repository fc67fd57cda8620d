/*
 * Passes the entries of ui_files through table_of on each call, caching nothing here.
 */
#include "ui/page.h"

#include "ui/ui_files.h"

namespace ui {

platform_shell::assets::Table page_table() {
  return platform_shell::assets::table_of(ui_files::entries());
}

}  // namespace ui
