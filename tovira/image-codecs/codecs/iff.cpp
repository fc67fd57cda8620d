#include "tovira/image-codecs/codecs/iff.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tovira_image_codecs::iff {
namespace {

constexpr CodecFormat kIff = CodecFormat::Iff;

std::unexpected<CodecError> bad(std::string m) { return fail(CodecError::malformed(kIff, std::move(m))); }
std::unexpected<CodecError> refuse(std::string m) {
  return fail(CodecError::unsupported(kIff, std::move(m)));
}

std::uint32_t be32(Bytes b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
         std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
std::uint32_t be16(Bytes b, std::size_t at) { return std::uint32_t(b[at] << 8 | b[at + 1]); }

bool id_is(Bytes b, std::size_t at, std::string_view id) {
  return std::memcmp(b.data() + at, id.data(), 4) == 0;
}

// The first chunk with this identifier inside the FORM; a chunk running past the end of the
// file ends the search.
std::optional<Bytes> find_chunk(Bytes file, std::string_view id) {
  const std::uint64_t form_end = std::min<std::uint64_t>(std::uint64_t(be32(file, 4)) + 8, file.size());
  std::uint64_t at = 12;
  while (at + 8 <= form_end) {
    const std::uint64_t size = be32(file, std::size_t(at + 4));
    const std::uint64_t data = at + 8;
    if (size > file.size() - data) return std::nullopt;
    if (id_is(file, std::size_t(at), id)) return file.subspan(std::size_t(data), std::size_t(size));
    at = data + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace

CodecResult<std::size_t> byterun1_unpack_row(Bytes body, std::span<std::uint8_t> row) {
  std::size_t pos = 0, filled = 0;
  while (filled < row.size()) {
    if (pos >= body.size()) return bad("truncated ByteRun1 data");
    const auto n = std::int8_t(body[pos++]);
    if (n >= 0) {
      const std::size_t count = std::size_t(n) + 1;
      if (count > body.size() - pos) return bad("truncated ByteRun1 run");
      if (count > row.size() - filled) return bad("ByteRun1 run crosses the plane row");
      std::memcpy(row.data() + filled, body.data() + pos, count);
      pos += count;
      filled += count;
    } else if (n != -128) {
      const std::size_t count = std::size_t(1 - n);
      if (pos >= body.size()) return bad("truncated ByteRun1 repeat");
      if (count > row.size() - filled) return bad("ByteRun1 repeat crosses the plane row");
      std::memset(row.data() + filled, body[pos++], count);
      filled += count;
    }
  }
  return pos;
}

std::uint32_t ilbm_pixel_index(std::uint32_t bitplanes, Bytes planar, std::uint32_t y,
                               std::uint32_t planes_per_row, std::uint64_t row_bytes,
                               std::uint32_t x) {
  std::uint32_t index = 0;
  for (std::uint32_t i = 0; i < bitplanes; ++i) {
    const std::uint64_t at = (std::uint64_t(y) * planes_per_row + i) * row_bytes + x / 8;
    if (at < planar.size() && (planar[std::size_t(at)] >> (7 - x % 8) & 1)) index |= 1u << i;
  }
  return index;
}

std::array<std::uint8_t, 3> iff_palette_colour(Bytes cmap, std::uint32_t colours,
                                               std::uint32_t index) {
  if (!cmap.empty()) {
    if (std::uint64_t(index) * 3 + 3 > cmap.size()) return {0, 0, 0};
    return {cmap[3 * index], cmap[3 * index + 1], cmap[3 * index + 2]};
  }
  const auto g = std::uint8_t(std::uint64_t(index) * 255 / (colours - 1));
  return {g, g, g};
}

CodecResult<CodecImage> decode(Bytes file, const DecodeLimits& limits) {
  if (file.size() < 12 || !id_is(file, 0, "FORM") ||
      !(id_is(file, 8, "ILBM") || id_is(file, 8, "PBM ")))
    return bad("not an IFF/ILBM file (no FORM ... ILBM)");
  const bool pbm = id_is(file, 8, "PBM ");
  const std::optional<Bytes> bmhd = find_chunk(file, "BMHD");
  if (!bmhd) return bad("no BMHD chunk");
  if (bmhd->size() < 20) return bad("BMHD chunk is too short");
  const std::uint32_t width = be16(*bmhd, 0), height = be16(*bmhd, 2);
  const std::uint32_t planes = (*bmhd)[8], masking = (*bmhd)[9], compression = (*bmhd)[10];
  const std::uint32_t transparent = be16(*bmhd, 12);
  if (width == 0 || height == 0) return bad("zero-sized bitmap");
  if ((planes < 1 || planes > 8) && planes != 24)
    return refuse(fmt::format("{} bitplanes (1\u20138 with a palette, or 24)", planes));
  if (masking >= 3) return refuse(fmt::format("masking {}", masking));
  if (masking == 2 && planes == 24) return refuse("a transparent color in a 24-bitplane ILBM");
  if (compression >= 2)
    return refuse(fmt::format("compression {} (only stored and ByteRun1)", compression));
  if (pbm && (planes != 8 || masking == 1))
    return refuse("PBM requires 8-bit indices without a mask plane");
  if (const std::optional<Bytes> camg = find_chunk(file, "CAMG")) {
    if (camg->size() < 4) return bad("short CAMG chunk");
    if (be32(*camg, 0) & 0x880) return refuse("EHB and HAM viewport modes");
  }
  const std::uint32_t out_channels = masking == 0 ? 3 : 4;
  if (auto ok = limits.check_allocation(width, height, out_channels); !ok)
    return fail(std::move(ok.error()));
  std::optional<Bytes> cmap = find_chunk(file, "CMAP");
  if (cmap && cmap->empty()) cmap.reset();
  const std::optional<Bytes> body = find_chunk(file, "BODY");
  if (!body) return bad("no BODY chunk");

  // Widths are 16-bit, so none of these products can overflow.
  const std::uint32_t planes_per_row = pbm ? 1 : planes + (masking == 1 ? 1 : 0);
  const std::uint64_t row_bytes = pbm ? (width + 1) / 2 * 2 : (width + 15) / 16 * 2;
  const std::uint64_t planar_size = std::uint64_t(planes_per_row) * row_bytes * height;
  if (planar_size > limits.max_alloc)
    return fail(CodecError::limit("bitmap storage exceeds max_alloc"));
  if (auto ok = check_data_fits_file(planar_size, body->size(), compression == 1 ? 128 : 1); !ok)
    return fail(std::move(ok.error()));
  std::vector<std::uint8_t> planar;
  try {
    planar.assign(std::size_t(planar_size), 0);
  } catch (const std::bad_alloc&) {
    return fail(CodecError::limit(fmt::format("cannot allocate {} elements for the image", planar_size)));
  }

  std::size_t pos = 0;
  const std::size_t r = std::size_t(row_bytes);
  for (std::size_t at = 0; at < planar.size(); at += r) {
    const std::span<std::uint8_t> row(planar.data() + at, r);
    if (compression == 0) {
      if (pos > SIZE_MAX - r) return bad("BODY overflow");
      if (pos + r > body->size()) return bad("truncated BODY data");
      std::memcpy(row.data(), body->data() + pos, r);
      pos += r;
    } else {
      if (pos > body->size()) return bad("truncated BODY data");
      auto used = byterun1_unpack_row(body->subspan(pos), row);
      if (!used) return fail(std::move(used.error()));
      pos += *used;
    }
  }

  std::vector<std::uint8_t> out;
  try {
    out.reserve(std::size_t(std::uint64_t(width) * height * out_channels));
  } catch (const std::bad_alloc&) {
    return fail(CodecError::limit("cannot allocate the image"));
  }
  const Bytes source = planar;
  const Bytes palette = cmap ? *cmap : Bytes{};
  const std::uint32_t colours = planes == 24 ? 0 : 1u << planes;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t index;
      if (pbm) {
        const std::uint64_t at = std::uint64_t(y) * row_bytes + x;
        if (at >= source.size()) return bad("PBM pixel outside BODY");
        index = source[std::size_t(at)];
      } else {
        index = ilbm_pixel_index(planes, source, y, planes_per_row, row_bytes, x);
      }
      if (planes == 24) {
        out.insert(out.end(), {std::uint8_t(index), std::uint8_t(index >> 8),
                               std::uint8_t(index >> 16)});
      } else {
        const auto c = iff_palette_colour(palette, colours, index);
        out.insert(out.end(), c.begin(), c.end());
      }
      if (masking == 1) {
        const std::uint64_t at =
            (std::uint64_t(y) * planes_per_row + planes) * row_bytes + x / 8;
        const bool set = at < source.size() && (source[std::size_t(at)] >> (7 - x % 8) & 1);
        out.push_back(set ? 255 : 0);
      } else if (masking == 2) {
        out.push_back(index == transparent ? 0 : 255);
      }
    }
  }
  return CodecImage::create(width, height, masking == 0 ? ColorLayout::Rgb : ColorLayout::Rgba,
                            SampleType::U8, std::move(out));
}

}  // namespace tovira_image_codecs::iff
