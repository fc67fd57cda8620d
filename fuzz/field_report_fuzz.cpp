// Drives the preset field report for both engines and the house-look note over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/preset_norvel.h"
#include "engine/xmp/xmp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool faithful : {true, false}) {
    const auto report = engine::preset_norvel::field_report(text, faithful);
    if (report) (void)report->texto.size();
  }
  (void)engine::preset_norvel::house_look_note(engine::xmp::parse_recipe(text));
  return 0;
}
