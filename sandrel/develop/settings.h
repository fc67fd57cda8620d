// The develop settings record: every choice of how one photo is developed, as one plain value.
// Its sections are declared in tone.h, geometry.h, masks.h and retouch.h; the member order below
// is the order of the record's array form and of the keys its writer emits.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandrel/develop/geometry.h"
#include "sandrel/develop/masks.h"
#include "sandrel/develop/registry.h"
#include "sandrel/develop/retouch.h"
#include "sandrel/develop/tone.h"

namespace sandrel_develop {

class DerivedSettings;

struct DevelopSettings {
  std::uint32_t version = 1;
  // Process version; a document without a usable one reads as 1.
  std::uint32_t process = 14;
  Profile profile;
  Treatment treatment = Treatment::Color;
  WhiteBalance wb;
  Light light;
  Hdr hdr;
  ToneCurve curve;
  ColorAdj color;
  Mixer mixer;
  std::vector<PointColor> point_colors;
  BwMix bw_mix;
  ColorGrading grading;
  Effects effects;
  Vignette vignette;
  Grain grain;
  Detail detail;
  Optics optics;
  Geometry geometry;
  Crop crop;
  Orientation orientation = Orientation::Normal;
  std::vector<Mask> masks;
  std::vector<Spot> spots;
  std::vector<RedEye> red_eye;
  LensBlur lens_blur;
  Enhance enhance;
  Calibration calibration;
  // Section names the develop stages skip ("light", "color", "detail", "optics", "geometry",
  // "effects", "calibration", "lensBlur"), kept as given.
  std::vector<std::string> disabled_sections;

  // A fresh record: every section at its defaults. The record owns all it holds, so a plain
  // copy is deep.
  static DevelopSettings defaults() { return DevelopSettings{}; }

  // The record as a JSON value tree: every member in its JSON form, with the writing omissions
  // of each section (no "process" when it is 1, no "hdr" at its defaults, ...); a float that is
  // not finite becomes null.
  static nlohmann::json to_value(const DevelopSettings& s);
  // The same form as compact text (members in declaration order); for the fingerprint and tests.
  static std::string text(const DevelopSettings& s);
  // FNV-1a (64 bits) of the compact text: equal records give equal fingerprints within one run.
  static std::uint64_t fingerprint(const DevelopSettings& s);

  // Reads a record from a JSON value tree: an object (keys in the tree's order, unknown keys
  // skipped, absent members at their defaults except "process", which reads as 1) or an array
  // in member order. The first failing member gives the error. The tree is only read.
  static json_read::Result<DevelopSettings> from_value(const json_read::Json& value);
  // The base written as a tree, the patch merged into it with json_merge, read back, then made
  // sound: a white balance patched by temperature or tint alone goes to the legacy scale, every
  // slider is clamped into its range, curve points into 0..1, and the crop rectangle repaired.
  static json_read::Result<DevelopSettings> merged_with(const DevelopSettings& base,
                                                        const json_read::Json& patch);
  // The value tree with the three members that the writers leave out at their defaults always
  // present: "detail" "nr_outliers", "optics" "ai_defringe" and "ai_defringe_on".
  static nlohmann::json detail_and_optics(const DevelopSettings& s);
  // The preset tree applied onto `base` at `intensity`, every value measured from `neutral`
  // (which may be the base): numbers and curves move from the neutral's value toward the
  // preset's, other values switch at one half, and the preset's "masks" are appended with their
  // amount scaled. A NaN intensity gives the base; a negative one counts as 0. Never fails.
  static DevelopSettings blend_preset(const nlohmann::json& preset, const DevelopSettings& base,
                                      const DevelopSettings& neutral, double intensity);
  // The same without the mask append; the preset is merged as it is when t is 1.
  static DevelopSettings blended_with(const DevelopSettings& base, const DevelopSettings& neutral,
                                      const nlohmann::json& preset, double t);
  // False when `name` is an entry of disabled_sections (whole entry, case-sensitive).
  static bool section_enabled(const DevelopSettings& s, std::string_view name);

  // Registry access by key. get_param gives the value of the field the key names, or none;
  // set_param stores the value clamped into the slider's range (its default when not finite)
  // and tells whether a field was written.
  static std::optional<double> get_param(const DevelopSettings& s, std::string_view key);
  static bool set_param(DevelopSettings& s, std::string_view key, double value);
  // The field of one list element that a list key names, or null.
  static double* indexed_param(DevelopSettings& s, std::string_view key);
  // Every main slider read and written back, so each ends within its range.
  static void clamp_params(DevelopSettings& s);
  // Every slider of the section back to its default, with the section's other fields.
  static void reset_section(DevelopSettings& s, std::uint8_t section);
  // The record with the sections named "light", "color" and "detail" in disabled_sections reset;
  // the record itself when none is named.
  static DerivedSettings without_disabled_sections(const DevelopSettings& s);
  // With HDR on: a copy with HDR off and the standard-range sliders added onto light and
  // clarity; otherwise the record itself.
  static DerivedSettings fold_sdr_sliders(const DevelopSettings& s);

  friend bool operator==(const DevelopSettings&, const DevelopSettings&) = default;
};

// Deep merge of `patch` into `target`: where both hold an object, each member of the patch is
// merged into the target's member of that name when both are objects, and otherwise stored as a
// copy (added or replacing, null included). Anything else makes the target a copy of the patch.
void json_merge(nlohmann::json& target, const nlohmann::json& patch);

// A record derived from another: the other itself when nothing changed (it must then outlive
// this), or an owned copy.
class DerivedSettings {
 public:
  explicit DerivedSettings(const DevelopSettings& same) : borrowed_(&same) {}
  explicit DerivedSettings(DevelopSettings&& changed)
      : owned_(std::make_unique<DevelopSettings>(std::move(changed))) {}

  const DevelopSettings& operator*() const { return owned_ ? *owned_ : *borrowed_; }
  const DevelopSettings* operator->() const { return &**this; }
  // Whether a copy was made.
  bool copied() const { return owned_ != nullptr; }

 private:
  const DevelopSettings* borrowed_ = nullptr;
  std::unique_ptr<DevelopSettings> owned_;
};

}  // namespace sandrel_develop
