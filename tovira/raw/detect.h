// tovira/raw/detect.h -- raw format detection: decides from a file's bytes whether it is a camera
// raw file the library knows, and which format. A first stage compares magic numbers; a second
// parses the TIFF directory tree and decides from the maker's name, the directories and a few
// small probes, in a fixed order (many makers' files are plain TIFF underneath). Detection reads
// only directories and a few bytes they point at, never image data, and never fails loudly: any
// reader failure means "not recognised" or falls through to a later rule.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tovira/raw/record.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw {

std::optional<RawFormat> detect_raw_format(std::span<const std::uint8_t> bytes);

// The TIFF reader limits of the raw paths (1,024 directories) and of detection (256).
tovira_tiff::TiffLimits raw_tiff_limits(std::uint64_t max_ifds = 1024);
// The limits of one maker directory read on its own: at most 4 directories, depth 1, its
// children not followed (a maker's own header may stand before it).
tovira_tiff::TiffLimits single_ifd_limits();

// The Make text (IFD0, then Exif, then any directory) up to its first NUL, ASCII letters upper
// case, not trimmed; empty when absent or not text.
std::string upper_make(const tovira_tiff::Tiff& tiff);

// Whether any directory looks like a raw image (CFA photometric, a raw maker compression, or a
// CFA tag).
bool has_raw_ifd(const tovira_tiff::Tiff& tiff);
bool has_sony_layout(const tovira_tiff::Tiff& tiff);
// The first Exif directory's MakerNote starts "AOC\0" or "PENTAX \0".
bool pentax_maker_note(const tovira_tiff::Tiff& tiff, std::span<const std::uint8_t> bytes);
bool is_sizeless_ifd0(const tovira_tiff::Ifd& ifd0);
bool has_leaf_block(const tovira_tiff::Ifd& ifd0);

// A raw image much larger than the file's first image, stored where no directory describes it.
struct PrivateRaw {
  std::uint32_t first_width = 0, first_height = 0;
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const PrivateRaw&, const PrivateRaw&) = default;
};
std::optional<PrivateRaw> find_private_raw(const tovira_tiff::Tiff& tiff, std::uint64_t file_length);

// Whether any of the samples equals value.
bool contains_u16(std::uint16_t value, std::span<const std::uint16_t> samples);

}  // namespace tovira_raw
