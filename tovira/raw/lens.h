// tovira/raw/lens.h -- the lens corrections that maker decoders translate into one common form.
// Distortion and vignetting fitted from maker data travel as WarpRectilinear and
// FixVignetteRadial entries of the record's third opcode list (tovira/raw/opcodes.h), with the
// centre normalised to the image (x / (W - 1), y / (H - 1)) and radius 1 at the farthest corner.
// Sony files also keep their lens tags as read, with the geometry they were read against and the
// result of the distortion fit, in SonyLensCorrection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tovira/raw/opcodes.h"

namespace tovira_raw {

// Which directory a lens parameter list came from.
enum class LensSource : std::uint8_t { None = 0, Main = 1, Sr2 = 2 };

// The reader's state for one source tag; kLensTagAbsent when the tag is not there. The other codes are
// the tag readers' own.
inline constexpr std::uint8_t kLensTagAbsent = 6;

struct LensRect {
  std::uint64_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const LensRect&, const LensRect&) = default;
};

// A 16-knot parameter list (vignetting or distortion) with the state of both sources.
struct SonyKnotParams {
  std::uint8_t main_state = kLensTagAbsent;
  std::uint8_t sr2_state = kLensTagAbsent;
  bool found = false;
  std::array<std::int16_t, 16> knots{};
  LensSource source = LensSource::None;
  friend bool operator==(const SonyKnotParams&, const SonyKnotParams&) = default;
};

// A correction setting as read from either source.
struct SonyLensSetting {
  std::uint8_t main_state = kLensTagAbsent;
  std::uint8_t sr2_state = kLensTagAbsent;
  std::optional<std::int32_t> value;
  LensSource source = LensSource::None;
  friend bool operator==(const SonyLensSetting&, const SonyLensSetting&) = default;
};

struct SonyChromaticParams {
  std::uint8_t main_state = kLensTagAbsent;
  std::uint16_t main_type = 0;  // the scanned entry's field type and count, when only scanned
  std::uint64_t main_count = 0;
  std::uint8_t sr2_state = kLensTagAbsent;
  std::optional<std::array<std::int16_t, 32>> knots;
  LensSource chosen = LensSource::None;
  bool duplicate = false;  // the main directory holds the tag twice
  friend bool operator==(const SonyChromaticParams&, const SonyChromaticParams&) = default;
};

struct SonyLensCorrection {
  // The geometry the data was read against.
  std::optional<LensRect> sr2_crop;
  std::optional<LensRect> default_crop;
  std::uint64_t width = 0, height = 0;
  LensRect crop;               // the crop rectangle in use
  LensRect default_crop_used;  // the default-crop rectangle in use
  std::uint16_t compression = 0;
  bool ycbcr = false;
  bool three_two = false;  // both rectangles of 3:2 aspect

  SonyKnotParams vignetting;
  SonyLensSetting vignetting_setting;
  std::uint8_t vignetting_marker = 1;  // 1 none found, 2 found
  SonyChromaticParams chromatic;
  SonyLensSetting chromatic_setting;
  SonyKnotParams distortion;
  SonyLensSetting distortion_setting;
  std::uint8_t fit_result = 1;  // 0..7, 0 when a WarpRectilinear was fitted
  bool sr2_available = false;

  friend bool operator==(const SonyLensCorrection&, const SonyLensCorrection&) = default;
};

}  // namespace tovira_raw
