// Drives the settings record from outside JSON text: the document merged onto the default record,
// the result written and read back, fingerprinted, blended at an intensity taken from the first
// byte, and its segmentation masks decoded.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "sandrel/develop/settings.h"

namespace {

using sandrel_develop::DevelopSettings;
using sandrel_develop::SegMask;

void decode_all(const DevelopSettings& s) {
  const auto decode = [](const SegMask& m) { (void)SegMask::decode_data(m); };
  for (const auto& mask : s.masks) {
    for (const auto& component : mask.components) {
      if (const auto* o = std::get_if<sandrel_develop::shape::Object>(&component.shape)) {
        if (o->seg) decode(*o->seg);
        for (const SegMask& m : o->detail) decode(m);
      } else if (const auto* p = std::get_if<sandrel_develop::shape::Prompt>(&component.shape)) {
        if (p->seg) decode(*p->seg);
        for (const SegMask& m : p->detail) decode(m);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto doc = sandrel_develop::json_read::parse_document(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  const DevelopSettings base;
  const auto merged = DevelopSettings::merged_with(base, *doc);
  if (merged) {
    // What the writer gives the reader takes back unchanged, as far as it is written (segment
    // identifiers are read but not written; a value that does not fit its field, such as a
    // pressure beyond the single-precision range, is written as null and refused).
    const auto back = DevelopSettings::from_value(DevelopSettings::to_value(*merged));
    if (back && DevelopSettings::text(*back) != DevelopSettings::text(*merged)) __builtin_trap();
    (void)DevelopSettings::fingerprint(*merged);
    decode_all(*merged);
  }
  const double intensity = data[0] / 100.0;
  const DevelopSettings blended = DevelopSettings::blend_preset(*doc, base, base, intensity);
  (void)DevelopSettings::fingerprint(blended);
  decode_all(blended);
  return 0;
}
