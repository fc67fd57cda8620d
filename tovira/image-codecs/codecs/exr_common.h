// What the flat and the deep OpenEXR readers share inside the codecs: the header read through the
// OpenEXR library (with its error mapping), the exact half-to-single widening, and saturating
// size arithmetic for sizes taken from the file.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "tovira/image-codecs/codecs/exr.h"
#include "base/saturate.h"

namespace tovira_image_codecs::exr {

inline constexpr std::uint64_t kSat = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();

using base::sat_mul;
using base::sat_add;

// Every part's header as the library reads it from the bytes; its failures are Malformed.
CodecResult<std::vector<ExrHeader>> read_exr_headers(Bytes bytes);

// The refusal of a deep part whose compression we do not read, found by our own walk of the
// headers: the library rejects such headers outright, and the refusal tells the user more.
std::optional<CodecError> deep_compression_refusal(Bytes bytes);

// IEEE 754 binary16 to binary32, exact: signed zeros, subnormals, infinities, NaN payloads.
float half_to_float(std::uint16_t h);

}  // namespace tovira_image_codecs::exr
