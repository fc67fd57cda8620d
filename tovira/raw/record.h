// tovira/raw/record.h -- the one record every raw decode produces: the sensor samples with
// everything the developing stages need to read them (colour data, levels, mosaic pattern,
// geometry, orientation, format), the small types that travel with it, and the layout check that
// every decoder applies before a record leaves the library. A record that fails the check is never
// returned. RawMetadata is the record without its samples, levels and linearisation table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovira/raw/cfa.h"
#include "tovira/raw/dng_color.h"
#include "tovira/raw/error.h"
#include "tovira/raw/lens.h"
#include "tovira/raw/opcodes.h"
#include "tovira/raw/samples.h"

namespace tovira_tiff {
struct Ifd;
}

namespace tovira_raw {

using RawSamples = Samples;

// The value is stored and compared; the name is the text messages use for the format.
enum class RawFormat : std::uint8_t {
  Dng = 0,
  Cr2 = 1,
  Cr3 = 2,
  Nef = 3,
  Nrw = 4,
  Arw = 5,
  Raf = 6,
  Orf = 7,
  Rw2 = 8,
  Pef = 9,
  Srw = 10,
  Crw = 11,
  Mrw = 12,
  X3f = 13,
  CfaTiff = 14,
  KodakDcs = 15,
  Erf = 16,
  Mef = 17,
  OtherTiff = 18,
};

std::string_view format_name(RawFormat format);

// An area of the sensor image in pixels; x counts columns from the left, y rows from the top.
struct RawRect {
  std::uint64_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const RawRect&, const RawRect&) = default;
};

inline constexpr std::uint64_t kMaxRawSamples = std::uint64_t{1} << 30;

struct RawDecodeLimits {
  std::uint64_t max_samples = kMaxRawSamples;  // never more than 2^30 is honoured
  std::uint64_t max_jpeg_samples = 67'108'864;   // output samples of one lossy-JPEG tile

  // min(max_samples, 2^30): the bound every decoder applies.
  std::uint64_t sample_bound() const { return max_samples < kMaxRawSamples ? max_samples : kMaxRawSamples; }
  friend bool operator==(const RawDecodeLimits&, const RawDecodeLimits&) = default;
};

struct CameraId {
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> unique_model;
  // Seconds since 1970-01-01 in the camera's clock, no time zone; only the CRW path knows it.
  std::optional<std::int64_t> capture_time;

  // Make (271), Model (272) and UniqueCameraModel (50708) of the directory, trimmed, absent when
  // missing, not text or empty.
  static CameraId from_ifd(const tovira_tiff::Ifd& ifd);
  friend bool operator==(const CameraId&, const CameraId&) = default;
};

struct DngTimeCode {
  std::uint8_t hours = 0, minutes = 0, seconds = 0, frames = 0;
  bool drop_frame = false;
  friend bool operator==(const DngTimeCode&, const DngTimeCode&) = default;
};

struct CinemaDngInfo {
  std::optional<std::array<std::int64_t, 2>> frame_rate;  // numerator, denominator
  std::optional<std::string> reel_name;
  std::optional<DngTimeCode> time_code;
  friend bool operator==(const CinemaDngInfo&, const CinemaDngInfo&) = default;
};

// The maker's as-shot white balance: red over green, 1.0, blue over green.
struct AsShotWb {
  float r = 1.0f, g = 1.0f, b = 1.0f;
  friend bool operator==(const AsShotWb&, const AsShotWb&) = default;
};

struct RawMetadata {
  RawColorData color;
  CameraId camera;
  CinemaDngInfo cinema;
  std::optional<SonyLensCorrection> sony_lens;
  std::vector<DngOpcode> opcode_list_1;
  std::vector<DngOpcode> opcode_list_2;
  std::vector<DngOpcode> opcode_list_3;
  std::optional<CfaPattern> cfa;
  std::optional<AsShotWb> as_shot_wb;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t samples_per_pixel = 1;
  RawRect active_area;
  RawRect crop;  // relative to the active area's top-left corner
  std::uint32_t bits_per_sample = 16;
  float pixel_aspect = 1.0f;
  std::uint8_t orientation = 0;
  RawFormat format = RawFormat::Dng;

  friend bool operator==(const RawMetadata&, const RawMetadata&) = default;
};

struct RawImage {
  RawSamples samples;  // empty (of the kind a full decode gives) for a metadata-only decode
  RawColorData color;
  CameraId camera;
  CinemaDngInfo cinema;
  std::optional<SonyLensCorrection> sony_lens;
  CellLevels black = CellLevels::zero();
  std::vector<float> white;
  std::vector<DngOpcode> opcode_list_1;
  std::vector<DngOpcode> opcode_list_2;
  std::vector<DngOpcode> opcode_list_3;
  std::optional<CfaPattern> cfa;
  std::optional<std::vector<std::uint16_t>> linearization;
  std::optional<AsShotWb> as_shot_wb;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t samples_per_pixel = 1;
  RawRect active_area;
  RawRect crop;  // relative to the active area's top-left corner
  std::uint32_t bits_per_sample = 16;
  float pixel_aspect = 1.0f;
  bool linearized = false;
  std::uint8_t orientation = 0;  // EXIF orientation minus one
  RawFormat format = RawFormat::Dng;

  // validate_raw_layout over the record; unless metadata_only, also the sample count and
  // validate_levels.
  std::expected<void, RawError> validate(bool metadata_only) const;
  RawMetadata to_metadata() const;
  // Moves the metadata out and releases the samples, levels and linearisation table.
  static RawMetadata into_metadata(RawImage image);
};

// The description of a decoded raw, everything but its samples, level lists and linearisation
// table: a copy that leaves the record whole, or a move that frees the rest of it.
RawMetadata clone_raw_image(const RawImage& image);
RawMetadata take_raw_image(RawImage image);

// The layout invariants of every returned record, checked in order; the first failure decides.
std::expected<void, RawError> validate_raw_layout(std::uint64_t width, std::uint64_t height,
                                                  std::uint64_t samples_per_pixel,
                                                  bool check_samples, std::uint64_t sample_count,
                                                  const CfaPattern* cfa, const RawRect& active_area);

// Whether the levels can describe a picture: the black of every sample of the active area, its
// cell's level with the column and row deltas, lies below the white of its sample plane (white[s],
// or white[0] when the list is shorter). A black at or above the white leaves that sample flat.
std::expected<void, RawError> validate_levels(const CellLevels& black, std::span<const float> white,
                                              std::uint64_t samples_per_pixel,
                                              const RawRect& active_area);

// A white level read from the file above 2^bits - 1, which samples of that depth never reach:
// the picture would be developed dark. The text names the maker (`who`, with its ": ") first.
std::expected<void, RawError> validate_white_range(std::span<const float> white, std::uint32_t bits,
                                                   std::string_view who);

// The stored EXIF Orientation v as the record keeps it: v - 1 for 2..8, else 0.
std::uint8_t orientation_from_exif(std::optional<std::uint16_t> value);
// orientation_from_exif of tag 274 of the directory.
std::uint8_t orientation_of(const tovira_tiff::Ifd& ifd);

}  // namespace tovira_raw
