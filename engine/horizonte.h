// Horizon straightening for the batch: decides how far a photo is tilted and levels it. The tilt
// comes from the file's own record first -- a roll angle written by the camera into XMP (GPano) or
// into the Apple or Panasonic maker notes -- and only failing that from the image: straight
// segments grown on the luminance gradient of a reduced copy, which vote for one angle and must
// agree across several distinct objects before the answer is trusted. The rotation crops to the
// largest upright rectangle so no empty corners reach the delivered photo. Metadata readers here
// check every offset and answer "nothing" on any inconsistency; nothing in this module fails a
// photo except a rotation asked of a buffer that does not hold the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image.h"

namespace engine::horizonte {

using Bytes = std::span<const std::uint8_t>;

// Where a tilt came from.
inline constexpr std::uint8_t kSourceXmp = 0;
inline constexpr std::uint8_t kSourceApple = 1;
inline constexpr std::uint8_t kSourcePanasonic = 2;
inline constexpr std::uint8_t kSourceImage = 3;
inline constexpr std::uint8_t kSourceNone = 255;

// Angles are degrees, positive counter-clockwise as the buffer is seen with rows running down.
struct StraightenResult {
  std::string text;
  bool rotate = false;
  float angle = 0.0f;  // meaningful when rotate is set
  bool measured = false;
  float measured_angle = 0.0f;
  std::uint8_t source = kSourceNone;
};

struct CameraRoll {
  std::uint8_t source = kSourceNone;
  float angle = 0.0f;  // within (-45, 45]
};

// The tilt decision for one photo: the camera's roll when the file records one, else the image.
StraightenResult straighten(Bytes file, Bytes rgba, std::uint32_t width, std::uint32_t height,
                            std::uint16_t orientation);

CameraRoll camera_roll(Bytes file, std::uint16_t orientation);

// The share of each side that survives rotate_crop by this angle (degrees).
double crop_factor(std::uint32_t width, std::uint32_t height, double angle);

// The image rotated clockwise by a positive angle (levelling a line that rises to the right by
// that much) and cropped to the largest upright rectangle; bicubic, alpha 255.
std::expected<Rgba8Image, std::string> rotate_crop(Bytes rgba, std::uint32_t width,
                                                   std::uint32_t height, float angle);

// --- the roll reader's steps, each usable alone ---

struct AppSegment {
  std::uint8_t marker = 0;  // 0xE0 .. 0xEF
  Bytes payload;
};

// The APPn segments before the first scan; nothing when the file does not start with FF D8.
std::optional<std::vector<AppSegment>> jpeg_app_segments(Bytes file);

// The value of an XMP attribute or simple element, trimmed; the first occurrence that reads.
std::optional<std::string> xmp_attribute(std::string_view name, std::string_view text);

struct ExifIfd {
  bool big_endian = false;
  std::size_t offset = 0;  // of the directory's entry count inside the TIFF data
};

std::optional<ExifIfd> exif_ifd(Bytes tiff);

// The maker-note bytes named by the Exif IFD.
std::optional<Bytes> maker_note(Bytes tiff, const ExifIfd& exif);

// The i-th signed rational of a 24-byte block (three rationals), as a double.
std::optional<double> srational(Bytes block, std::size_t i, bool big_endian);

// --- the estimate from straight lines ---

struct LineSegment {
  float tilt = 0.0f;      // degrees within -10..10, positive when rising to the right
  float length = 0.0f;    // over max(w, h) of the reduced image
  float position = 0.0f;  // across the segment's own direction, 0..1
  bool horizontal = false;  // as the photo is displayed
};

struct HorizonEstimate {
  std::string text;
  bool reported = false;
  float angle = 0.0f;
  bool confident = false;
};

struct GridCell {
  double column = 0.0;
  double row = 0.0;
  double m = 0.0;  // gradient magnitude, the cell's weight
};

struct LineFit {
  double cx = 0.0;
  double cy = 0.0;
  double dx = 1.0;
  double dy = 0.0;
};

HorizonEstimate estimate(Bytes rgba, std::uint32_t width, std::uint32_t height,
                         std::uint16_t orientation);

// The magnitude-weighted principal axis of the cells.
LineFit fit_line(std::span<const GridCell> cells);

HorizonEstimate vote(std::span<const LineSegment> segments);

// Distinct objects among the segments of one direction, told apart by their positions.
std::size_t count_objects(std::span<const LineSegment> inliers, bool horizontal);

}  // namespace engine::horizonte
