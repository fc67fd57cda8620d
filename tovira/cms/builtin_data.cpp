/*
 * Maps a synthetic profile id to the name of an embedded ICC file and returns a view of its bytes,
 * or an empty span when the id has no file or the lookup fails.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovira/cms/synth.h"
#include "tovira/cms/tovira_cms_data.h"

namespace tovira_cms {

std::span<const std::uint8_t> builtin_cmyk_bytes(SyntheticProfileId id) {
  const char* name = id == SyntheticProfileId::CoatedCmyk      ? "coated-cmyk.icc"
                     : id == SyntheticProfileId::CoatedFogra39 ? "coated-fogra39.icc"
                                                               : nullptr;
  if (!name) return {};
  const auto bytes = tovira_cms_data::find(name);
  if (!bytes) return {};
  return {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()};
}

}  // namespace tovira_cms
