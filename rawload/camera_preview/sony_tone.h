// Sony's global tone curve with the Dynamic Range Optimizer off (Standard creative style), built
// into the program as a JSON document of 32 knots and read once per process on first use. A
// camera look fitted against a JPEG made with the optimizer on is lowered to it.
#pragma once

#include <optional>
#include <string_view>

#include "tovira/develop/tone/tone.h"

namespace rawload::camera_preview {

// The built-in curve with eight chroma values of 1.0; none when its document does not give a
// valid camera tone. Safe from any thread: the first caller builds it, the others wait.
const std::optional<tovira_develop::tone::CameraTone>& sony_dro_off_tone();

// The tone a knots document gives (other keys, a `chroma` among them, are skipped); none when it
// cannot be read or its knots break the camera tone rules. Nothing is printed.
std::optional<tovira_develop::tone::CameraTone> tone_from_knots_document(std::string_view document);

}  // namespace rawload::camera_preview
