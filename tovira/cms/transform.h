// Colour transforms between two profiles for one rendering intent. The source's device-to-PCS
// half and the destination's PCS-to-device half are joined into one pipeline, with the PCS
// conversion and, for absolute colorimetric rendering or black point compensation, a scaling
// matrix in between; the optimized pipeline is then turned into a faster equivalent (curve
// tables and a float matrix, or one sampled CLUT with output tables) unless exact evaluation is
// asked for. Applying runs float sample buffers on the shared pool in chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tovira/cms/clut.h"
#include "tovira/cms/error.h"
#include "tovira/cms/pipeline.h"
#include "tovira/cms/profile.h"

namespace tovira_cms {

// Bit 0 black point compensation, bit 8 exact evaluation, bits 16..23 the rendering intent.
struct TransformOptions {
  std::uint32_t bits = 0;

  static constexpr TransformOptions make(RenderingIntent intent, bool exact = false,
                                         bool black_point_compensation = false) {
    return {(static_cast<std::uint32_t>(intent) << 16) | (exact ? 0x100u : 0u) |
            (black_point_compensation ? 1u : 0u)};
  }
  constexpr bool black_point_compensation() const { return (bits & 1u) != 0; }
  constexpr bool exact() const { return (bits & 0x100u) != 0; }
  constexpr std::uint8_t intent_code() const { return static_cast<std::uint8_t>(bits >> 16); }
  constexpr RenderingIntent intent() const {
    return static_cast<RenderingIntent>(intent_code() <= 3 ? intent_code() : 0);
  }
};

// A matrix narrowed to float: out_j = offset_j + sum_k coefficients[j * cols + k] * in_k.
struct ShaperMatrix {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<float> coefficients;
  std::vector<float> offsets;
};

// Per input curve a 256-entry table at i / 255 (for 8-bit input) and a 4097-entry table at
// i / 4096 whose last entry is the curve at 1.0 (for interpolated float input).
struct ShaperTables {
  std::vector<std::vector<float>> tables_256;
  std::vector<std::vector<float>> tables_4097;
  std::optional<ShaperMatrix> matrix;
};

ShaperTables build_shaper_tables(std::span<const Curve> curves, const Stage* matrix);
// out = matrix * in + offsets in float; without a matrix the first `channels` values (at most
// 16) are copied.
void apply_matrix_stage(const ShaperMatrix* matrix, std::span<const float> in,
                        std::span<float> out, std::size_t channels);

// The device white of a colour space: Lab (1, 128/255, 128/255), RGB ones, gray 1, CMYK and
// CMY zeros; none for other spaces.
std::optional<std::vector<float>> device_white(const ColorSpace& space);

// The luminance Y of the profile's black point for the intent; none for XYZ and Lab spaces.
CmsResult<std::optional<double>> detect_black_point(const IccProfile& profile,
                                                    RenderingIntent intent);

struct WhiteCache {
  std::vector<float> source;
  std::vector<float> destination;
};

struct Transform {
  struct Shaper {
    ShaperTables tables;  // no input tables when the inputs pass unchanged
  };
  struct SampledClut {
    Clut clut;
  };
  struct Direct {};
  using Accel = std::variant<Shaper, SampledClut, Direct>;

  Pipeline pipeline;
  std::optional<std::vector<std::vector<float>>> output_tables;  // 4096 entries, x^(1/4) spaced
  std::optional<WhiteCache> white_cache;
  Accel accel = Direct{};
  std::uint64_t inputs = 0;
  std::uint64_t outputs = 0;
  std::uint16_t flags = 0;  // bit 0 black point compensation, bit 8 exact
  std::uint8_t intent = 0;

  static CmsResult<Transform> from_pipeline(Pipeline pipeline, TransformOptions options);

  // Samples per pixel on each side may exceed the channel counts; with copy_extra the extra
  // samples (an alpha channel) ride along. Checks everything before writing anything.
  CmsResult<void> apply(std::span<const float> source, std::size_t source_stride,
                        std::span<float> destination, std::size_t destination_stride,
                        bool copy_extra) const;

  void apply_run(const float* source, std::size_t source_stride, float* destination,
                 std::size_t destination_stride, std::size_t pixels, std::size_t extra) const;
  void apply_pixel(const float* in, float* out) const;
};

CmsResult<Transform> build_color_transform(const IccProfile& source,
                                           const IccProfile& destination,
                                           TransformOptions options);

}  // namespace tovira_cms
