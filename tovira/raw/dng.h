// tovira/raw/dng.h -- DNG decoding: chooses the directory that holds the raw image, checks that
// the image is a kind the decoder accepts, has its strips or tiles read into samples, restores the
// natural order of row- or column-interleaved images, and assembles the record from the level,
// area, pattern, identity, opcode and colour tags. CFA-TIFF files take the same road under their
// own format code.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tovira/raw/record.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw {

RawResult<RawImage> decode_dng(std::span<const std::uint8_t> file, bool metadata_only,
                               RawFormat format, const RawDecodeLimits& limits);

namespace dng {

// The full-size CFA or LinearRaw directory of largest area (the later one on a tie), or null.
const tovira_tiff::Ifd* find_raw_ifd(const tovira_tiff::Tiff& tiff);

RawResult<RawImage> assemble_record(std::span<const std::uint8_t> file, const tovira_tiff::Tiff& tiff,
                                    const tovira_tiff::Ifd& raw, bool metadata_only,
                                    RawFormat format, const RawDecodeLimits& limits);

// The image position of every stored row (or column) of an image interleaved by `factor`.
std::vector<std::uint64_t> interleave_map(std::uint64_t n, std::uint64_t factor);

// Whether the Software text of the raw directory or IFD0, trimmed, is exactly "Sandrel".
bool software_matches(const tovira_tiff::Ifd& raw, const tovira_tiff::Ifd& ifd0);

// The CinemaDNG tags of IFD0 and the raw directory.
CinemaDngInfo read_cinema_info(const tovira_tiff::Ifd& ifd0, const tovira_tiff::Ifd& raw);

}  // namespace dng
}  // namespace tovira_raw
