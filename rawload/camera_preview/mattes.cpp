/*
 * Collects a DNG's semantic mattes as class planes that line up with the upright photo. Each
 * embedded image goes through matte_class by its name, is cut to the crop by matte_mask, tested
 * for content and turned by upright before it is added. An image that fails a step is skipped
 * without ending the search, and a null result stands for no planes at all.
 */
#include "rawload/camera_preview/mattes.h"

#include <algorithm>
#include <array>

#include "rawload/raster.h"
#include "sandrel/raw/matte.h"
#include "tovira/raw/masks.h"

namespace rawload::camera_preview {

namespace masks = sandrel_pipeline::masks;

namespace {

struct MatteKind {
  std::string_view kind;
  std::uint8_t class_id;
};

constexpr std::array<MatteKind, 6> kMatteKinds{{
    {"semanticskymatte", masks::kSky},
    {"portraiteffectsmatte", masks::kPerson},
    {"semanticskinmatte", masks::kSkin},
    {"semantichairmatte", masks::kHair},
    {"semanticteethmatte", masks::kTeeth},
    {"semanticglassesmatte", masks::kGlasses},
}};

// The plane turned upright by an orientation code (0..7), the same steps as the photo: rows
// mirrored, then the whole plane reversed, then a quarter turn clockwise.
sandrel_raster::Plane8 upright(sandrel_raster::Plane8 plane, std::uint8_t code) {
  // The three steps combine to give the eight orientations. Code 3 mirrors the rows and then
  // reverses the plane, which amounts to a top-to-bottom flip; code 5 is the quarter turn alone.
  if (code == 1 || code == 3 || code == 4 || code == 6) {
    for (std::uint64_t y = 0; y < plane.height; ++y) {
      const auto row = plane.data.begin() + static_cast<std::ptrdiff_t>(y * plane.width);
      std::reverse(row, row + static_cast<std::ptrdiff_t>(plane.width));
    }
  }
  if (code == 2 || code == 3 || code == 4 || code == 7) std::reverse(plane.data.begin(), plane.data.end());
  if (code >= 4 && code <= 7) {
    plane.data = orient_byte_rows(std::move(plane.data), plane.width, plane.height);
    // Swapped only after orient_byte_rows has used the old sides.
    std::swap(plane.width, plane.height);
  }
  return plane;
}

}  // namespace

std::optional<std::uint8_t> matte_class(std::string_view name) {
  if (!name.starts_with(kMatteNamePrefix)) return std::nullopt;
  std::string_view kind = name.substr(kMatteNamePrefix.size());
  // A remainder of "x:y:semanticskymatte" gives "semanticskymatte". The comparison below is exact,
  // so a different case or a trailing character gives no class.
  if (const auto colon = kind.rfind(':'); colon != std::string_view::npos) kind.remove_prefix(colon + 1);
  for (const MatteKind& k : kMatteKinds) {
    if (k.kind == kind) return k.class_id;
  }
  return std::nullopt;
}

std::shared_ptr<const masks::SegPlanes> read_semantic_mattes(std::span<const std::uint8_t> bytes,
                                                            const sandrel_raw::RawHeader& header) {
  if (header.format != sandrel_raw::RawFormat::Dng) return nullptr;
  masks::SegPlanes planes;
  for (const auto& image : tovira_raw::tiffraw::list_images(bytes)) {
    const auto class_id = matte_class(image.name);
    if (!class_id) continue;
    auto mask = sandrel_raw::matte_mask(image, header.active_area, header.crop);
    if (!mask) continue;
    // A person matte whose highest byte is 127 is dropped and one reaching 128 is kept. A sky
    // matte goes in even when it is all zero, so a non-null result does not prove that any pixel
    // is covered.
    if (*class_id != masks::kSky &&
        std::none_of(mask->data.begin(), mask->data.end(), [](std::uint8_t b) { return b >= 128; }))
      continue;
    planes.push(*class_id, upright(sandrel_raster::Plane8{std::move(mask->data), mask->width, mask->height},
                                   header.orientation));
  }
  if (planes.planes.empty()) return nullptr;
  return std::make_shared<const masks::SegPlanes>(std::move(planes));
}

}  // namespace rawload::camera_preview
