/*
 * Turns a DDS texture into an image record. The header is parsed first and settles both the layout
 * and the sample width; the decoded size is then held against the limits, and only after that are
 * pixels decoded, through an 8-bit or a 16-bit path. Failures of the texture library at either
 * step pass through convert.
 */
#include "tovira/image-codecs/codecs/dds.h"

#include <fmt/format.h>

#include "tovira/dds/dds.h"

namespace tovira_image_codecs::dds {
namespace {

ColorLayout layout_of(tovira_dds::ColorLayout layout) {
  switch (layout) {
    case tovira_dds::ColorLayout::Gray: return ColorLayout::Gray;
    case tovira_dds::ColorLayout::GrayA: return ColorLayout::GrayA;
    case tovira_dds::ColorLayout::Rgb: return ColorLayout::Rgb;
    case tovira_dds::ColorLayout::Rgba: return ColorLayout::Rgba;
  }
  // Not reached by the four named values; it gives the function a result for anything else.
  return ColorLayout::Rgba;
}

}  // namespace

CodecError convert(const tovira_dds::Error& error) {
  using E = tovira_dds::Error;
  // std::visit needs a matching overload for every alternative of the error, so a new kind stops
  // this from compiling until it is handled here.
  struct Visitor {
    CodecError operator()(const E::Malformed& e) const {
      return CodecError::malformed(CodecFormat::Dds, e.text);
    }
    CodecError operator()(const E::Unsupported& e) const {
      return CodecError::unsupported(CodecFormat::Dds, e.text);
    }
    CodecError operator()(const E::AllocationFailed& e) const {
      return CodecError::limit(fmt::format("cannot allocate {} elements for the image", e.bytes));
    }
    CodecError operator()(const E::LimitExceeded& e) const {
      return CodecError::limit(fmt::format("decoded texture requires {} bytes, exceeding limit {}",
                                           e.needed, e.limit));
    }
  };
  return std::visit(Visitor{}, error.value);
}

CodecResult<CodecImage> decode(Bytes bytes, const DecodeLimits& limits) {
  auto header = tovira_dds::read_header(bytes);
  if (!header) return fail(convert(header.error()));
  const ColorLayout layout = layout_of(header->color_layout());
  // Any depth above 8 bits, 10 as much as 16, takes the two-byte path.
  const bool wide = header->format.sample_bits() > 8;
  // The declared size is judged before a single pixel is decoded.
  if (auto ok = limits.check_allocation(header->width, header->height,
                                        std::uint64_t(channels(layout)) * (wide ? 2 : 1));
      !ok)
    return fail(std::move(ok.error()));
  if (!wide) {
    auto pixels = tovira_dds::decode_u8(*header, limits.max_alloc);
    if (!pixels) return fail(convert(pixels.error()));
    return CodecImage::create(header->width, header->height, layout, SampleType::U8,
                              std::move(*pixels));
  }
  auto samples = tovira_dds::decode_u16(*header, limits.max_alloc);
  if (!samples) return fail(convert(samples.error()));
  return CodecImage::from_u16_samples(header->width, header->height, layout, *samples);
}

}  // namespace tovira_image_codecs::dds
