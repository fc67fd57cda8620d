// sandrel/raw/wb_calibration.h -- a camera's white-balance calibration as an opened raw carries
// it: presets of (temperature, R/G, 1, B/G) with rising temperatures, or a record synthesised
// from the camera's balance under standard light A and D65. Every table held by an opened raw is
// validated and normalised (3 to 32 presets, positive finite values, temperature and ln R/G
// strictly rising, ln B/G strictly falling, green exactly 1).
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace sandrel_raw {

struct WbCalibration {
  std::vector<std::array<float, 4>> points;  // (kelvin, R/G, 1.0, B/G), temperatures rising
  bool two_point = false;                    // synthesised from the two references below
  std::array<float, 3> reference_a{};        // (R/G, 1, B/G) under standard light A
  std::array<float, 3> reference_d65{};      // the same under D65

  // The table rule over five (temperature, red, green, blue) presets; none when refused.
  static std::optional<WbCalibration> from_five_presets(const std::array<std::array<float, 4>, 5>& presets);
  // Five presets interpolated between the light-A and D65 multipliers; none when unusable.
  static std::optional<WbCalibration> from_references(const std::array<float, 3>& a,
                                                      const std::array<float, 3>& d65);
  // The temperature (kelvin) and tint that the multipliers (red, green, blue) stand for.
  std::optional<std::pair<double, double>> temp_tint(const std::array<float, 3>& multipliers) const;

  friend bool operator==(const WbCalibration&, const WbCalibration&) = default;
};

}  // namespace sandrel_raw
