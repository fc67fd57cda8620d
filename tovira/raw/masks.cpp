/*
 * Turns the mask directories of a TIFF file into 16-bit images and reads their coverage by image
 * position. list_images parses the file and drains an ImageIter, whose next() carries on from at_,
 * passes over directories that fail a check and returns the first one that yields a complete mask.
 * The iterator holds plain directory pointers and a span over the file bytes, so the parsed Tiff
 * and the file must outlive it. A returned mask owns its samples, and sample_bilinear needs
 * nothing else.
 */
#include "tovira/raw/masks.h"

#include <algorithm>
#include <cmath>

#include "tovira/raw/detect.h"
#include "tovira/raw/tiffraw.h"

namespace tovira_raw {

namespace tiffraw {

namespace {

// Absent, unreadable and empty text all come back as nullopt, so next() skips a directory with an
// empty name but merely leaves an empty instance id unset.
std::optional<std::string> mask_text(const tovira_tiff::Ifd& ifd, std::uint16_t tag) {
  const tovira_tiff::TiffEntry* e = ifd.entry(tag);
  if (!e) return std::nullopt;
  auto text = e->to_string();
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

ImageIter::ImageIter(std::span<const std::uint8_t> file, const tovira_tiff::Tiff& tiff)
    : file_(file), big_endian_(tiff.big_endian), pending_(tiff.all_ifds()) {}

std::optional<SemanticMask> ImageIter::next() {
  while (at_ < pending_.size()) {
    // The position advances before any check, so every skip below makes progress and a later call
    // resumes after the mask just returned.
    const tovira_tiff::Ifd& ifd = *pending_[at_++];
    if (ifd.entries.empty()) continue;
    if (ifd.get_u64(262) != std::optional<std::uint64_t>{52527} &&
        ifd.get_u64(254) != std::optional<std::uint64_t>{65540})
      continue;
    auto name = mask_text(ifd, 52526);
    if (!name) continue;
    auto layout = tovira_tiff::image::ImageLayout::from_ifd(ifd);
    if (!layout || layout->samples_per_pixel != 1) continue;
    // Multiplied in 64 bits and bounded before any pixel data is read; 8192 x 4096 is exactly the
    // limit and still passes.
    const std::uint64_t pixels = std::uint64_t{layout->width} * layout->height;
    if (pixels > (std::uint64_t{1} << 25)) continue;
    auto data = read_image_data(file_, file_.size(), *layout, big_endian_, unpack::Packing::MsbFirst,
                                RawDecodeLimits{std::uint64_t{1} << 30, std::uint64_t{1} << 26});
    if (!data) continue;
    Samples::U16 samples;
    if (auto* f = data->f32()) {
      samples.reserve(f->size());
      // Finiteness is tested first because clamp lets NaN through and converting NaN to an integer
      // is undefined. A value of 0.5 becomes 32768.
      for (float v : *f)
        samples.push_back(std::isfinite(v) ? static_cast<std::uint16_t>(std::round(std::clamp(v, 0.0f, 1.0f) * 65535.0f)) : 0);
    } else {
      samples = std::move(*data->u16());
      const std::uint16_t bits = layout->bits_per_sample.front();
      if (bits < 1 || bits > 16) continue;
      if (bits != 16) {
        // Stretches the stored range to 16 bits so every mask shares one scale: with 8 bits top is
        // 255 and 128 becomes 32896.
        const float top = static_cast<float>((1u << bits) - 1);
        for (std::uint16_t& v : samples)
          v = static_cast<std::uint16_t>(std::clamp(std::round(static_cast<float>(v) / top * 65535.0f), 0.0f, 65535.0f));
      }
    }
    if (samples.size() != pixels) continue;
    SemanticMask mask;
    mask.name = *std::move(name);
    mask.samples.assign(samples.begin(), samples.end());
    mask.width = layout->width;
    mask.height = layout->height;
    // The placement is kept only if the mask fits its extents: width 100 and height 50 with {10,
    // 20, 120, 60} passes, as 10 + 50 <= 60 and 20 + 100 <= 120. Otherwise the mask is still
    // returned, and sampling places it at the image origin.
    if (const tovira_tiff::TiffEntry* e = ifd.entry(52536)) {
      const auto m = e->to_u64_vec();
      if (m.size() == 4 && e->value.len() == 4 && m[2] < (1ull << 32) && m[3] < (1ull << 32) &&
          m[0] + mask.height <= m[3] && m[1] + mask.width <= m[2] && m[2] != 0 && m[3] != 0)
        mask.sub_area = std::array<std::uint32_t, 4>{static_cast<std::uint32_t>(m[0]), static_cast<std::uint32_t>(m[1]),
                                                     static_cast<std::uint32_t>(m[2]), static_cast<std::uint32_t>(m[3])};
    }
    mask.instance_id = mask_text(ifd, 52528);
    return mask;
  }
  return std::nullopt;
}

std::vector<SemanticMask> list_images(std::span<const std::uint8_t> file) {
  std::vector<SemanticMask> out;
  auto tiff = tovira_tiff::parse_tiff(file, raw_tiff_limits());
  if (!tiff) return out;
  ImageIter it(file, *tiff);
  while (auto mask = it.next()) out.push_back(*std::move(mask));
  return out;
}

}  // namespace tiffraw

float FloatGrid::sample_bilinear(const tiffraw::SemanticMask& mask, double x, double y) {
  const double left = mask.sub_area ? (*mask.sub_area)[1] : 0.0;
  const double top = mask.sub_area ? (*mask.sub_area)[0] : 0.0;
  const double u = x - left, v = y - top;
  const double w = static_cast<double>(mask.width), h = static_cast<double>(mask.height);
  if (mask.width == 0 || mask.height == 0 || u < 0 || v < 0 || u > w || v > h) return 0.0f;
  // Sample centres lie at half positions, so u = 2.75 gives gx = 2.25 and blends columns 2 and 3
  // with weight 0.25 on the latter. Within half a sample of an edge the outermost sample is held,
  // through the max here and the min on x1 and y1.
  const double gx = std::max(u - 0.5, 0.0), gy = std::max(v - 0.5, 0.0);
  const std::uint64_t x0 = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(gx)), mask.width - 1);
  const std::uint64_t y0 = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(gy)), mask.height - 1);
  const std::uint64_t x1 = std::min(x0 + 1, mask.width - 1), y1 = std::min(y0 + 1, mask.height - 1);
  const double fx = gx - std::floor(gx), fy = gy - std::floor(gy);
  const auto s = [&](std::uint64_t cx, std::uint64_t cy) {
    const std::uint64_t i = cy * mask.width + cx;
    return i < mask.samples.size() ? mask.samples[i] / 65535.0 : 0.0;
  };
  const double t = s(x0, y0) + (s(x1, y0) - s(x0, y0)) * fx;
  const double b = s(x0, y1) + (s(x1, y1) - s(x0, y1)) * fx;
  return static_cast<float>(t + (b - t) * fy);
}

}  // namespace tovira_raw
