/*
 * Opens a file through one of six format readers, holds it against the caller's limits and against
 * what a file of its length can contain, and turns the decoded samples into an image record. Both
 * decode and probe go through open_decoder, so no pixels are requested before its size checks have
 * passed; decode then calls the decoder's read function. The GIF and ICO helpers walk the raw
 * container themselves, apart from the readers. Reader errors become codec errors at this
 * boundary.
 */
#include "tovira/image-codecs/backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <zlib.h>

#include "tovira/gif/frames.h"
#include "base/saturate.h"

namespace tovira_image_codecs::backend {
namespace {

constexpr std::uint64_t kSat = std::numeric_limits<std::uint64_t>::max();
// A run-length BMP or an animation canvas may legitimately decode to this much more than its
// file's length suggests.
constexpr std::uint64_t kCanvasAllowance = 268435456;

using base::sat_mul;
using base::sat_add;
std::uint32_t le32(Bytes b, std::size_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) |
         (std::uint32_t(b[at + 2]) << 16) | (std::uint32_t(b[at + 3]) << 24);
}
std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
         (std::uint32_t(b[at + 2]) << 8) | std::uint32_t(b[at + 3]);
}
std::uint16_t le16(Bytes b, std::size_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); }

// Bytes in a GIF colour table, global or local, from its packed flags: bit 7 marks a table as
// present and the low three bits n give 2^(n+1) entries of three bytes. Flags 0x87 give 3 << 8 =
// 768, flags 0x07 give 0.
std::uint64_t gct_size(std::uint8_t flags) {
  return (flags & 0x80) != 0 ? 3ull << ((flags & 7) + 1) : 0;
}

// Skips data sub-blocks from q; false when they run past the end.
bool skip_sub_blocks(Bytes b, std::uint64_t& q) {
  for (;;) {
    if (q >= b.size()) return false;
    const std::uint8_t n = b[q];
    // The length byte counts too: for 02 AA BB 00, q goes from 0 to 3, reads the terminator and
    // ends at 4, just past the chain. A block longer than the file leaves q past the end, which
    // the test at the top of the next round catches.
    q += std::uint64_t(n) + 1;
    if (n == 0) return true;
  }
}

BackendFormat backend_format(CodecFormat f) {
  switch (f) {
    case CodecFormat::Gif: return BackendFormat::Gif;
    case CodecFormat::Tga: return BackendFormat::Tga;
    case CodecFormat::Ico: return BackendFormat::Ico;
    case CodecFormat::Qoi: return BackendFormat::Qoi;
    case CodecFormat::Hdr: return BackendFormat::Hdr;
    // Any other CodecFormat lands on the BMP reader, so callers must pass only the six formats
    // served here.
    default: return BackendFormat::Bmp;
  }
}

LibraryResult<Decoder> create(BackendFormat f, Bytes bytes, const Limits& l) {
  switch (f) {
    case BackendFormat::Gif: return open_gif(bytes, l);
    case BackendFormat::Bmp: return open_bmp(bytes, l);
    case BackendFormat::Tga: return open_tga(bytes, l);
    case BackendFormat::Ico: return open_ico(bytes, l);
    case BackendFormat::Qoi: return open_qoi(bytes, l);
    case BackendFormat::Hdr: return open_hdr(bytes, l);
  }
  return lib_fail(ErrorClass::Other, "unknown decoder");
}

LibraryResult<void> set_limits(Decoder& d, const Limits& l) {
  if (auto ok = check_library_size(d.width, d.height, l); !ok) return ok;
  d.limits = l;
  return {};
}

}  // namespace

std::uint32_t bytes_per_pixel(ColourType t) {
  // Indexed by the enumerator's value, so this table and the layout table below must keep the
  // order of ColourType: Rgb16 is 6 and takes 6 bytes, Rgba32F is 9 and takes 16.
  static constexpr std::uint32_t kBpp[] = {1, 2, 3, 4, 2, 4, 6, 8, 12, 16};
  return kBpp[std::size_t(t)];
}
ColorLayout layout_of(ColourType t) {
  static constexpr ColorLayout kLayout[] = {
      ColorLayout::Gray, ColorLayout::GrayA, ColorLayout::Rgb, ColorLayout::Rgba,
      ColorLayout::Gray, ColorLayout::GrayA, ColorLayout::Rgb, ColorLayout::Rgba,
      ColorLayout::Rgb,  ColorLayout::Rgba};
  return kLayout[std::size_t(t)];
}
SampleType sample_type_of(ColourType t) {
  const auto i = std::size_t(t);
  // Relies on the enumerators being grouped: 0 to 3 are 8-bit, 4 to 7 are 16-bit, the rest float.
  return i < 4 ? SampleType::U8 : i < 8 ? SampleType::U16 : SampleType::F32;
}

LibraryResult<void> check_library_size(std::uint32_t w, std::uint32_t h, const Limits& l) {
  if (w > l.max_width || h > l.max_height)
    return lib_fail(ErrorClass::ImageSizeLimit, "image size exceeds limit");
  return {};
}
LibraryResult<void> check_library_alloc(std::uint64_t bytes, const Limits& l) {
  if (bytes > l.max_alloc) return lib_fail(ErrorClass::MemoryLimit, "memory limit exceeded");
  return {};
}

LibraryResult<Decoder> open_gif(Bytes bytes, const Limits& l) {
  const auto scan = tovira_gif::frame_offsets(bytes, 1);
  if (!scan) return lib_fail(ErrorClass::Other, "not a GIF");
  Decoder d;
  d.format = BackendFormat::Gif;
  d.width = scan->screen_width;
  d.height = scan->screen_height;
  d.colour = ColourType::Rgba8;
  if (auto ok = check_library_size(d.width, d.height, l); !ok) return std::unexpected(ok.error());
  d.limits = l;
  d.icc = tovira_gif::read_first_frame(bytes);
  // The lambda holds a view of the file and not a copy, so the bytes must stay in memory until the
  // last read.
  d.read = [bytes](const Limits& lim) -> LibraryResult<std::vector<std::uint8_t>> {
    tovira_gif::Limits gl;
    gl.decode_allocation = lim.max_alloc;
    gl.frame_limit = 1;
    gl.retained_bytes = lim.max_alloc;
    gl.canvas_bytes = lim.max_alloc;
    auto frames = tovira_gif::read_gif_frames(bytes, gl);
    if (!frames) {
      if (frames.error().kind == tovira_gif::ErrorKind::Limit)
        return lib_fail(ErrorClass::MemoryLimit, frames.error().message);
      return lib_fail(ErrorClass::Other, frames.error().message);
    }
    return std::move(frames->frames[0].pixels);
  };
  return d;
}

CodecError map_decoder_error(CodecFormat format, const LibraryError& e) {
  switch (e.cls) {
    case ErrorClass::ImageSizeLimit: return CodecError::limit("Image size exceeds limit");
    case ErrorClass::MemoryLimit: return CodecError::limit("Memory limit exceeded");
    case ErrorClass::StrictLimits:
      return CodecError::limit(
          "The following strict limits are specified but not supported by the opertation: ");
    case ErrorClass::Unsupported: return CodecError::unsupported(format, e.text);
    case ErrorClass::Other: break;
  }
  return CodecError::malformed(format, e.text);
}

// Judges the first frame as well as the canvas. The walk passes over extension blocks to the first
// image descriptor; any other byte, a truncated block or the end of the file leaves the full
// canvas size as the figure to judge.
CodecStatus check_gif_expansion(Bytes b, std::uint32_t width, std::uint32_t height,
                                std::uint64_t bpp) {
  std::uint64_t needed = sat_mul(sat_mul(width, height), bpp);
  const std::uint64_t n = b.size();
  if (n > 10) {
    const bool gct = (b[10] & 0x80) != 0;
    if (gct || n > 13) {
      std::uint64_t p = 13 + gct_size(b[10]);
      while (p < n) {
        if (b[p] == 0x21) {
          std::uint64_t q = p + 2;
          if (p + 1 >= n || !skip_sub_blocks(b, q)) break;
          p = q;
        } else if (b[p] == 0x2C) {
          if (n - p - 1 >= 9) {
            const std::uint64_t frame = sat_mul(bpp, std::uint64_t(le16(b, p + 5)) * le16(b, p + 7));
            // With a descriptor found, the allowance comes off the canvas but not off the frame. A
            // 10000 by 10000 canvas at 4 bytes needs 400000000, which drops to 131564544; a 100 by
            // 100 frame needs 40000, so the canvas figure stands.
            needed = std::max(needed > kCanvasAllowance ? needed - kCanvasAllowance : 0, frame);
          }
          break;
        } else {
          break;
        }
      }
    }
  }
  return check_data_fits_file(needed, n, 16384);
}

// Counts image descriptors without decoding them. False means the walk ended before the 0x3B
// trailer, so the count covers only the frames met until then, including one whose data is cut
// off.
std::pair<std::uint32_t, bool> count_gif_frames(Bytes b) {
  const std::uint64_t n = b.size();
  if (n <= 10) return {0, false};
  std::uint32_t count = 0;
  std::uint64_t p = 13 + gct_size(b[10]);
  while (p < n) {
    const std::uint8_t c = b[p];
    if (c == 0x21) {
      std::uint64_t q = p + 2;
      if (p + 1 >= n || !skip_sub_blocks(b, q)) return {count, false};
      p = q;
    } else if (c == 0x2C) {
      if (count != 0xFFFFFFFFu) ++count;
      if (p + 9 >= n) return {count, false};
      // Ten descriptor bytes, the local colour table if flagged and the LZW code size byte come
      // before the sub-blocks; without a table these start at p + 11.
      std::uint64_t q = p + 10 + gct_size(b[p + 9]) + 1;
      if (!skip_sub_blocks(b, q)) return {count, false};
      p = q;
    } else if (c == 0x3B) {
      return {count, true};
    } else {
      return {count, false};
    }
  }
  return {count, false};
}

// Inflates the colour profiles of PNG images inside the icon, discarding the output, to refuse
// oversized ones before the icon reader opens the file. Damaged structure is no error here: the
// walk gives up on that image and goes on to the next.
CodecStatus check_icon_profiles(Bytes b, const DecodeLimits& limits) {
  const std::uint64_t budget = std::min<std::uint64_t>(limits.max_alloc, 16707345);
  const std::uint64_t n = b.size();
  if (n <= 6 || le16(b, 4) == 0 || n <= 22) return {};
  const unsigned count = le16(b, 4);
  std::vector<std::uint64_t> offsets;
  for (unsigned i = 0; i < count; ++i) {
    // Directory entries take 16 bytes each from byte 6, with the image offset in the last four: 6
    // + 12 = 18 for the first entry, 34 for the second.
    const std::uint64_t at = 18 + 16ull * i;
    if (at + 4 <= n) offsets.push_back(le32(b, std::size_t(at)));
  }
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  static constexpr std::uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::set<std::uint64_t> visited;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> piece(8192);
  for (const std::uint64_t start : offsets) {
    if (start > n || n - start < 8 || std::memcmp(b.data() + start, kSig, 8) != 0) continue;
    std::uint64_t p = start + 8;
    while (true) {
      // Positions are remembered across all images, so a chain that runs into one already walked
      // stops there and overlapping images do not have the same profile inflated twice.
      if (!visited.insert(p).second) break;
      if (p > n || n - p < 8) break;
      const std::uint64_t len = be32(b, std::size_t(p));
      const std::string_view type(reinterpret_cast<const char*>(b.data() + p + 4), 4);
      if (n - p - 8 < len) break;
      if (type == "IDAT" || type == "IEND") break;
      if (type == "iCCP") {
        const std::uint8_t* data = b.data() + p + 8;
        const std::uint8_t* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, len));
        if (nul == nullptr) break;
        const std::uint64_t name_len = std::uint64_t(nul - data);
        // The name is followed by its zero byte and a compression method byte; both must be
        // present, and the zlib stream starts at nul + 2.
        if (len - name_len < 2) break;
        z_stream z{};
        if (inflateInit(&z) != Z_OK) break;
        z.next_in = const_cast<Bytef*>(nul + 2);
        z.avail_in = uInt(len - name_len - 2);
        std::uint64_t produced = 0;
        while (produced <= budget) {
          // The ceiling is one byte over the budget: at produced == budget the loop still asks for
          // one more, which tells a profile that fits exactly from one that goes past.
          const std::uint64_t want = std::min<std::uint64_t>(8192, budget + 1 - produced);
          z.next_out = piece.data();
          z.avail_out = uInt(want);
          const int rc = inflate(&z, Z_NO_FLUSH);
          produced += want - z.avail_out;
          if (rc != Z_OK) break;  // the end of the stream or a damaged one: what came counts
          if (z.avail_out == want && z.avail_in == 0) break;
        }
        inflateEnd(&z);
        // Profiles may each keep to the budget while their sum does not, so the sum over the file
        // has its own cap.
        total = sat_add(total, produced);
        if (produced > budget || total > 67108864)
          return fail(CodecError::limit(
              fmt::format("an icon's embedded colour profile inflates past {} bytes", budget)));
        break;  // one profile per image
      }
      p += 8 + len + 4;
    }
  }
  return {};
}

CodecResult<Decoder> open_decoder(CodecFormat format, Bytes bytes, const DecodeLimits& limits) {
  const BackendFormat bf = backend_format(format);
  if (bf == BackendFormat::Ico)
    if (auto ok = check_icon_profiles(bytes, limits); !ok) return fail(std::move(ok.error()));
  const Limits lib{limits.max_width, limits.max_height, limits.max_alloc};
  auto d = create(bf, bytes, lib);
  if (!d) return fail(map_decoder_error(format, d.error()));
  if (auto ok = set_limits(*d, lib); !ok) return fail(map_decoder_error(format, ok.error()));
  const std::uint64_t bpp = bytes_per_pixel(d->colour);
  if (auto ok = limits.check_allocation(d->width, d->height, bpp); !ok)
    return fail(std::move(ok.error()));
  const std::uint64_t needed = sat_mul(std::uint64_t(d->width) * d->height, bpp);
  CodecStatus bound;
  switch (bf) {
    case BackendFormat::Gif: bound = check_gif_expansion(bytes, d->width, d->height, bpp); break;
    case BackendFormat::Bmp: {
      // Headers of 40 bytes or more keep the compression at byte 30, where 1 and 2 mean RLE8 and
      // RLE4. The size test must come first, as le32 checks no bounds.
      const bool rle = bytes.size() >= 34 && le32(bytes, 14) >= 40 &&
                       (le32(bytes, 30) == 1 || le32(bytes, 30) == 2);
      const std::uint64_t n = rle ? (needed > kCanvasAllowance ? needed - kCanvasAllowance : 0) : needed;
      bound = check_data_fits_file(n, bytes.size(), 16384);
      break;
    }
    case BackendFormat::Tga:
    case BackendFormat::Ico:
    case BackendFormat::Qoi: bound = check_data_fits_file(needed, bytes.size(), 16384); break;
    case BackendFormat::Hdr: break;
  }
  if (!bound) return fail(std::move(bound.error()));
  return std::move(*d);
}

CodecResult<CodecImage> decode(CodecFormat format, Bytes bytes, const DecodeLimits& limits) {
  auto d = open_decoder(format, bytes, limits);
  if (!d) return fail(std::move(d.error()));
  auto samples = d->read(d->limits);
  if (!samples) return fail(map_decoder_error(format, samples.error()));
  const std::uint64_t expected =
      std::uint64_t(d->width) * d->height * bytes_per_pixel(d->colour);
  // A shorter buffer is refused and a longer one cut, so create gets exactly width * height *
  // bytes per pixel.
  if (samples->size() < expected)
    return fail(CodecError::malformed(format, "the image's dimensions do not match its buffer"));
  samples->resize(std::size_t(expected));
  auto image = CodecImage::create(d->width, d->height, layout_of(d->colour),
                                  sample_type_of(d->colour), std::move(*samples));
  if (!image) return image;
  image->icc_profile = std::move(d->icc);
  image->metadata.exif = std::move(d->exif);
  if (format == CodecFormat::Gif) {
    const auto [count, exact] = count_gif_frames(bytes);
    // The first field is 1 when the trailer was reached and 0 when the walk stopped early and more
    // frames may follow.
    if (count >= 2) image->warnings.push_back(warning::FramesSkipped{exact ? 1u : 0u, count});
  }
  return image;
}

CodecResult<std::tuple<std::uint32_t, std::uint32_t, std::optional<std::vector<std::uint8_t>>>>
probe(CodecFormat format, Bytes bytes, const DecodeLimits& limits) {
  auto d = open_decoder(format, bytes, limits);
  if (!d) return fail(std::move(d.error()));
  return std::tuple{d->width, d->height, std::move(d->exif)};
}

}  // namespace tovira_image_codecs::backend

namespace tovira_image_codecs::bmp {

// Leaves the image untouched unless both densities are positive. The second one ends at byte 45,
// hence the minimum of 46 bytes.
void read_resolution(Bytes b, CodecImage& image) {
  if (b.size() < 46 || b[0] != 'B' || b[1] != 'M') return;
  const auto le = [&](std::size_t at) {
    return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) |
           (std::uint32_t(b[at + 2]) << 16) | (std::uint32_t(b[at + 3]) << 24);
  };
  if (le(14) < 40) return;
  const std::int32_t px = std::int32_t(le(38)), py = std::int32_t(le(42));
  if (px <= 0 || py <= 0) return;
  const double inch = double(0.0254f);
  const auto dpi = [&](std::int32_t p) {
    const double d = p * inch;
    const double r = std::round(d);
    // Files store whole pixels per metre, so 72 dpi becomes 2835, which converts back to 72.009.
    // The rounded value is used if it leads to the same stored number: 72 / 0.0254 = 2834.6 rounds
    // to 2835, giving 72. For 2900, 74 leads to 2913, so 73.66 is kept.
    return float(std::round(r / inch) == double(p) ? r : d);
  };
  image.metadata.resolution = std::pair{dpi(px), dpi(py)};
}

}  // namespace tovira_image_codecs::bmp
