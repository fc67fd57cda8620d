// White balance of the develop pipelines: the white a photo is rendered at, from its settings
// and its as-shot white, and the working-space matrix that re-balances the image from the
// as-shot white to that white. For camera raws the settings may hold a white relative to the
// as-shot one (6500 K, tint 0 meaning the as-shot white itself); relative and absolute whites
// are composed by von Kries adaptation in Bradford cone space around the 6500 K locus white.
// Nothing here fails: degenerate whites fall back to the settings' values, none or the identity.
#pragma once

#include <array>
#include <optional>

#include "base/function_ref.h"
#include "tovira/cms/maths.h"
#include "tovira/develop/settings.h"

namespace tovira_develop::wb {

// A photo's own white, filled by the caller from its metadata.
struct ShotWhite {
  double temp = 6500.0;
  double tint = 0.0;
  bool raw = false;
  // The raw's white may not be re-interpreted (no presets, relative values or camera colour).
  bool fixed = false;
  // The as-shot white is known well enough to read the settings relative to it.
  bool shot_known = false;
};

// The camera colour of a raw: the matrix that takes the image directly to a white (x, y), or none.
using CameraColorProvider = base::FunctionRef<std::optional<tovira_cms::Mat3>(double, double)>;

tovira_cms::TempTint target_white(const ShotWhite& shot, const KernelSettings& settings);
std::optional<tovira_cms::Xy> compose_white(double rel_temp, double rel_tint, double shot_temp,
                                            double shot_tint);
std::optional<tovira_cms::TempTint> relative_white(double target_temp, double target_tint,
                                                   double shot_temp, double shot_tint);
// Makes the settings' white absolute (scale kelvin) for a raw that allows it; other photos get
// the legacy scale and keep their values.
void to_kelvin(KernelSettings& settings, const ShotWhite& shot);
// Bradford adaptation from the white (x, y) to D65, in linear Rec.2020.
tovira_cms::Mat3 adapt_to_d65(double x, double y);
// Row-major; none when the target white is the as-shot one.
std::optional<std::array<float, 9>> adaptation_matrix(
    const ShotWhite& shot, const KernelSettings& settings,
    const CameraColorProvider* provider = nullptr);

}  // namespace tovira_develop::wb
