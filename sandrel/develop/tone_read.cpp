// Readers of the tone and colour sections from a JSON value tree.
#include <array>

#include "sandrel/develop/tone.h"

namespace sandrel_develop {

using json_read::Json;
using json_read::member;
using json_read::Member;
using json_read::Result;

using json_read::read_variant;
using json_read::variant_by_name;

Result<Treatment> deserialize_treatment(std::string_view name) {
  // The table holds only names, so a name's position has to equal the enumerator's value: "bw" at
  // index 1 gives Treatment::Bw. The same holds for the two tables below.
  static constexpr std::array<std::string_view, 2> kNames{"color", "bw"};
  return variant_by_name<Treatment>(name, kNames);
}

Result<WbMode> deserialize_wb_mode(std::string_view name) {
  // Nine names for AsShot = 0 up to Custom = 8. Moving or inserting one without renumbering WbMode
  // would turn stored names into other modes without an error.
  static constexpr std::array<std::string_view, 9> kNames{
      "asShot", "auto", "daylight", "cloudy", "shade", "tungsten", "fluorescent", "flash", "custom"};
  return variant_by_name<WbMode>(name, kNames);
}

Result<WbModel> deserialize_wb_model(std::string_view name) {
  static constexpr std::array<std::string_view, 2> kNames{"legacy", "kelvin"};
  return variant_by_name<WbModel>(name, kNames);
}

// Field reader for an enumeration: read_variant handles the JSON form, a string or an object such
// as {"auto":null}, and uses the function passed in to look up the name. As in the other
// overloads, an empty result means success and a string is the error.
std::optional<std::string> read_into(const Json& v, Treatment& out) {
  return read_variant(v, out, &deserialize_treatment);
}
std::optional<std::string> read_into(const Json& v, WbMode& out) {
  return read_variant(v, out, &deserialize_wb_mode);
}
std::optional<std::string> read_into(const Json& v, WbModel& out) {
  return read_variant(v, out, &deserialize_wb_model);
}
// Lets Hsl be a member of another record, as in Mixer: the struct is read whole, then assign
// stores it in out or hands back the error.
std::optional<std::string> read_into(const Json& v, Hsl& out) {
  return json_read::assign(Hsl::deserialize_value(v), out);
}
std::optional<std::string> read_into(const Json& v, Wheel& out) {
  return json_read::assign(Wheel::deserialize_value(v), out);
}
// PointColor has no public reader for a single value; deserialize_list depends on this overload
// for its elements, so the member table lives here.
std::optional<std::string> read_into(const Json& v, PointColor& out) {
  // Table order is part of the format here and in the tables below, because arrays are matched to
  // it by position: [0.6] sets lum alone. The table's size is also the greatest accepted length,
  // so a twelfth element is refused.
  static constexpr std::array<Member<PointColor>, 11> kMembers{
      member<&PointColor::lum>("lum"),             member<&PointColor::chroma>("chroma"),
      member<&PointColor::hue>("hue"),             member<&PointColor::hue_shift>("hue_shift"),
      member<&PointColor::sat_shift>("sat_shift"), member<&PointColor::lum_shift>("lum_shift"),
      member<&PointColor::variance>("variance"),   member<&PointColor::range>("range"),
      member<&PointColor::hue_range>("hue_range"), member<&PointColor::sat_range>("sat_range"),
      member<&PointColor::lum_range>("lum_range"),
  };
  return json_read::assign(json_read::read_record(v, "struct PointColor", kMembers), out);
}
// Pattern shared by the section readers: a member found in the JSON replaces its default and the
// rest keep theirs, so {"amount":50} gives sd.color, 50, false. A value of the wrong type makes
// the whole read fail.
Result<Profile> Profile::deserialize_value(const Json& value) {
  // Nothing ties the key string to the member's name at compile time; a key changed here must also
  // change where the section is written, or the value is ignored as unknown.
  static constexpr std::array<Member<Profile>, 3> kMembers{
      member<&Profile::id>("id"), member<&Profile::amount>("amount"),
      member<&Profile::camera_local_tone>("camera_local_tone")};
  return json_read::read_record(value, "struct Profile", kMembers);
}

Result<WhiteBalance> WhiteBalance::deserialize_value(const Json& value) {
  // The types of mode and scale select the enumeration overloads of read_into above; temp and tint
  // are plain numbers.
  static constexpr std::array<Member<WhiteBalance>, 4> kMembers{
      member<&WhiteBalance::mode>("mode"), member<&WhiteBalance::temp>("temp"),
      member<&WhiteBalance::tint>("tint"), member<&WhiteBalance::scale>("scale")};
  return json_read::read_record(value, "struct WhiteBalance", kMembers);
}

Result<Light> Light::deserialize_value(const Json& value) {
  static constexpr std::array<Member<Light>, 6> kMembers{
      member<&Light::exposure>("exposure"), member<&Light::contrast>("contrast"),
      member<&Light::highlights>("highlights"), member<&Light::shadows>("shadows"),
      member<&Light::whites>("whites"), member<&Light::blacks>("blacks")};
  return json_read::read_record(value, "struct Light", kMembers);
}

Result<Hdr> Hdr::deserialize_value(const Json& value) {
  // The switch comes first, so the array form starts with a boolean: [true] reads and [1] fails.
  static constexpr std::array<Member<Hdr>, 8> kMembers{
      member<&Hdr::enabled>("enabled"),
      member<&Hdr::max_ev>("max_ev"),
      member<&Hdr::sdr_brightness>("sdr_brightness"),
      member<&Hdr::sdr_contrast>("sdr_contrast"),
      member<&Hdr::sdr_highlights>("sdr_highlights"),
      member<&Hdr::sdr_shadows>("sdr_shadows"),
      member<&Hdr::sdr_whites>("sdr_whites"),
      member<&Hdr::sdr_clarity>("sdr_clarity")};
  return json_read::read_record(value, "struct Hdr", kMembers);
}

Result<ToneCurve> ToneCurve::deserialize_value(const Json& value) {
  // Seven numbers come first, then four point lists, then refine_saturation. To reach that last
  // number in array form the lists must be present, if only as [], since null is not accepted for
  // them.
  static constexpr std::array<Member<ToneCurve>, 12> kMembers{
      member<&ToneCurve::highlights>("highlights"),
      member<&ToneCurve::lights>("lights"),
      member<&ToneCurve::darks>("darks"),
      member<&ToneCurve::shadows>("shadows"),
      member<&ToneCurve::split_shadows>("split_shadows"),
      member<&ToneCurve::split_mid>("split_mid"),
      member<&ToneCurve::split_highlights>("split_highlights"),
      member<&ToneCurve::master>("master"),
      member<&ToneCurve::red>("red"),
      member<&ToneCurve::green>("green"),
      member<&ToneCurve::blue>("blue"),
      member<&ToneCurve::refine_saturation>("refine_saturation")};
  return json_read::read_record(value, "struct ToneCurve", kMembers);
}

Result<ColorAdj> ColorAdj::deserialize_value(const Json& value) {
  static constexpr std::array<Member<ColorAdj>, 2> kMembers{
      member<&ColorAdj::vibrance>("vibrance"), member<&ColorAdj::saturation>("saturation")};
  return json_read::read_record(value, "struct ColorAdj", kMembers);
}

Result<Hsl> Hsl::deserialize_value(const Json& value) {
  static constexpr std::array<Member<Hsl>, 3> kMembers{
      member<&Hsl::hue>("hue"), member<&Hsl::sat>("sat"), member<&Hsl::lum>("lum")};
  return json_read::read_record(value, "struct Hsl", kMembers);
}

Result<Wheel> Wheel::deserialize_value(const Json& value) {
  static constexpr std::array<Member<Wheel>, 3> kMembers{
      member<&Wheel::hue>("hue"), member<&Wheel::sat>("sat"), member<&Wheel::lum>("lum")};
  return json_read::read_record(value, "struct Wheel", kMembers);
}

Result<Mixer> Mixer::deserialize_value(const Json& value) {
  // Each member goes through the Hsl overload of read_into, so a colour may itself be an array or
  // an object: {"aqua":[1,2,3]} sets one range and leaves the other seven at zero.
  static constexpr std::array<Member<Mixer>, 8> kMembers{
      member<&Mixer::red>("red"),       member<&Mixer::orange>("orange"),
      member<&Mixer::yellow>("yellow"), member<&Mixer::green>("green"),
      member<&Mixer::aqua>("aqua"),     member<&Mixer::blue>("blue"),
      member<&Mixer::purple>("purple"), member<&Mixer::magenta>("magenta")};
  return json_read::read_record(value, "struct Mixer", kMembers);
}

// Unlike the sections, the outer value must be an array; even an empty object is an error.
Result<std::vector<PointColor>> PointColor::deserialize_list(const Json& value) {
  std::vector<PointColor> list;
  // A filled optional means failure. Its text is moved into the result and the local list is
  // dropped, so a caller never receives part of a list.
  if (auto err = json_read::read_list(value, list)) return std::unexpected(std::move(*err));
  return list;
}

Result<BwMix> BwMix::deserialize_value(const Json& value) {
  // Same eight keys as Mixer, but each holds a plain number instead of an Hsl.
  static constexpr std::array<Member<BwMix>, 8> kMembers{
      member<&BwMix::red>("red"),       member<&BwMix::orange>("orange"),
      member<&BwMix::yellow>("yellow"), member<&BwMix::green>("green"),
      member<&BwMix::aqua>("aqua"),     member<&BwMix::blue>("blue"),
      member<&BwMix::purple>("purple"), member<&BwMix::magenta>("magenta")};
  return json_read::read_record(value, "struct BwMix", kMembers);
}

Result<ColorGrading> ColorGrading::deserialize_value(const Json& value) {
  // The wheels take the first four array positions, which makes blending the fifth element and
  // balance the sixth.
  static constexpr std::array<Member<ColorGrading>, 6> kMembers{
      member<&ColorGrading::shadows>("shadows"),       member<&ColorGrading::midtones>("midtones"),
      member<&ColorGrading::highlights>("highlights"), member<&ColorGrading::global>("global"),
      member<&ColorGrading::blending>("blending"),     member<&ColorGrading::balance>("balance")};
  return json_read::read_record(value, "struct ColorGrading", kMembers);
}

Result<Calibration> Calibration::deserialize_value(const Json& value) {
  // In array form shadows_tint leads, followed by hue and sat pairs for red, green and blue.
  static constexpr std::array<Member<Calibration>, 7> kMembers{
      member<&Calibration::shadows_tint>("shadows_tint"),
      member<&Calibration::red_hue>("red_hue"),
      member<&Calibration::red_sat>("red_sat"),
      member<&Calibration::green_hue>("green_hue"),
      member<&Calibration::green_sat>("green_sat"),
      member<&Calibration::blue_hue>("blue_hue"),
      member<&Calibration::blue_sat>("blue_sat")};
  return json_read::read_record(value, "struct Calibration", kMembers);
}

}  // namespace sandrel_develop
