/*
 * Decodes the merged picture of a Photoshop document, not its layers. decode checks the size in
 * the raw header, open parses the document and retries if its resources are damaged, and the
 * resource blocks supply ICC, EXIF and XMP. The colour mode then fixes how many planes are read.
 * Those planes are expanded through the palette or interleaved into pixels and handed to
 * convert::to_decoded_image with the metadata.
 */
#include "sandrel/codecs/psd.h"

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "sandrel/codecs/convert.h"
#include "tovira/psd/io.h"
#include "tovira/psd/merged.h"

namespace sandrel_codecs::psd {
namespace {

constexpr auto K = ImageKind::Psd;
using PsdError = tovira_psd::Error;
using PsdKind = tovira_psd::Error::Kind;

std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
         std::uint32_t(b[at + 3]);
}

std::unexpected<DecodeError> invalid(std::string m) { return std::unexpected(DecodeError::invalid(std::move(m), K)); }
std::unexpected<DecodeError> unsupported(std::string t) {
  return std::unexpected(DecodeError::unsupported(std::move(t), K));
}

// The kinds whose message is shown to the caller as it is; for the others the error's own fmt()
// text is used.
bool carries_message(PsdKind k) {
  return k == PsdKind::InvalidData || k == PsdKind::Decompression || k == PsdKind::Read || k == PsdKind::Unsupported;
}

// Only the pixel-count limit becomes too_large, with width and height read from header offsets 18
// and 14, or 0 × 0 if the data is too short for them. Other limits are reported as invalid.
DecodeError open_error(const PsdError& e, Bytes bytes) {
  if (e.kind == PsdKind::LimitExceeded && e.what == "pixel count") {
    if (bytes.size() < 22) return DecodeError::too_large(0, 0, K);
    return DecodeError::too_large(be32(bytes, 18), be32(bytes, 14), K);
  }
  if (e.kind == PsdKind::UnexpectedEof) return DecodeError::invalid("truncated", K);
  if (carries_message(e.kind)) return DecodeError::invalid(e.message, K);
  return DecodeError::invalid(e.fmt(), K);
}

// Whether the resource walk meets a block it cannot read, on a document whose header is sound.
bool resources_damaged(Bytes bytes) {
  const auto head = tovira_psd::read_header(bytes);
  // With an unreadable header the resources are not to blame, so open keeps its first error.
  if (!head) return false;
  tovira_psd::Cursor c{head->image_resources, 0};
  while (c.pos < head->image_resources.size())
    if (!tovira_psd::read_image_resources(c)) return true;
  return false;
}

// Tries the full parse first and falls back to tovira_psd::decode only when the resource section
// is the damaged part. If the fallback fails too, the first error is the one returned.
std::expected<tovira_psd::Merged, DecodeError> open(Bytes bytes, std::uint64_t max_pixels) {
  auto primary = [&]() -> tovira_psd::Result<tovira_psd::Merged> {
    auto info = tovira_psd::read_info(bytes);
    if (!info) return std::unexpected(info.error());
    return tovira_psd::decode_planes(bytes, std::move(*info), max_pixels);
  }();
  if (primary) return std::move(*primary);
  DecodeError err = open_error(primary.error(), bytes);
  // An oversized picture is final: a second attempt would meet the same pixel limit.
  if (std::holds_alternative<DecodeError::TooLarge>(err.value)) return std::unexpected(err);
  // A damaged resource section costs the document its resources, not its picture.
  if (resources_damaged(bytes))
    if (auto fallback = tovira_psd::decode(bytes, max_pixels)) return std::move(*fallback);
  return std::unexpected(err);
}

// How a colour mode is read: the number of colour planes it needs and the model given to the
// conversion (0 grey, 1 RGB, 2 CMYK).
struct Mode {
  std::uint8_t colour_channels = 0;
  std::uint8_t model = 0;
  bool indexed = false;
  bool cmyk = false;
};

}  // namespace

DecodeResult decode(Bytes bytes, const DecodeOptions& o) {
  // Refuses an oversized picture before any parsing. Two 32-bit factors cannot overflow the 64-bit
  // product. Shorter data is left for open to report.
  if (bytes.size() >= 22) {
    const std::uint64_t w = be32(bytes, 18), h = be32(bytes, 14);
    if (w * h > o.max_pixels) return std::unexpected(DecodeError::too_large(w, h, K));
  }
  auto opened = open(bytes, o.max_pixels);
  if (!opened) return std::unexpected(opened.error());
  const tovira_psd::Merged& m = *opened;
  const tovira_psd::Header& hd = m.header;

  convert::DecodeInfo info;
  // If an id occurs twice, the later block replaces the earlier one.
  for (const tovira_psd::Resource& r : m.resources) {
    if (r.id == 1039) {
      info.icc = r.data;
    } else if (r.id == 1058) {
      std::vector<std::uint8_t> e = r.data;
      if (e.size() >= 6 && std::memcmp(e.data(), "Exif\0\0", 6) == 0) e.erase(e.begin(), e.begin() + 6);
      info.exif = std::move(e);
    } else if (r.id == 1060) {
      // Invalid UTF-8 is replaced rather than refused, and the NUL padding at the end is dropped.
      std::string x = base::utf8::lossy({reinterpret_cast<const char*>(r.data.data()), r.data.size()});
      while (!x.empty() && x.back() == '\0') x.pop_back();
      info.xmp = std::move(x);
    }
  }

  switch (hd.depth) {
    case 8:
    case 16:
    case 32: break;
    case 1: return unsupported("1-bit bitmap PSD");
    default: return invalid("bad depth");
  }
  Mode mode;
  switch (hd.color_mode_number) {
    case 1:
    case 7:
    case 8: mode = {1, 0, false, false}; break;
    // Indexed pictures store one plane but take the RGB model, because the palette expands them to
    // three components below.
    case 2: mode = {1, 1, true, false}; break;
    case 3: mode = {3, 1, false, false}; break;
    case 4: mode = {4, 2, false, true}; break;
    case 9: return unsupported("Lab PSD");
    default: return invalid("unknown colour mode");
  }
  if (hd.channels < mode.colour_channels) return invalid("too few channels");
  // An extra channel counts as alpha only if the document marks its merged alpha; otherwise it is
  // not read. CMYK with alpha thus gives c = 5, and CMYK with an unmarked fifth channel gives 4.
  const bool has_alpha = m.merged_alpha && !mode.indexed && hd.channels > mode.colour_channels;
  const std::size_t c = mode.colour_channels + (has_alpha ? 1 : 0);

  auto planes = tovira_psd::read_psd_merged(m, c);
  if (!planes) {
    const PsdError& e = planes.error();
    switch (e.kind) {
      case PsdKind::UnexpectedEof: return invalid("truncated");
      case PsdKind::LimitExceeded:
      case PsdKind::OutOfMemory: return std::unexpected(DecodeError::too_large(hd.width, hd.height, K));
      default: break;
    }
    // Compressions 2 and 3 are the ZIP forms, which get a clearer message than the reader's
    // general one.
    if (e.kind == PsdKind::Unsupported && (m.compression == 2 || m.compression == 3))
      return unsupported("ZIP-compressed merged image data");
    if (carries_message(e.kind)) return invalid(e.message);
    return invalid(e.fmt());
  }

  const std::size_t pixels = std::size_t(hd.width) * hd.height;
  convert::DecodedSamples s;
  s.width = hd.width;
  s.height = hd.height;
  s.has_alpha = has_alpha;
  s.model = mode.model;
  s.bits = std::uint8_t(hd.depth);

  if (mode.indexed) {
    // The palette is three runs of 256 bytes, reds, then greens, then blues, so a full one has
    // 768. Index 5 takes entries 5, 261 and 517.
    if (hd.depth != 8 || m.color_mode_data.size() < 768) return invalid("bad indexed palette");
    if (planes->empty()) return invalid("missing plane");
    const std::vector<std::uint8_t>& index = (*planes)[0];
    const std::vector<std::uint8_t>& pal = m.color_mode_data;
    std::vector<std::uint8_t> rgb;
    try {
      rgb.assign(pixels * 3, 0);
    } catch (const std::bad_alloc&) {
      return std::unexpected(DecodeError::too_large(hd.width, hd.height, K));
    }
    // Pixels beyond the end of a short plane keep the 0 they were assigned, so they come out
    // black.
    for (std::size_t i = 0; i < pixels && i < index.size(); ++i) {
      const std::uint8_t v = index[i];
      rgb[3 * i] = pal[v];
      rgb[3 * i + 1] = pal[256 + v];
      rgb[3 * i + 2] = pal[512 + v];
    }
    s.samples = std::move(rgb);
  } else {
    std::size_t total = 0;
    if (__builtin_mul_overflow(pixels, c, &total))
      return std::unexpected(DecodeError::too_large(hd.width, hd.height, K));
    // Writes plane k to every c-th place starting at k: with c = 4, pixel 2 of plane 1 lands at 1
    // + 2 * 4 = 9. Both bounds are tested, so a short plane leaves zeros. False means that memory
    // ran out, reported below as too_large.
    const auto interleave = [&](auto& out, auto sample) -> bool {
      try {
        out.assign(total, 0);
      } catch (const std::bad_alloc&) {
        return false;
      }
      for (std::size_t k = 0; k < c; ++k) {
        const std::vector<std::uint8_t>& plane = (*planes)[k];
        // Photoshop stores CMYK inverted, with 0 as full ink, so the four ink planes are flipped:
        // an 8-bit 0 becomes 255. Alpha, at k = 4, stays as stored.
        const bool invert = mode.cmyk && k < 4;
        for (std::size_t i = 0; k + i * c < total && i < plane.size() / (hd.depth / 8); ++i)
          out[k + i * c] = sample(plane.data() + i * (hd.depth / 8), invert);
      }
      return true;
    };
    bool ok = false;
    if (hd.depth == 8) {
      std::vector<std::uint8_t> out;
      ok = interleave(out, [](const std::uint8_t* p, bool inv) { return std::uint8_t(inv ? 255 - *p : *p); });
      s.samples = std::move(out);
    } else if (hd.depth == 16) {
      std::vector<std::uint16_t> out;
      ok = interleave(out, [](const std::uint8_t* p, bool inv) {
        // Samples wider than a byte are stored big-endian and are assembled by hand, whatever the
        // byte order of the machine.
        const std::uint16_t v = std::uint16_t((p[0] << 8) | p[1]);
        return std::uint16_t(inv ? 65535 - v : v);
      });
      s.samples = std::move(out);
    } else {
      std::vector<float> out;
      ok = interleave(out, [](const std::uint8_t* p, bool inv) {
        const std::uint32_t bits = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                   (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
        float v;
        // Copies the bits instead of casting the pointer, which would break the aliasing rules.
        std::memcpy(&v, &bits, 4);
        return inv ? 1.0f - v : v;
      });
      s.samples = std::move(out);
    }
    if (!ok) return std::unexpected(DecodeError::too_large(hd.width, hd.height, K));
  }
  const std::uint32_t w = hd.width, h = hd.height;
  return convert::to_decoded_image(K, std::move(s), std::move(info), w, h, o);
}

}  // namespace sandrel_codecs::psd
