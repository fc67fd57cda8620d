// tovira/raw/arw_meta.h -- the small readers of a Sony raw file's levels, white balance, crop
// and body name: each takes parsed directories or the SR2 data and gives a value or none.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovira/raw/record.h"
#include "tovira/raw/sr2.h"
#include "tovira/raw/wb_presets.h"
#include "tovira/tiff/maker_note.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::arw {

// LUT[256] of the tone curve of raw-directory tag 28688; none without the tag.
std::optional<float> curve_black_level(const std::optional<std::vector<std::uint64_t>>& knees);

// (R/G, 1, B/G) of the four levels R, G1, G2, B of raw-directory tag 29459, when plausible.
std::optional<AsShotWb> as_shot_wb(std::span<const double> levels);

// The five presets (2500 K to 8500 K) of the SR2 data.
std::optional<WbPresets> wb_presets(const Sr2Private& sr2);

// DefaultCropOrigin / DefaultCropSize, clipped to the image.
std::optional<RawRect> default_crop(const tovira_tiff::Ifd& ifd, std::uint64_t width, std::uint64_t height);

// Origin x, origin y, size x, size y of two tags of two integers each, as stored.
std::optional<std::array<std::uint64_t, 4>> crop_from_tag_pair(const tovira_tiff::Ifd& ifd, std::uint16_t origin_tag,
                                                               std::uint16_t size_tag);

struct PixelSize {
  std::uint64_t x = 0, y = 0;
};

// The active area from the DNG crop tags or the maker note's full-size tag 0xB02B.
RawRect crop_area(const tovira_tiff::Ifd& raw_ifd, const tovira_tiff::Ifd* maker_note,
                  std::optional<PixelSize> exif_size, std::uint64_t width, std::uint64_t height, bool centre);

// SR2 tag 0x74C3 (x0, y0, x1, y1) as a rectangle inside the image.
std::optional<RawRect> crop_from_sr2(std::uint64_t width, std::uint64_t height, const Sr2Private& sr2);

// PixelXDimension and PixelYDimension of the Exif directory.
std::optional<PixelSize> exif_pixel_size(const tovira_tiff::Ifd& exif);

// The body name for model-dependent decisions: the Model, or for bodies sold under another make
// the Sony body the maker note's model id names.
std::string sony_model_id(std::string_view make, std::string_view model, const tovira_tiff::Ifd* maker_note);

// The maker note behind the Exif MakerNote entry.
std::optional<tovira_tiff::MakerNote> parse_maker_note(std::span<const std::uint8_t> file, bool big_endian,
                                                       const tovira_tiff::TiffEntry& maker_note_entry);

}  // namespace tovira_raw::arw
