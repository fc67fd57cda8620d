// What a render is asked for and what it answers with. The request is a plain value that the
// caller fills and the render only reads; the output owns all its buffers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "sandrel/develop/settings.h"
#include "sandrel/raster/histogram.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline {

// The pixel kind of the output.
enum class OutputKind : std::uint8_t {
  Rgba8 = 0,   // packed display picture, encoded in the output space
  Rgb16 = 1,   // three u16 a pixel, encoded with the output space's curve
  Linear = 2,  // three f32 a pixel, linear, inside 0..1
  Deep = 3,    // three f32 a pixel, linear, inside 0..peak
};

enum class OutputSpace : std::uint8_t {
  Srgb = 0,
  DisplayP3 = 1,
  AdobeRgb = 2,  // Adobe RGB (1998) compatible
  ProPhoto = 3,
  Rec2020 = 4,
};

// A rectangle of the whole output, in output pixels.
struct Region {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t w = 0;
  std::uint64_t h = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

// Encodes the packed picture for a display instead of the output space.
struct DisplayTransform {
  std::array<float, 9> display_matrix{};  // linear Rec.2020 -> linear display RGB, row order
  std::array<float, 3> display_luma{};    // the display's luminance weights
  friend bool operator==(const DisplayTransform&, const DisplayTransform&) = default;
};

// The soft-proof target. With soft_proof 2 the whole block is ignored.
struct ProofTarget {
  std::uint64_t profile = 0;  // key of a registered proof profile, 0 none
  OutputSpace space = OutputSpace::Srgb;  // the proof space when no profile is registered
  bool warn_destination = false;
  // 0 or 1: soft proofing with the display-gamut warning off or on; 2: no soft proofing.
  std::uint8_t soft_proof = 2;
  bool active() const { return soft_proof != 2; }
  friend bool operator==(const ProofTarget&, const ProofTarget&) = default;
};

// Which view the packed picture shows: kind 0 the photo, 1 the reach of point colour params[0],
// 3 the mask `mask_id`, 4 all visible masks, 5 the HDR part, 9 and 10 a detail plane, the other
// kinds overlays with their colour (params 0..2), strength in percent (params[3]) and mode
// (params[4]).
struct Visualize {
  std::uint8_t kind = 0;
  std::array<std::uint8_t, 5> params{};
  std::uint16_t mask_id = 0;

  static constexpr std::uint8_t kMask = 3;
  friend bool operator==(const Visualize&, const Visualize&) = default;
};

struct RenderRequest {
  std::optional<Region> region;  // absent: the whole output
  std::optional<DisplayTransform> display;
  ProofTarget proof;
  Visualize visualize;
  std::uint64_t width = 0;  // 0 counts as 1
  std::uint64_t height = 0;
  // Keep the requested size when the aspect-fitted one differs by at most width/64 + 1 and
  // height/64 + 1.
  bool keep_size = false;
  // A final render; off allows the interactive shortcuts.
  bool full_quality = false;
  bool apply_crop = false;
  // The pre-reduction uses Lanczos3 instead of Mitchell.
  bool hq_downscale = false;
  OutputKind kind = OutputKind::Rgba8;
  OutputSpace space = OutputSpace::Srgb;
  // The output's histogram; a caller that takes only the picture (the export) asks for none,
  // and the CPU render then leaves it empty.
  bool histogram = true;
  // A packed picture wanted turned by this orientation code (as Rgb32f::orient), which the
  // render may store it as directly; RenderOutput::turned says whether it did.
  std::uint8_t turn = 0;
  friend bool operator==(const RenderRequest&, const RenderRequest&) = default;
};

// The request of the nested render behind the HDR view: the caller's geometry, switches and
// space, the photo view, no soft proofing, linear float with headroom.
RenderRequest hdr_view_request(const RenderRequest& request);

// The high-depth output of kinds 1 to 3: three samples a pixel, rows top to bottom; u16 for
// kind 1, f32 for kinds 2 and 3.
struct DeepImage {
  std::variant<std::vector<std::uint16_t>, std::vector<float>> samples;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  OutputSpace space = OutputSpace::Srgb;

  enum class SampleKind : std::uint32_t { U16 = 0, F32 = 1 };
  SampleKind sample_kind() const { return static_cast<SampleKind>(samples.index()); }
  std::size_t sample_count() const {
    return std::visit([](const auto& v) { return v.size(); }, samples);
  }
  friend bool operator==(const DeepImage&, const DeepImage&) = default;
};

// A packed display picture: bytes R, G, B, A a pixel in memory order.
using PackedRgba8 = sandrel_raster::Rgba8Image;

struct RenderOutput {
  // Kind 0: of the finished picture before the overlays, cut to the region; kinds 1-3: of
  // `picture`.
  sandrel_raster::Histogram histogram;
  std::optional<DeepImage> deep;  // present exactly for kinds 1 to 3
  // Kind 0: the result; kinds 1-3: the display preview of `deep`, of the same size.
  PackedRgba8 picture;
  // The request's turn when the picture is stored turned by it, else 0 (the picture upright).
  std::uint8_t turned = 0;
};

// The mask a mask view shows: the first mask of the settings with the view's id and at least one
// component; none for any other view.
const sandrel_develop::Mask* viewed_mask(const Visualize& view,
                                         const sandrel_develop::DevelopSettings& settings);

}  // namespace sandrel_pipeline
