// A photo's segmentation as 8-bit class planes, and which planes a mask shape selects. Built
// once by the loader that ran the segmentation, then shared read-only between renders.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sandrel/develop/masks.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline::masks {

using sandrel_raster::Plane8;

// Class ids of the planes.
inline constexpr std::uint8_t kSky = 0;
inline constexpr std::uint8_t kPerson = 1;
inline constexpr std::uint8_t kSkin = 2;
inline constexpr std::uint8_t kHair = 3;
inline constexpr std::uint8_t kTeeth = 4;
inline constexpr std::uint8_t kGlasses = 5;

struct SegPlane {
  std::uint8_t class_id = 0;
  Plane8 plane;
  friend bool operator==(const SegPlane&, const SegPlane&) = default;
};

using SegPlaneRefs = std::vector<std::reference_wrapper<const SegPlane>>;

struct SegPlanes {
  std::vector<SegPlane> planes;  // in insertion order; a class may repeat

  // Appends the plane when it is non-empty and holds exactly width x height bytes; drops it
  // otherwise.
  void push(std::uint8_t class_id, Plane8 plane);

  // The planes whose class is listed, in plane order.
  SegPlaneRefs planes_of(std::span<const std::uint8_t> classes) const;

  // Whether the Subject shape selects any plane.
  bool has_subject() const;
};

// The class a People part name stands for: the first of the words "skin", "hair", "teeth",
// "glasses" that the name contains, letters compared in ASCII lower case.
std::optional<std::uint8_t> part_class(std::string_view name);

// The planes a mask shape selects, in plane order: Subject the person planes (else the person
// parts), Sky the sky planes, People the planes of its parts (or Subject's when a part names
// the whole person); every other shape nothing.
SegPlaneRefs seg_classes(const SegPlanes& planes, const sandrel_develop::MaskShape& shape);

}  // namespace sandrel_pipeline::masks
