// Profiles that need no file: matrix/TRC RGB and gray display profiles built from a colour
// space and a tone curve, CMYK press profiles synthesised from the press model, and the
// thirteen built-in profiles of the library (RGB working and display spaces, three gray spaces,
// a Lab identity space and two press CMYK spaces). The two CMYK entries are stored finished, as
// ICC bytes built into the program by a reproducible generator, and are only parsed on request;
// the synthesiser runs at request time only when those bytes do not parse.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovira/cms/curve.h"
#include "tovira/cms/error.h"
#include "tovira/cms/maths.h"
#include "tovira/cms/press.h"
#include "tovira/cms/profile.h"

namespace tovira_cms {

// Linear RGB to XYZ under the space's own white (rows X, Y, Z) and that white.
struct RgbSpace {
  Mat3 matrix;
  Xyz white;
};

// The RGB-to-XYZ matrix from the xy chromaticities of red, green and blue (in that order) and
// the white's XYZ: columns proportional to the primaries, rows summing to the white.
Mat3 rgb_matrix_from_primaries(const std::array<double, 6>& primaries_xy, const Xyz& white);

// Version 4.3 display profiles with XYZ PCS whose quantised colorants map RGB white exactly
// onto the stored PCS white; both come with their bytes written.
IccProfile build_rgb_profile(std::string_view description, const RgbSpace& space,
                             const Curve& curve);
IccProfile build_gray_profile(std::string_view description, const Curve& curve);

// --- Synthetic CMYK ---------------------------------------------------------------------

// A CLUT stage framed by identity input and output tables (two-entry Table curves), as lut16.
// With white_on_node the three input tables map the legacy 16-bit Lab encoding so that PCS
// white falls exactly on a node.
Lut lut_from_clut(Clut clut, bool white_on_node);

// The largest printable chroma per lightness and hue bin, dilated and smoothed.
ChromaBoundaryTable build_chroma_boundary_table(const PressModel& model,
                                                const SyntheticCmykParams& params);
// PCS Lab of BToA node (L index, a index, b index).
Vec3 btoa_node_lab(const SyntheticCmykParams& params, std::uint64_t li, std::uint64_t ai,
                   std::uint64_t bi);
// The nodes of BToA row r (L index r / m, a index r % m) in increasing b, each node warm
// started from the previous one.
using NodeMapping = std::function<Cmyk(const Vec3& lab, const std::optional<Cmyk>& guess)>;
std::vector<Cmyk> btoa_row(const SyntheticCmykParams& params, std::uint64_t row,
                           const NodeMapping& map);

CmsResult<IccProfile> synthesize_cmyk_profile(const SyntheticCmykParams& params);
CmsResult<IccProfile> build_default_cmyk_profile();
// Never fails: the stored bytes, else the default synthesis, else a table-less profile with
// the entry's description.
IccProfile load_builtin_cmyk_profile(std::span<const std::uint8_t> bytes, std::uint8_t entry);

// --- Built-in profiles --------------------------------------------------------------------

enum class SyntheticProfileId : std::uint8_t {
  Srgb = 0,
  DisplayP3 = 1,
  AdobeRgbCompatible = 2,
  ProPhotoCompatible = 3,
  LinearSrgb = 4,
  AcesCg = 5,
  Rec2020 = 6,
  GrayGamma22 = 7,
  SGray = 8,
  DotGain20 = 9,
  LabD50Identity = 10,
  CoatedCmyk = 11,
  CoatedFogra39 = 12,
};

inline constexpr char kFogra39Description[] = "Coated FOGRA39 (fitted, tovira-cms)";

// The sRGB and BT.2020 tone curves of the built-in profiles.
Curve srgb_curve();
Curve rec2020_curve();

// Builds the entry; callers keep the result in a created-once cell of their own and share it
// read-only. Ids above 12 are a programming error (std::out_of_range).
IccProfile synthetic_profile(SyntheticProfileId id);

// The stored ICC bytes of entries 11 and 12 as built into the program (empty for others).
std::span<const std::uint8_t> builtin_cmyk_bytes(SyntheticProfileId id);

}  // namespace tovira_cms
