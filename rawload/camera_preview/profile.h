// Camera profiles: one camera model's look learned offline (colour matrix, optional
// hue/saturation/value table, optional tone curve) as a JSON document, its reader with the exact
// messages of a wrongly shaped document, the usability checks, the built-in profile table with
// its model aliases, and the process-wide cache through which a camera model's built-in profile
// is read at most once per process.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sandrel/color/color.h"
#include "sandrel/raw/hsv.h"
#include "tovira/develop/tone/tone.h"

namespace rawload::camera_preview {

using sandrel_color::Mat3;
using sandrel_raw::HsvTable;
using tovira_develop::tone::CameraTone;

struct CameraProfile {
  std::uint32_t version = 0;
  std::string model;
  std::uint64_t files = 0;
  std::uint64_t samples = 0;
  Mat3 matrix;  // camera RGB to linear Rec.2020
  std::optional<HsvTable> hue_sat;
  std::optional<CameraTone> tone;
};

// One JSON document, in object form (keys `version`, `model`, `files`, `samples`, `matrix`,
// `hue_sat`, `tone`; unknown keys skipped, a repeated key refused) or array form (the seven
// values in that order, `tone` may be left out). Only white space may follow it. The error is
// the one-line description of the first fault met in document order.
std::expected<CameraProfile, std::string> read_camera_profile(std::string_view document);

// The 32 knots of a tone document: a JSON object whose `knots` key (required, once) holds 32
// [x, y] pairs; every other key is skipped whatever it holds. The knots are not tested here.
std::expected<std::array<CameraTone::Knot, 32>, std::string> read_tone_knots(std::string_view document);

// Version 1, a model name, a finite matrix with entries below 8 in magnitude and a determinant of
// at least 1e-300 in magnitude, and a well-formed table when there is one.
bool is_usable(const CameraProfile& profile);

// |det| by cofactor expansion along the first row.
double determinant(const Mat3& m);

// A built-in profile: the camera model it was fitted for and its document.
struct BuiltinProfile {
  std::string_view name;
  std::string_view document;
};

struct ModelAlias {
  std::string_view alias;
  std::string_view name;
};

// Other spellings of two camera model names.
inline constexpr std::array<ModelAlias, 6> kCameraModelAliases{{
    {"NIKON Z8", "NIKON Z 8"},
    {"NIKON Z 6-2", "NIKON Z 6_2"},
    {"NIKON Z 6 2", "NIKON Z 6_2"},
    {"Nikon Z8", "NIKON Z 8"},
    {"Nikon Z 6-2", "NIKON Z 6_2"},
    {"Nikon Z 6 2", "NIKON Z 6_2"},
}};

// The profiles built into the program, in search order.
std::span<const BuiltinProfile> builtin_camera_profiles();

// The text split at runs of Unicode white space, joined by single blanks, A to Z lowered.
std::string model_key(std::string_view model);

// Trimmed model text to the profile found for it (or none). Each distinct trimmed text is looked
// up, read and checked once; a refused document is reported once on standard error as
// "sandrel: ignoring camera profile {}". The lock is held across a whole first lookup.
class ProfileCache {
 public:
  std::shared_ptr<const CameraProfile> find(std::optional<std::string_view> model,
                                            std::span<const BuiltinProfile> profiles,
                                            std::span<const ModelAlias> aliases = kCameraModelAliases);
  // The process-wide cache.
  static ProfileCache& process();

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const CameraProfile>, std::less<>> entries_;
};

// The built-in profile of a camera model through the process-wide cache.
std::shared_ptr<const CameraProfile> builtin_camera_profile(std::optional<std::string_view> model);

// A built-in profile's matrix carried into the photo's working space, with its table.
struct LookPrior {
  Mat3 matrix;
  std::optional<HsvTable> hue_sat;
};

struct BuiltinLook {
  bool found = false;
  std::optional<LookPrior> prior;      // none without a profile or with a singular camera matrix
  std::optional<CameraTone> tone;      // the profile's pooled tone
};

// The profile's matrix times the inverse of the camera-to-working matrix, its table and tone.
BuiltinLook look_prior_of(const std::shared_ptr<const CameraProfile>& profile,
                          const Mat3& camera_to_working);

// The built-in look of a camera model (trimmed, not empty) for a camera-to-working matrix.
BuiltinLook builtin_look_prior(std::string_view model, const Mat3& camera_to_working);

}  // namespace rawload::camera_preview
