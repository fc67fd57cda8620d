// The program's web page as the desktop shell serves it: every file of the page build,
// brotli-compressed and keyed by its URL path ("/index.html", "/assets/dravik.js", ...).
#pragma once

#include "platform/shell/assets.h"

namespace ui {

// The page's files; the table refers to data built into the executable.
platform_shell::assets::Table page_table();

}  // namespace ui
