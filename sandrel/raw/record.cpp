/*
 * Checks an opened raw's layout and reduces the record to a RawHeader, leaving out samples, black
 * and white levels and linearisation state.
 */
#include "sandrel/raw/record.h"

#include "sandrel/raw/header.h"

namespace sandrel_raw {

std::expected<void, RawError> OpenedRaw::check_layout() const {
  // Linear data has no pattern, which is passed on as a null pointer.
  return tovira_raw::validate_raw_layout(width, height, samples_per_pixel, true, samples.size(),
                                         cfa ? &*cfa : nullptr, active_area);
}

RawHeader OpenedRaw::header() const {
  // The values are matched by position, so their order must follow RawHeader's members; swapping
  // two opcode lists would still compile.
  return RawHeader{color,       metadata,    lens_correction,   opcode_list_1, opcode_list_2,
                   opcode_list_3, cfa,       as_shot_wb,        width,         height,
                   samples_per_pixel, active_area, crop,        bit_depth,     pixel_aspect,
                   orientation, format};
}

// Takes the record by value: a caller that moves it in avoids the deep copy, and whatever is not
// moved out is destroyed on return.
RawHeader OpenedRaw::into_header(OpenedRaw raw) {
  return RawHeader{std::move(raw.color),
                   std::move(raw.metadata),
                   std::move(raw.lens_correction),
                   std::move(raw.opcode_list_1),
                   std::move(raw.opcode_list_2),
                   std::move(raw.opcode_list_3),
                   std::move(raw.cfa),
                   raw.as_shot_wb,
                   raw.width,
                   raw.height,
                   raw.samples_per_pixel,
                   raw.active_area,
                   raw.crop,
                   raw.bit_depth,
                   raw.pixel_aspect,
                   raw.orientation,
                   raw.format};
}

}  // namespace sandrel_raw
