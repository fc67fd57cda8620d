// tovira/raw/opcodes.h -- DNG opcode lists: the processing steps a DNG file asks every reader to
// apply at fixed points of raw processing (lens warps, vignette and gain maps, bad pixels, per-row
// and per-column corrections, value maps). This file parses one list's bytes into validated
// records and applies nothing. Opcodes of an unknown id, and known opcodes whose parameters fail a
// check, become Opaque records, so a list keeps its length and order. Parsing never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace tovira_raw {

// The area header shared by the table, polynomial, gain and per-row/column opcodes; pitches of 0
// are stored as 1.
struct OpcodeArea {
  std::uint32_t top = 0, left = 0, bottom = 0, right = 0;
  std::uint32_t plane = 0, planes = 0;
  std::uint32_t row_pitch = 1, col_pitch = 1;
  friend bool operator==(const OpcodeArea&, const OpcodeArea&) = default;
};

// One plane of WarpRectilinear2: fifteen radial and two tangential coefficients and the valid
// radius range.
struct Polynomial {
  double kr[15] = {};
  double kt0 = 0, kt1 = 0;
  double min_radius = 0, max_radius = 1;

  // kr0 + kr1 r + ... + kr14 r^14 with r clamped into the valid range (1 / value when reciprocal);
  // the flag tells whether the result is finite.
  std::pair<bool, double> eval_clamped(bool reciprocal, double r) const;

  friend bool operator==(const Polynomial&, const Polynomial&) = default;
};

namespace opcode {

struct WarpRectilinear {
  struct Plane {
    double kr0 = 0, kr1 = 0, kr2 = 0, kr3 = 0, kt0 = 0, kt1 = 0;
    friend bool operator==(const Plane&, const Plane&) = default;
  };
  std::vector<Plane> planes;
  double cx = 0.5, cy = 0.5;
  friend bool operator==(const WarpRectilinear&, const WarpRectilinear&) = default;
};
struct WarpFisheye {
  struct Plane {
    double kr0 = 0, kr1 = 0, kr2 = 0, kr3 = 0;
    friend bool operator==(const Plane&, const Plane&) = default;
  };
  std::vector<Plane> planes;
  double cx = 0.5, cy = 0.5;
  friend bool operator==(const WarpFisheye&, const WarpFisheye&) = default;
};
struct WarpRectilinear2 {
  std::vector<Polynomial> planes;
  double cx = 0.5, cy = 0.5;
  bool reciprocal = false;
  bool optional = false;  // bit 0 of the opcode's flags
  friend bool operator==(const WarpRectilinear2&, const WarpRectilinear2&) = default;
};
struct FixVignetteRadial {
  double k0 = 0, k1 = 0, k2 = 0, k3 = 0, k4 = 0, cx = 0.5, cy = 0.5;
  friend bool operator==(const FixVignetteRadial&, const FixVignetteRadial&) = default;
};
struct FixBadPixelsConstant {
  std::uint32_t constant = 0, bayer_phase = 0;
  friend bool operator==(const FixBadPixelsConstant&, const FixBadPixelsConstant&) = default;
};
struct FixBadPixelsList {
  struct Point {
    std::uint32_t row = 0, column = 0;
    friend bool operator==(const Point&, const Point&) = default;
  };
  struct Rect {
    std::uint32_t top = 0, left = 0, bottom = 0, right = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
  };
  std::uint32_t bayer_phase = 0;
  std::vector<Point> points;
  std::vector<Rect> rects;
  friend bool operator==(const FixBadPixelsList&, const FixBadPixelsList&) = default;
};
struct TrimBounds {
  std::uint32_t top = 0, left = 0, bottom = 0, right = 0;
  friend bool operator==(const TrimBounds&, const TrimBounds&) = default;
};
struct MapTable {
  OpcodeArea area;
  std::vector<std::uint16_t> table;
  friend bool operator==(const MapTable&, const MapTable&) = default;
};
struct MapPolynomial {
  OpcodeArea area;
  std::vector<double> coefficients;  // degree + 1
  friend bool operator==(const MapPolynomial&, const MapPolynomial&) = default;
};
struct GainMap {
  OpcodeArea area;
  std::uint32_t points_v = 0, points_h = 0;
  double spacing_v = 0, spacing_h = 0, origin_v = 0, origin_h = 0;
  std::uint32_t map_planes = 0;
  std::vector<float> gains;  // points_v x points_h x map_planes, stored unchanged
  friend bool operator==(const GainMap&, const GainMap&) = default;
};
// The four per-row/per-column opcodes share one shape.
struct PerLine {
  OpcodeArea area;
  std::vector<float> values;
  friend bool operator==(const PerLine&, const PerLine&) = default;
};
struct DeltaPerRow : PerLine {};
struct DeltaPerColumn : PerLine {};
struct ScalePerRow : PerLine {};
struct ScalePerColumn : PerLine {};
struct Opaque {
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> params;
  friend bool operator==(const Opaque&, const Opaque&) = default;
};

}  // namespace opcode

struct DngOpcode {
  using Kind = std::variant<opcode::WarpRectilinear, opcode::WarpFisheye, opcode::WarpRectilinear2,
                            opcode::FixVignetteRadial, opcode::FixBadPixelsConstant,
                            opcode::FixBadPixelsList, opcode::TrimBounds, opcode::MapTable,
                            opcode::MapPolynomial, opcode::GainMap, opcode::DeltaPerRow,
                            opcode::DeltaPerColumn, opcode::ScalePerRow, opcode::ScalePerColumn,
                            opcode::Opaque>;
  Kind v;

  template <class K>
  const K* get() const { return std::get_if<K>(&v); }
  // The kind's name as DNG files spell it ("WarpRectilinear", ..., "Opaque").
  const char* kind_name() const;

  friend bool operator==(const DngOpcode&, const DngOpcode&) = default;
};

// Reads a list one record at a time; at most 4,096 records are ever given.
class OpcodeReader {
 public:
  OpcodeReader(std::span<const std::uint8_t> list, std::size_t pos, std::uint32_t announced,
               std::uint32_t budget)
      : data_(list), pos_(pos), announced_(announced), budget_(budget) {}
  std::optional<DngOpcode> next();

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_;
  std::uint32_t announced_;
  std::uint32_t budget_;
};

// The records of one list in file order; empty for fewer than 4 bytes or nothing readable.
std::vector<DngOpcode> parse_opcode_list(std::span<const std::uint8_t> list);

namespace dng {
inline std::vector<DngOpcode> parse_opcode_list(std::span<const std::uint8_t> list) {
  return tovira_raw::parse_opcode_list(list);
}
}  // namespace dng

}  // namespace tovira_raw
