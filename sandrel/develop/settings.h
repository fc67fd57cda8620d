// The develop settings record: every choice of how one photo is developed, as one plain value.
// Its sections are declared in tone.h, geometry.h, masks.h and retouch.h; the member order below
// is the order of the record's array form and of the keys its writer emits.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sandrel/develop/geometry.h"
#include "sandrel/develop/masks.h"
#include "sandrel/develop/retouch.h"
#include "sandrel/develop/tone.h"

namespace sandrel_develop {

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
  friend bool operator==(const DevelopSettings&, const DevelopSettings&) = default;
};

}  // namespace sandrel_develop
