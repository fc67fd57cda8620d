// The develop settings record: every choice of how one photo is developed, as one plain value.
// Its sections are declared in tone.h, geometry.h, masks.h and retouch.h; the member order below
// is the order of the record's array form and of the keys its writer emits.
#pragma once

#include <cstdint>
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
  friend bool operator==(const DevelopSettings&, const DevelopSettings&) = default;
};

}  // namespace sandrel_develop
