// The house look's Camera Raw settings as built into the executable.
#include "engine/engine_data.h"
#include "engine/pipeline/pipeline.h"

namespace engine::pipeline {

std::string_view house_look_xmp() {
  const auto bytes = engine::data::find("data/preset_vireo.xmp");
  if (!bytes) return {};
  return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

}  // namespace engine::pipeline
