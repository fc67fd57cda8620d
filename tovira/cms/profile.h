// The parsed ICC profile and its parser. Profiles of versions 2 and 4 (all classes) are read
// into one immutable record holding everything a transform needs: header facts, media white,
// black point, adaptation matrix, the matrix/TRC model, the six lookup-table tags and the two
// texts. The parser is a reader for building transforms, not a validator: it reads only the
// tags it uses, checks every size, count and offset before it allocates, and bounds the total
// table and curve data one profile may make it decode with two per-thread budgets, so hostile
// bytes get an error value, never a crash or an unbounded allocation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovira/cms/curve.h"
#include "tovira/cms/error.h"
#include "tovira/cms/maths.h"
#include "tovira/cms/pipeline.h"

namespace tovira_cms {

enum class ProfileClass : std::uint32_t {
  Input = 0,       // "scnr"
  Display = 1,     // "mntr"
  Output = 2,      // "prtr"
  DeviceLink = 3,  // "link"
  ColorSpace = 4,  // "spac"
  Abstract = 5,    // "abst"
  NamedColor = 6,  // "nmcl"
  Unknown = 7,     // any other signature (kept beside the class)
};

ProfileClass profile_class_from_signature(std::uint32_t signature);
// The header signature of a class; Unknown keeps the raw signature.
std::uint32_t profile_class_signature(ProfileClass c, std::uint32_t raw_signature);
// The display name: "Input" .. "NamedColor", or "Unknown(n)" with the raw signature in decimal.
std::string profile_class_name(ProfileClass c, std::uint32_t signature);

struct ColorSpace {
  enum class Kind : std::uint8_t {
    Xyz, Lab, Luv, YCbCr, Yxy, Rgb, Gray, Hsv, Hls, Cmyk, Cmy,
    Color,    // "2CLR" .. "FCLR": count channels
    Unknown,  // any other signature, kept in signature
  };

  Kind kind = Kind::Unknown;
  std::uint8_t count = 0;       // Color
  std::uint32_t signature = 0;  // Unknown

  static constexpr ColorSpace of(Kind k) { return ColorSpace{k, 0, 0}; }
  static constexpr ColorSpace color(std::uint8_t n) { return ColorSpace{Kind::Color, n, 0}; }
  static ColorSpace from_signature(std::uint32_t signature);
  std::uint32_t to_signature() const;
  // 0 when the space has no fixed channel count.
  std::uint64_t channels() const;
  // The enumerator name; Color(n) and Unknown(signature) in decimal.
  std::string to_string() const;

  friend constexpr bool operator==(const ColorSpace&, const ColorSpace&) = default;
};

enum class RenderingIntent : std::uint8_t {
  Perceptual = 0,
  RelativeColorimetric = 1,
  Saturation = 2,
  AbsoluteColorimetric = 3,
};

// The tag type a lookup table came from or is written as; lut16 selects the legacy 16-bit Lab
// encoding of the PCS.
enum class LutKind : std::uint8_t { Lut8 = 0, Lut16 = 1, LutAB = 2 };

// One AToB or BToA tag: its stages in processing order and its channel counts.
struct Lut {
  std::vector<Stage> stages;
  std::uint64_t inputs = 0;
  std::uint64_t outputs = 0;
  LutKind kind = LutKind::LutAB;
  friend bool operator==(const Lut&, const Lut&) = default;
};

using Xyz = Vec3;

inline constexpr Xyz kD50Fixed{0.964202880859375, 1.0, 0.8249053955078125};

struct IccProfile {
  std::optional<Xyz> black_point;                // "bkpt"
  std::optional<Mat3> adaptation;                // "chad", file order
  std::optional<Mat3> colorants;                 // columns: XYZ of rXYZ, gXYZ, bXYZ
  std::string desc_text;                         // "desc"
  std::string cprt_text;                         // "cprt"
  std::array<std::optional<Lut>, 3> a_to_b;      // "A2B0".."A2B2", device to PCS
  std::array<std::optional<Lut>, 3> b_to_a;      // "B2A0".."B2A2", PCS to device
  ProfileClass profile_class = ProfileClass::Unknown;
  std::uint32_t class_signature = 0;             // header bytes 12-15 as read
  std::optional<std::array<Curve, 3>> rgb_trc;   // "rTRC", "gTRC", "bTRC"
  std::optional<Curve> gray_trc;                 // "kTRC"
  ColorSpace color_space;                        // header bytes 16-19
  Xyz media_white = kD50;                        // "wtpt"
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::uint8_t version_major = 0;
  std::uint8_t version_minor = 0;  // minor version in the high nibble, revision in the low one
  bool pcs_is_lab = false;
  std::uint8_t intent = 0;

  // Writes a profile built in memory and keeps the bytes as `bytes`.
  static IccProfile finish(IccProfile profile);
};

// One entry of the tag table, in file order.
struct TagEntry {
  std::uint64_t offset = 0;
  std::uint32_t signature = 0;
  std::uint64_t size = 0;
};

CmsResult<IccProfile> parse_icc_profile(std::span<const std::uint8_t> data);

// Big-endian four-character signature.
constexpr std::uint32_t signature_of(const char (&s)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

}  // namespace tovira_cms
