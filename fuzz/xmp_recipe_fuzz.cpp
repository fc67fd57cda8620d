// Feeds any text to the Camera Raw settings reader, the preset gate, the local-corrections report
// and the preset editor: a user's .xmp file, however damaged, must give a recipe or a refusal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/ajuste.h"
#include "engine/xmp/xmp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)engine::xmp::parse_recipe(text);
  (void)engine::xmp::check_preset(text, "fuzz");
  (void)engine::xmp::local_corrections_report(text);
  (void)engine::xmp::strip_blocks(text);
  (void)engine::ajuste::editor_controls(text);
  return 0;
}
