// What happens to TIFF samples after libtiff decoded a strip or tile: unpacking by sample class
// into the output type, palette lookup, WhiteIsZero inversion and removal of premultiplied alpha,
// splitting the retained extra samples into planes, and the YCbCr and Lab conversions of the
// whole output buffer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tovira/image-codecs/codecs/tiff/layout.h"

namespace tovira_image_codecs::tiff {

float half_to_float(std::uint16_t h);
std::uint16_t float_to_half(float f);

namespace bands {

// Copies one sample of each of `pixels` pixels from a decoded row into the destination,
// converting the class to `type`; stops before any read past the row or write past `dst`.
void unpack_samples(SampleClass c, std::uint32_t bits, std::span<const std::uint8_t> row,
                    std::uint64_t src_step, std::uint64_t src_offset, std::span<std::uint8_t> dst,
                    SampleType type, std::uint64_t dst_step, std::uint64_t dst_channel,
                    std::uint64_t pixels);

void palette_lookup(SampleClass c, std::uint32_t bits, std::span<const std::uint8_t> row,
                    const std::vector<RgbEntry>& map, std::span<std::uint8_t> dst, SampleType type,
                    std::uint64_t pixels);

// Inversion (WhiteIsZero) then un-premultiplying, over every whole pixel.
void post_process(std::span<std::uint8_t> out, ColorLayout layout, SampleType type, bool invert,
                  bool unassociate);

CodecResult<std::vector<ExtraPlane>> split_extra_channels(
    std::span<const std::uint8_t> extra, std::uint32_t width, std::uint32_t height,
    const std::vector<std::uint64_t>& samples, SampleType type, std::uint64_t colour_samples,
    const std::vector<std::uint64_t>& extra_values);

void relabel_lab(std::span<std::uint8_t> buffer, std::uint32_t channels, SampleType type,
                 bool cielab);

}  // namespace bands

namespace ycbcr {

struct YCbCrTables {
  double max = 255;
  std::vector<double> luma, red_from_cr, green_from_cr, green_from_cb, blue_from_cb;
};

YCbCrTables build_tables(const YCbCrParams& params, double max);
void ycbcr_to_rgb(const YCbCrParams& params, std::span<std::uint8_t> buffer,
                  std::uint32_t channels, SampleType type);

}  // namespace ycbcr
}  // namespace tovira_image_codecs::tiff
