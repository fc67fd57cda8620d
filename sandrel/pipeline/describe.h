// Record descriptions and the key hasher of the render stages.
//
// A description is the one-line canonical text of a record: its name, then its fields in
// declaration order as "name: value" between " { " and " }", lists as "[a, b]", optionals as
// "None" or "Some(v)", floats in their shortest round-trip form ("-0.0" differs from "0.0", every
// NaN is "NaN"). Two records give the same text exactly when every field holds the same value, so
// the render plan feeds the texts of its inputs to the hasher instead of comparing fields. The
// texts are built, hashed and dropped at once; they are never shown or stored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/siphash.h"
#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/pipeline/optics/warp.h"
#include "sandrel/pipeline/redeye/eyes.h"
#include "sandrel/raster/resample.h"

namespace sandrel_pipeline {

// SipHash-1-3 with the all-zero key over the stream of items fed (numbers little-endian); the
// key depends only on the bytes fed, not on how they were split into calls.
class KeyHasher {
 public:
  KeyHasher();
  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  // The text's bytes, then one byte 0xFF.
  void write_text(std::string_view text);
  void write_u64(std::uint64_t v);
  // 1 byte, 0 or 1.
  void write_flag(bool v);
  // The 4-byte bit pattern.
  void write_f32(float v);
  // The count as 8 bytes, then the words (doubles go in as their bit patterns).
  void write_words(std::span<const std::uint64_t> words);
  void write_words(std::span<const double> values);
  // 8 bytes: 0 absent, 1 present.
  void write_option_tag(bool present);
  std::uint64_t finish() const;

 private:
  base::siphash::Hasher state_;
};

// ---- Values ----
void describe(bool v, std::string& out);
void describe(std::uint32_t v, std::string& out);
void describe(std::uint64_t v, std::string& out);
void describe(double v, std::string& out);
void describe(float v, std::string& out);
// In double quotes; a backslash before '"' and '\', \t \r \n \0 for those characters, \u{hex}
// for other non-printable ones, \x{hex} for a byte that is not part of valid UTF-8.
void describe(std::string_view v, std::string& out);
inline void describe(const std::string& v, std::string& out) { describe(std::string_view(v), out); }

// ---- Enumerations ----
void describe(sandrel_develop::Orientation v, std::string& out);
void describe(sandrel_raster::ResampleFilter v, std::string& out);
void describe(sandrel_develop::SpotMode v, std::string& out);
void describe(sandrel_develop::FocusShape v, std::string& out);
void describe(sandrel_develop::MaskOp v, std::string& out);

// ---- Records of the settings ----
void describe(const sandrel_develop::Point& v, std::string& out);
void describe(const sandrel_develop::Rect& v, std::string& out);
void describe(const sandrel_develop::CropGeometry& v, std::string& out);
void describe(const sandrel_develop::Spot& v, std::string& out);
void describe(const sandrel_develop::Optics& v, std::string& out);
void describe(const sandrel_develop::FocusArea& v, std::string& out);
void describe(const sandrel_develop::BrushStroke& v, std::string& out);
void describe(const sandrel_develop::LensBlur& v, std::string& out);
void describe(const sandrel_develop::SegMask& v, std::string& out);
void describe(const sandrel_develop::MaskShape& v, std::string& out);
void describe(const sandrel_develop::MaskComponent& v, std::string& out);
void describe(const sandrel_develop::LocalAdjustments& v, std::string& out);
void describe(const sandrel_develop::Mask& v, std::string& out);

// ---- Records of the render ----
void describe(optics::LensSource v, std::string& out);
void describe(const optics::Homography& v, std::string& out);
void describe(const optics::EmbeddedWarp& v, std::string& out);
void describe(const optics::EmbeddedVignette& v, std::string& out);
void describe(const optics::EmbeddedWarpStage& v, std::string& out);
void describe(const optics::EmbeddedLens& v, std::string& out);
void describe(const optics::Warp& v, std::string& out);
void describe(const geometry::ViewWindow& v, std::string& out);
// The orientation code prints as its variant name.
void describe(const geometry::Frame& v, std::string& out);
// The catchlight as the triple (x, y, r).
void describe(const redeye::Catchlight& v, std::string& out);
void describe(const redeye::EyeK& v, std::string& out);

// ---- Containers ----
template <class T>
void describe(const std::optional<T>& v, std::string& out);
template <class T>
void describe(const std::vector<T>& v, std::string& out);
template <class T, std::size_t N>
void describe(const std::array<T, N>& v, std::string& out);
template <class A, class B, class C>
void describe(const std::tuple<A, B, C>& v, std::string& out);

template <class T>
void describe(const std::optional<T>& v, std::string& out) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  describe(*v, out);
  out += ')';
}

namespace describe_detail {
template <class Range>
void list(const Range& items, std::string& out) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    describe(item, out);
  }
  out += ']';
}
}  // namespace describe_detail

template <class T>
void describe(const std::vector<T>& v, std::string& out) {
  describe_detail::list(v, out);
}
template <class T, std::size_t N>
void describe(const std::array<T, N>& v, std::string& out) {
  describe_detail::list(v, out);
}
template <class A, class B, class C>
void describe(const std::tuple<A, B, C>& v, std::string& out) {
  out += '(';
  describe(std::get<0>(v), out);
  out += ", ";
  describe(std::get<1>(v), out);
  out += ", ";
  describe(std::get<2>(v), out);
  out += ')';
}

// Writes a record with named fields: Fields(out, "Point").field("x", p.x).field("y", p.y);
// the closing " }" goes out when the writer ends.
class Fields {
 public:
  Fields(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  ~Fields() { out_ += " }"; }
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  template <class T>
  Fields& field(std::string_view name, const T& value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    describe(value, out_);
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Writes a record with one unnamed field: Name(value).
template <class T>
void describe_wrapped(std::string_view name, const T& value, std::string& out) {
  out += name;
  out += '(';
  describe(value, out);
  out += ')';
}

// The description of a value as a new text.
template <class T>
std::string description(const T& value) {
  std::string out;
  describe(value, out);
  return out;
}

}  // namespace sandrel_pipeline
