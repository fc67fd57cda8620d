// The debug notation of the records that the camera look's diagnostic lines show: records print
// as `Name { field: value, ... }`, arrays as `[a, b]`, floating-point values in the shortest text
// that reads back (always with a fraction or an exponent: 1.0, 5e-5, NaN, inf). And the writer of
// the lines that stand on standard error whatever `SANDREL_PROFILE` says.
#pragma once

#include <string>
#include <string_view>

#include "sandrel/color/color.h"
#include "tovira/develop/tone/tone.h"
#include "tovira/raw/record.h"

namespace rawload::camera_preview {

// text + a line break on standard error in one write; a line that cannot be written is dropped.
void write_stderr_line(std::string_view text);

// "CameraTone { knots: [[x, y], ...], chroma: [c, ...] }".
std::string debug_text(const tovira_develop::tone::CameraTone& tone);
// Three rows of three values: "[[a, b, c], [d, e, f], [g, h, i]]".
std::string debug_text(const sandrel_color::Mat3& matrix);
// "Cr3Framing { scale: 1.0, offset: [0.0, 0.0] }".
std::string framing_debug_text(float scale, float offset_x, float offset_y);
// "Dng", "Cr2", ... "OtherTiff".
std::string_view debug_text(tovira_raw::RawFormat format);

}  // namespace rawload::camera_preview
