// The camera colour of an opened raw: its colour data as the DNG camera colour record, the white
// of the shot (from the DNG as-shot tags, else from the maker's multipliers), the
// camera-to-working matrices, and, for cameras whose files carry no colour matrix, the white
// derived from the maker's multipliers through the camera's white-balance calibration. Nothing
// here reports an error: what cannot be worked out is absent, and the shot's white falls back
// to D65.
#pragma once

#include <optional>

#include "sandrel/raw/record.h"
#include "sandrel/raw/cameras.h"
#include "tovira/develop/dng.h"

namespace sandrel_raw {

using tovira_develop::dng::CameraColor;
using tovira_develop::dng::CameraToWorking;
using tovira_develop::dng::WhiteXy;

// The white (x, y) of the shot from the maker's multipliers through the colour data's
// white-balance calibration: temperature and tint, then the chromaticity at that tint off the
// Planckian locus. None without a calibration, multipliers or a usable result.
std::optional<WhiteXy> white_xy_from_temp_tint(const RawColorData& color,
                                               const std::optional<AsShotWb>& as_shot_wb);

namespace profile {

// Field for field; each matrix present exactly when the raw has it, no profile maps.
CameraColor camera_color_from_raw(const RawColorData& color);

// The shot's white: AsShotWhiteXY, else the white of AsShotNeutral, else of the maker's
// multipliers (all positive and finite), else D65 (0.3127, 0.3290).
WhiteXy neutral_xy(const OpenedRaw& raw);
// The same white for a raw whose camera may lack colour matrices: those of the built-in entry
// stand in for them. None unless the raw carries an as-shot tag or usable multipliers.
std::optional<WhiteXy> as_shot_white(const spectral::BuiltinCamera& entry,
                                     const RawColorData& color,
                                     const std::optional<AsShotWb>& as_shot_wb);

CameraToWorking camera_to_working(const RawColorData& color, double x, double y);
std::optional<tovira_cms::Mat3> camera_to_working_pair(const RawColorData& color, double x1,
                                                       double y1, double x2, double y2);

}  // namespace profile
}  // namespace sandrel_raw
