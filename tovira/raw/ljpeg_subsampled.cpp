/*
 * Decodes three-component lossless JPEG in which two luma columns, and with factor 0x22 also two
 * luma rows, share one pair of chroma samples. subsampled_frame_info and decode_subsampled both
 * parse the headers with parse_ljpeg_headers and apply the same layout check, which settles v, the
 * number of luma rows in an MCU. The samples arrive MCU by MCU in one bit stream and are scattered
 * into three planes, each predicted from its own earlier samples.
 */
#include "tovira/raw/ljpeg_subsampled.h"

#include "tovira/raw/diffdecode.h"
#include "tovira/raw/huffman.h"
#include "tovira/raw/ljpeg.h"

namespace tovira_raw::ljpeg {

namespace {

RawResult<SubsampledInfo> check_subsampled_layout(const LjpegFrame& f) {
  if (f.sampling.size() != 3 || (f.sampling[0] != 0x21 && f.sampling[0] != 0x22) ||
      f.sampling[1] != 0x11 || f.sampling[2] != 0x11)
    return std::unexpected(RawError::unsupported("lossless JPEG subsampling layout"));
  // The decoding loop has no other predictor formula and looks for no restart markers, so such
  // frames must stop here.
  if (f.predictor != 1 || f.restart_interval != 0)
    return std::unexpected(RawError::unsupported("lossless JPEG subsampled predictor / restarts"));
  const std::size_t v = f.sampling[0] & 0xF;
  if (f.width == 0 || f.width % 2 != 0 || f.height == 0 || f.height % v != 0)
    return std::unexpected(corrupt("subsampled frame dimensions do not match MCU size"));
  return SubsampledInfo{f.width, f.height, v};
}

}  // namespace

RawResult<SubsampledInfo> subsampled_frame_info(std::span<const std::uint8_t> bytes) {
  auto frame = parse_ljpeg_headers(bytes);
  if (!frame) return std::unexpected(std::move(frame).error());
  return check_subsampled_layout(*frame);
}

RawResult<SubsampledImage> decode_subsampled(std::span<const std::uint8_t> bytes,
                                             std::uint64_t max_samples, bool canon_prediction) {
  auto parsed = parse_ljpeg_headers(bytes);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const LjpegFrame& f = *parsed;
  auto info = check_subsampled_layout(f);
  if (!info) return std::unexpected(std::move(info).error());
  const std::size_t w = info->width, h = info->height, v = info->v;

  std::uint64_t luma_count = 0, total = 0;
  if (__builtin_mul_overflow(std::uint64_t(w), std::uint64_t(h), &luma_count))
    return std::unexpected(corrupt("frame too large"));
  // An MCU holds 2v luma and two chroma samples: a 4 x 2 frame with v = 2 has 8 luma samples in 2
  // MCUs, 12 samples in total.
  const std::uint64_t mcus = luma_count / (2 * v);
  if (__builtin_add_overflow(luma_count, 2 * mcus, &total))
    return std::unexpected(corrupt("frame too large"));
  if (total > max_samples)
    return std::unexpected(RawError::limit("lossless JPEG frame larger than expected"));
  const std::uint64_t entropy_bytes = bytes.size() - f.entropy_start;
  if (entropy_bytes * 8 + 512 < total)
    return std::unexpected(corrupt("entropy data too short for frame"));
  const DhtTable* tables[3];
  for (std::size_t c = 0; c < 3; ++c) {
    const std::size_t t = f.scan_tables[c];
    if (t > 3 || !f.tables[t]) return std::unexpected(corrupt("missing Huffman table"));
    tables[c] = &*f.tables[t];
  }

  SubsampledImage image;
  image.width = w;
  image.height = h;
  image.v = v;
  const std::size_t cw = w / 2, ch = h / v;
  image.luma.assign(std::size_t(luma_count), 0);
  image.first_chroma.assign(cw * ch, 0);
  image.second_chroma.assign(cw * ch, 0);
  std::uint16_t* planes[3] = {image.luma.data(), image.first_chroma.data(),
                              image.second_chroma.data()};

  const std::int32_t initial = 1 << (f.precision - f.point_transform - 1);
  std::int32_t last[3] = {initial, initial, initial};
  std::int32_t row_start[3] = {initial, initial, initial};
  BitReader reader(bytes.subspan(f.entropy_start));

  for (std::size_t r = 0; r < ch; ++r) {
    for (std::size_t m = 0; m < cw; ++m) {
      for (std::size_t k = 0; k < 2 * v + 2; ++k) {
        // With v = 2, k = 0 to 3 are luma, left to right and then down, and k = 4 and 5 select
        // planes 1 and 2.
        const std::size_t c = k < 2 * v ? 0 : k - 2 * v + 1;
        std::size_t x, y, plane_w;
        if (c == 0) {
          x = 2 * m + k % 2;
          y = v * r + k / 2;
          plane_w = w;
        } else {
          x = m;
          y = r;
          plane_w = cw;
        }
        std::uint16_t* plane = planes[c];
        std::int32_t pred;
        if (canon_prediction) {
          // Prediction follows decoding order here: with v = 2 the lower left luma sample is
          // predicted from the upper right one just decoded. The first sample of an MCU row goes
          // back to the first of the MCU row above.
          pred = (m == 0 && (c != 0 || k == 0)) ? row_start[c] : last[c];
        } else if (x > 0) {
          pred = plane[y * plane_w + x - 1];
        } else if (c == 0 && k / 2 == 0 && r > 0) {
          // The top luma line goes back v lines, to the top line of the MCU row above; with v = 2
          // that is not the line directly above.
          pred = plane[(y - v) * plane_w];
        } else if (y > 0) {
          pred = plane[(y - 1) * plane_w];
        } else {
          pred = initial;
        }
        auto diff = reader.decode_diff(*tables[c], true);
        if (!diff) return std::unexpected(std::move(diff).error());
        const auto sample = std::uint16_t(pred + *diff);
        plane[y * plane_w + x] = sample;
        if (canon_prediction) {
          if (m == 0 && (c != 0 || k == 0)) row_start[c] = sample;
          last[c] = sample;
        }
      }
    }
    // Padding may sit unread in the reader, but more padding than bits left means that some was
    // decoded as data.
    if (reader.padding_bits > reader.bit_count)
      return std::unexpected(corrupt("entropy data exhausted"));
  }
  if (f.point_transform != 0)
    for (auto* p : {&image.luma, &image.first_chroma, &image.second_chroma})
      for (auto& s : *p) s = std::uint16_t(s << f.point_transform);
  return image;
}

}  // namespace tovira_raw::ljpeg
