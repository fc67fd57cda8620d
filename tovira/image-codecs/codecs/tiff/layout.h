// The checked description of a TIFF image that the pixel path consumes: the tag checks of the
// chosen directory, the strip or tile plan, the palette, the alpha analysis, the colour type
// chosen from what the decoder reports, and the byte overlays under which the decoder sees only
// the chosen directory (with the photometric it can read).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovira/image-codecs/codecs/tiff/directory.h"

namespace tovira_image_codecs::tiff {

enum class SampleClass : std::uint8_t { Packed = 0, U8, U16, U32, U64, F16, F32, F64 };
std::uint32_t class_bytes(SampleClass c);

struct ChunkPlan {
  std::uint64_t chunk_width = 0;
  std::uint64_t chunk_height = 0;
  std::uint64_t chunk_count = 0;
};

struct YCbCrParams {
  std::array<double, 6> reference{};
  std::array<double, 3> coefficients{};
};

struct RgbEntry {
  std::uint16_t r, g, b;
};

struct Overlay {
  std::uint64_t pos = 0;
  std::vector<std::uint8_t> bytes;
};

// The colour type the decoder reports for the (patched) directory.
enum class DecoderColour : std::uint8_t { Gray, Rgb, Palette, GrayA, Rgba, Cmyk, CmykA, YCbCr, Lab,
                                          Multiband, Other };
struct ColourType {
  DecoderColour kind = DecoderColour::Other;
  std::uint64_t samples = 0;
  std::uint64_t bits = 0;
  std::uint64_t photometric = 0;
  std::string name() const;
};

struct TiffLayout {
  std::uint32_t width = 0, height = 0;
  std::uint64_t samples_per_pixel = 1;
  std::uint64_t bits_per_sample = 1;
  std::uint64_t sample_format = 1;
  SampleClass sample_class = SampleClass::U8;
  std::uint64_t photometric = 0;
  std::uint64_t compression = 1;
  bool planar = false;
  bool tiled = false;
  ChunkPlan plan;
  std::uint16_t offsets_tag = 273, byte_counts_tag = 279;
  std::vector<std::uint64_t> extra_samples;
  std::uint64_t colour_samples = 1;
  bool has_alpha = false;
  std::uint64_t alpha_extra = 0;
  bool reorder = false;
  std::uint64_t patched_photometric = 0;  // what the decoder sees
  std::optional<std::vector<RgbEntry>> colour_map;
  YCbCrParams ycbcr;
  ColorLayout layout = ColorLayout::Gray;
  SampleType sample_type = SampleType::U8;
  std::uint64_t decoded_samples = 1;
  std::uint64_t alpha_sample = 0;
};

CodecResult<SampleClass> sample_class(std::uint64_t sample_format, std::uint64_t bits);
CodecResult<ChunkPlan> plan_chunks(const TiffSource& s, const Fields& fields, std::uint32_t width,
                                   std::uint32_t height, std::uint64_t spp, bool planar,
                                   bool tiled);
CodecResult<std::vector<RgbEntry>> read_colour_map(const TiffSource& s, const Fields& fields,
                                                   std::uint64_t spp, std::uint64_t bits,
                                                   SampleClass c);
CodecStatus check_lab_ycbcr(std::uint64_t photometric, std::uint64_t spp, std::uint64_t bits,
                            SampleClass c);
ColorLayout colour_layout_for(std::uint64_t photometric, bool has_alpha, ColorLayout fallback);
CodecResult<std::vector<Overlay>> single_page_patches(const TiffPage& page, const TiffField& photometric,
                                                      bool rewrite, std::uint16_t value);
YCbCrParams read_ycbcr_params(const TiffSource& s, const Fields& fields, std::uint64_t compression,
                              SampleType type);
std::vector<DecodeWarning> page_warnings(std::uint64_t surplus, std::uint64_t dropped);

// The tag checks up to the single-page patches; the layout's colour fields stay to be decided.
CodecResult<TiffLayout> read_layout(const TiffPage& page, std::vector<Overlay>& overlays);
// What the decoder reports for the patched directory (the rule is written at its definition).
ColourType derive_colour_type(const TiffLayout& layout, std::uint64_t patched_photometric);
CodecStatus decide_colour(TiffLayout& layout, const ColourType& colour, const DecodeLimits& limits);

}  // namespace tovira_image_codecs::tiff
