// The semantic mattes a DNG may carry (sky, person, skin, hair, teeth, glasses; grey images
// named by their semantic type), read as segmentation planes over the raw's crop, turned upright
// like the developed photo.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "sandrel/pipeline/masks/seg_planes.h"
#include "sandrel/raw/header.h"

namespace rawload::camera_preview {

// The prefix every recognised semantic name begins with.
inline constexpr std::string_view kMatteNamePrefix = "urn:com:apple:photo:";

// The plane class of a semantic name: its kind is what follows the prefix after its last colon
// (all of it when there is none). Other names, another prefix and an empty kind give none.
std::optional<std::uint8_t> matte_class(std::string_view semantic_name);

// The planes of a DNG's recognised mattes, in file order; a plane other than the sky is kept only
// where some byte reaches 128. None for a file that is not a DNG or gives no plane. Never fails
// and writes nothing.
std::shared_ptr<const sandrel_pipeline::masks::SegPlanes> read_semantic_mattes(std::span<const std::uint8_t> bytes,
                                                                              const sandrel_raw::RawHeader& header);

}  // namespace rawload::camera_preview
