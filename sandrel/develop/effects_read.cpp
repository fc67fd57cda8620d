// Readers of the finish sections from a JSON value tree: effects, vignette, grain, detail,
// optics and enhance.
#include <array>

#include "sandrel/develop/geometry.h"

namespace sandrel_develop {

using json_read::Json;
using json_read::member;
using json_read::Member;
using json_read::Result;

// Maps a JSON name to its enumerator. The table holds names and no enumerators, so keep its order
// in step with VignetteStyle when either changes.
Result<VignetteStyle> deserialize_vignette_style(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kNames{"highlightPriority", "colorPriority",
                                                          "paintOverlay"};
  return json_read::variant_by_name<VignetteStyle>(name, kNames);
}

// Stands in the namespace of VignetteStyle so that generic code making an unqualified read_into
// call can find it by argument-dependent lookup. The value goes out through the reference, and the
// return carries only an optional string.
std::optional<std::string> read_into(const Json& v, VignetteStyle& out) {
  return json_read::read_variant(v, out, &deserialize_vignette_style);
}

Result<Effects> Effects::deserialize_value(const Json& value) {
  // Each entry ties a JSON key to a field through a pointer to member fixed at compile time. The
  // key is a separate string, so renaming a field leaves the accepted JSON unchanged as long as
  // the string stays as it is.
  static constexpr std::array<Member<Effects>, 3> kMembers{
      member<&Effects::texture>("texture"), member<&Effects::clarity>("clarity"),
      member<&Effects::dehaze>("dehaze")};
  return json_read::read_record(value, "struct Effects", kMembers);
}

Result<Vignette> Vignette::deserialize_value(const Json& value) {
  // The field is a template argument of member, not part of the entry's type, so fields of
  // different types can share one array.
  static constexpr std::array<Member<Vignette>, 6> kMembers{
      member<&Vignette::amount>("amount"),       member<&Vignette::midpoint>("midpoint"),
      member<&Vignette::roundness>("roundness"), member<&Vignette::feather>("feather"),
      member<&Vignette::highlights>("highlights"), member<&Vignette::style>("style")};
  return json_read::read_record(value, "struct Vignette", kMembers);
}

Result<Grain> Grain::deserialize_value(const Json& value) {
  static constexpr std::array<Member<Grain>, 4> kMembers{
      member<&Grain::amount>("amount"), member<&Grain::size>("size"),
      member<&Grain::roughness>("roughness"), member<&Grain::seed>("seed")};
  return json_read::read_record(value, "struct Grain", kMembers);
}

Result<Detail> Detail::deserialize_value(const Json& value) {
  // The array size is written out by hand. One entry too many fails to compile, but a size larger
  // than the list would add value-initialised entries at the end that name no field, so change
  // both together.
  static constexpr std::array<Member<Detail>, 11> kMembers{
      member<&Detail::sharpen_amount>("sharpen_amount"),
      member<&Detail::sharpen_radius>("sharpen_radius"),
      member<&Detail::sharpen_detail>("sharpen_detail"),
      member<&Detail::sharpen_masking>("sharpen_masking"),
      member<&Detail::nr_luminance>("nr_luminance"),
      member<&Detail::nr_detail>("nr_detail"),
      member<&Detail::nr_contrast>("nr_contrast"),
      member<&Detail::nr_color>("nr_color"),
      member<&Detail::nr_color_detail>("nr_color_detail"),
      member<&Detail::nr_color_smoothness>("nr_color_smoothness"),
      member<&Detail::nr_outliers>("nr_outliers")};
  return json_read::read_record(value, "struct Detail", kMembers);
}

Result<Optics> Optics::deserialize_value(const Json& value) {
  // Entries are independent of each other: the lo and hi ends of a hue range are read as two
  // separate fields, and this function does not compare them. Code that needs lo <= hi has to
  // establish that itself.
  static constexpr std::array<Member<Optics>, 17> kMembers{
      member<&Optics::remove_ca>("remove_ca"),
      member<&Optics::lens_profile>("lens_profile"),
      member<&Optics::profile_distortion>("profile_distortion"),
      member<&Optics::profile_vignetting>("profile_vignetting"),
      member<&Optics::defringe_purple_amount>("defringe_purple_amount"),
      member<&Optics::defringe_purple_hue_lo>("defringe_purple_hue_lo"),
      member<&Optics::defringe_purple_hue_hi>("defringe_purple_hue_hi"),
      member<&Optics::defringe_green_amount>("defringe_green_amount"),
      member<&Optics::defringe_green_hue_lo>("defringe_green_hue_lo"),
      member<&Optics::defringe_green_hue_hi>("defringe_green_hue_hi"),
      member<&Optics::distortion>("distortion"),
      member<&Optics::vignetting>("vignetting"),
      member<&Optics::vignetting_midpoint>("vignetting_midpoint"),
      member<&Optics::ca_red>("ca_red"),
      member<&Optics::ca_blue>("ca_blue"),
      member<&Optics::ai_defringe>("ai_defringe"),
      member<&Optics::ai_defringe_on>("ai_defringe_on")};
  return json_read::read_record(value, "struct Optics", kMembers);
}

Result<Enhance> Enhance::deserialize_value(const Json& value) {
  // denoise and denoise_on are separate keys, and reading one does not set the other here.
  static constexpr std::array<Member<Enhance>, 4> kMembers{
      member<&Enhance::denoise>("denoise"), member<&Enhance::denoise_on>("denoise_on"),
      member<&Enhance::raw_details>("raw_details"),
      member<&Enhance::super_resolution>("super_resolution")};
  return json_read::read_record(value, "struct Enhance", kMembers);
}

}  // namespace sandrel_develop
