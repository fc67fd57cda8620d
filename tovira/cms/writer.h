// The ICC writer: an in-memory profile record becomes the bytes of an ICC version 4.3 profile
// (header, tag table, tag data with identical blocks stored once, MD5 profile ID). It never
// fails: a lookup table whose stages do not fit the tag type recorded for it is left out, and
// non-finite numbers are written as 0. Only class, colour space, PCS and intent of a read
// profile's header survive; date, version and creator are fixed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tovira/cms/curve.h"
#include "tovira/cms/pipeline.h"
#include "tovira/cms/profile.h"

namespace tovira_cms {

using ByteVector = std::vector<std::uint8_t>;

ByteVector write_icc_profile(const IccProfile& profile);

ByteVector write_xyz_tag(const Xyz& xyz);
ByteVector write_mluc_tag(std::string_view text);
// "curv" for identities and tables, "para" for gamma and parametric curves.
ByteVector write_curve_tag(const Curve& curve);
// Appends each curve's tag followed by zero bytes up to a multiple of 4.
void write_curve_set(ByteVector& out, std::span<const Curve> curves);
// An "mft1" or "mft2" tag, or none when the stages do not fit it.
std::optional<ByteVector> write_lut_tag(std::span<const Stage> stages, bool sixteen_bit);
// An "mAB " or "mBA " tag, or none when the stages do not fit it.
std::optional<ByteVector> write_lut_ab_tag(const Lut& lut, bool a_to_b);

// MD5 over the profile with flags, intent and ID zeroed; none below 128 bytes.
std::optional<std::array<std::uint8_t, 16>> profile_id(std::span<const std::uint8_t> bytes);

// x * 65536 rounded half away from zero, saturated; NaN gives 0.
std::int32_t to_s15fixed16(double x);

}  // namespace tovira_cms
