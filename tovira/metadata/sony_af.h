// Sony autofocus data: for the listed Sony cameras, where and how the camera focused (focus mode,
// AF area setting, the area actually used or the tracking mode, and the focus box as a rectangle
// of the displayed image), read from the Sony maker note. Any missing piece, unsupported camera
// or implausible value gives nothing; nothing is ever an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tovira/metadata/record.h"
#include "tovira/tiff/tiff.h"

namespace tovira_metadata::makernote {

// make and model are the record's texts; orientation the record's (EXIF value minus one),
// absent counting as 0.
std::optional<SonyAf> read_sony_af(std::span<const std::uint8_t> stream,
                                   const tovira_tiff::Tiff& tiff,
                                   const std::optional<std::string>& make,
                                   const std::optional<std::string>& model,
                                   std::optional<std::uint8_t> orientation);
std::optional<SonyAf> sony_af_from_note(const tovira_tiff::Ifd& note, bool big_endian,
                                        std::uint8_t orientation);

// One byte of the Sony maker note's enciphered tags (0x2010, the 0x94xx tags): the inverse of
// b -> b^3 mod 249, with 249 to 255 stored unchanged.
std::uint8_t sony_decipher_byte(std::uint8_t c);

// (consistent, used area byte) from the enciphered bytes 22 and 23 of tag 0x9402.
std::pair<bool, std::uint8_t> sony_decipher_9402(bool focus_mode_present, std::uint8_t focus_mode,
                                                 std::span<const std::uint8_t> bytes);
// (width, height) of tag 0x2037, or none when absent or marked invalid.
std::optional<std::pair<double, double>> focus_frame_size(bool big_endian,
                                                          std::span<const std::uint8_t> bytes);
// Stored-image fractions to displayed-image fractions; the bounding box of the mapped corners.
std::array<double, 4> orient_box(std::uint8_t orientation, const std::array<double, 4>& box);
// Finite, clamped to 0..1, non-empty; else none.
std::optional<SonyAf> bounded_box(const SonyAf& candidate);

// The tag's first value when it exists and is below 256.
std::optional<std::uint8_t> sony_u8_tag(const tovira_tiff::Ifd& note, std::uint16_t tag);
std::optional<std::string_view> af_area_setting_name(std::uint8_t value);
std::optional<std::string_view> af_area_name(std::uint8_t value);

}  // namespace tovira_metadata::makernote
