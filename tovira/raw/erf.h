// tovira/raw/erf.h -- Epson ERF files: TIFF files whose raw image is one strip of 12-bit CFA
// samples packed ten to every sixteen bytes (Compression 32769), with per-cell black levels and a
// sensor crop in the Epson maker note.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tovira/raw/record.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::erf {

// The raw directory of a file whose Make contains EPSON, or null.
const tovira_tiff::Ifd* find_raw_ifd(const tovira_tiff::Tiff& tiff, std::uint64_t file_length);

// Unpacks whole 16-byte blocks (10 samples in the first 15 bytes) into out, at most out.size() / 10.
void unpack_12bit(std::span<const std::uint8_t> strip, std::span<std::uint16_t> out);

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits);

}  // namespace tovira_raw::erf
