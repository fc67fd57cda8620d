/*
 * Recognises a still image by its signature and turns PNG, TIFF, WebP, GIF and BMP data into
 * samples plus metadata, which convert::to_decoded_image makes into the final picture; JPEG and
 * Photoshop data go to readers of their own. decode finds the kind with sniff_format, then runs
 * decode_kind inside a catch-all. The readers here refuse empty or oversized pictures, run the
 * codec under limits derived from max_pixels, then describe the samples by width, height, alpha,
 * colour model and bit depth. What a reader returns passes through final_check before it leaves.
 * No state is kept between calls.
 */
#include "sandrel/codecs/lib.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "sandrel/codecs/convert.h"
#include "sandrel/codecs/jpeg.h"
#include "sandrel/codecs/psd.h"
#include "tovira/image-codecs/codecs/png.h"
#include "tovira/image-codecs/codecs/tiff/directory.h"
#include "tovira/image-codecs/decode.h"
#include "tovira/image-codecs/format.h"
#include "tovira/image-codecs/probe.h"
#include "tovira/gif/frames.h"
#include "tovira/raw/sniff.h"

namespace sandrel_codecs {
namespace {

namespace ic = tovira_image_codecs;
using convert::DecodedSamples;
using convert::DecodeInfo;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The length test comes first, so a buffer too short for the signature gives false and is never
// read past its end. Signatures containing a NUL must be passed with an explicit length, since a
// string_view made from a plain literal stops at the first NUL.
bool starts(Bytes b, std::size_t at, std::string_view s) {
  return b.size() >= at + s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

// Reads four bytes, most significant first, without a bounds check: the caller must know that at +
// 4 bytes exist.
std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
         (std::uint32_t(b[at + 2]) << 8) | std::uint32_t(b[at + 3]);
}

// The general sniffer sees only the first six bytes, so nothing later in the file can make a
// Photoshop signature count as something else.
bool is_photoshop(Bytes b) {
  return b.size() >= 6 && tovira_raw::sniff_file_kind(b.first(6), 6) == tovira_raw::FileKind::Psd;
}

// Picks the kind of an ISO media file from the brands in its leading ftyp box. Needs at least 12
// bytes, which sniff_format has checked. No known brand gives nullopt.
std::optional<ImageKind> brand_scan(Bytes b) {
  const std::uint32_t size = be32(b, 0);
  // The brand list ends at the box size, the end of the data or 4096 bytes, whichever is least. A
  // size field of 11 or less, which includes the special values 0 and 1, leaves only the major
  // brand at offset 8.
  std::size_t d = size > 11 ? std::min<std::size_t>({size, b.size(), 4096}) : 12;
  d &= ~std::size_t(3);
  std::vector<std::string_view> words;
  words.emplace_back(reinterpret_cast<const char*>(b.data() + 8), 4);
  // Starts at 16 because bytes 12 to 15 hold the minor version, not a brand. A box of 32 bytes
  // yields four compatible brands, at 16, 20, 24 and 28.
  for (std::size_t at = 16; at + 4 <= d; at += 4)
    words.emplace_back(reinterpret_cast<const char*>(b.data() + at), 4);
  const auto any = [&](std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
  };
  // The order of the tests matters: AVIF files commonly list mif1 among their compatible brands,
  // so testing the HEIF names first would report them as HEIF.
  if (any("crx ")) return ImageKind::CameraRaw;
  if (any("jxl ")) return ImageKind::JpegXl;
  if (any("avif") || any("avis")) return ImageKind::Avif;
  static constexpr std::string_view kHeif[] = {"heic", "heix", "heim", "heis", "hevc",
                                               "hevx", "hevm", "hevs", "mif1", "msf1"};
  const auto heif = [](std::string_view w) {
    return std::find(std::begin(kHeif), std::end(kHeif), w) != std::end(kHeif);
  };
  if (heif(words[0])) return ImageKind::Heif;
  for (std::size_t i = 1; i < words.size(); ++i)
    if (heif(words[i])) return ImageKind::Heif;
  return std::nullopt;
}

std::unexpected<DecodeError> invalid(std::string m, ImageKind k) {
  return std::unexpected(DecodeError::invalid(std::move(m), k));
}
std::unexpected<DecodeError> too_large(std::uint64_t w, std::uint64_t h, ImageKind k) {
  return std::unexpected(DecodeError::too_large(w, h, k));
}
std::unexpected<DecodeError> unsupported(std::string t, ImageKind k) {
  return std::unexpected(DecodeError::unsupported(std::move(t), k));
}

// Limits for one codec run: at most m pixels, and an allocation of m * factor bytes. saturate_at
// must be the smallest m whose product overflows 64 bits: with factor 8 that is 2^61, as 8 * 2^61
// = 2^64. From there on the allocation limit is the largest value rather than a wrapped, tiny one.
ic::DecodeLimits limits_for(std::uint64_t m, std::uint64_t factor, std::uint64_t saturate_at) {
  const std::uint64_t alloc = m >= saturate_at ? kU64Max : m * factor;
  return {m, alloc, std::numeric_limits<std::uint32_t>::max(),
          std::numeric_limits<std::uint32_t>::max(), true};
}

// A product that overflows counts as over the limit; one exactly equal to the limit is accepted.
bool over(std::uint64_t w, std::uint64_t h, std::uint64_t limit) {
  std::uint64_t n = 0;
  return __builtin_mul_overflow(w, h, &n) || n > limit;
}

// Looks through the warnings of a decode that succeeded. decode_tiff uses the answer to refuse a
// picture whose data ran out instead of passing on a partly filled one.
bool truncated(const ic::CodecImage& img) {
  for (const auto& w : img.warnings)
    if (ic::kind(w) == 4) return true;
  return false;
}

// Maps layout codes to the conversion's colour models: 0 and 1 give 0 (grey), 2 and 3 give 1
// (RGB), 4 and 5 give 2 (CMYK). Higher codes fall back to 1; decode_tiff refuses the Lab layouts
// before it asks.
std::uint8_t model_of(ic::ColorLayout layout) {
  const auto code = static_cast<std::uint8_t>(layout);
  return code < 2 ? 0 : code < 4 ? 1 : code < 6 ? 2 : 1;
}

// Some containers keep the "Exif" marker and its two NULs in front of the TIFF structure. Removing
// them gives the conversion the same form either way; shorter or unprefixed data passes unchanged.
std::optional<std::vector<std::uint8_t>> strip_exif_prefix(std::optional<std::vector<std::uint8_t>> e) {
  if (e && e->size() >= 6 && std::memcmp(e->data(), "Exif\0\0", 6) == 0) e->erase(e->begin(), e->begin() + 6);
  return e;
}

// Copies the bytes as they are, with no check that they form valid UTF-8; absent stays distinct
// from empty.
std::optional<std::string> as_text(const std::optional<std::vector<std::uint8_t>>& b) {
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

// Widens an IEEE half to a float by rebuilding its bits. Every half has an exact float equivalent,
// so nothing is rounded.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Shifts the mantissa up until its leading one reaches bit 10 and lowers the exponent to
      // match. For h = 0x0001 ten shifts leave e = 9, so the exponent field is 127 - 15 - 9 = 103,
      // which is 2^-24, the smallest half.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      bits = sign | (std::uint32_t(127 - 15 - e) << 23) | ((mant & 0x3FFu) << 13);
    }
  } else if (exp == 31) {
    // Infinity and NaN: the exponent becomes all ones and the mantissa is kept, so a NaN stays a
    // NaN.
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    // Moves the exponent bias from 15 to 127: 0x3C00 has exponent 15, which becomes 127, so the
    // result is 1.0.
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Finds the colour space a PNG declares outside its ICC profile, taking cICP first, then sRGB,
// then gAMA with cHRM. Matrices are adapted to D50 white. nullopt means that nothing usable was
// declared.
std::optional<ImageColorSpace> png_declared_space(Bytes bytes, const ic::CodecImage& img) {
  using sandrel_color::Mat3;
  if (img.cicp) {
    std::optional<PrimariesKind> prim;
    switch (img.cicp->colour_primaries) {
      case 1: prim = PrimariesKind::Srgb; break;
      case 12: prim = PrimariesKind::DisplayP3; break;
      case 9: prim = PrimariesKind::Rec2020; break;
      default: break;
    }
    std::optional<Transfer> tr;
    switch (img.cicp->transfer_characteristics) {
      case 1: case 6: case 14: case 15: tr = Transfer::rec709(); break;
      case 4: tr = Transfer::gamma(2.2f); break;
      case 8: tr = Transfer::linear(); break;
      case 13: tr = Transfer::srgb(); break;
      default: break;
    }
    // Both codes must be known. With a transfer such as 16 (PQ), which has no case above, the cICP
    // data is set aside whole and the older chunks decide.
    if (prim && tr) {
      ImageColorSpace s = ImageColorSpace::named(*prim, ColorSource::Tags);
      s.transfers = std::array<Transfer, 3>{*tr, *tr, *tr};
      return s;
    }
  }
  const auto chunks = ic::png::read_colour_chunks(bytes);
  if (!chunks) return std::nullopt;
  const sandrel_color::Chromaticity d50{0.3457, 0.3585};
  const Mat3 srgb = Mat3::mul(sandrel_color::bradford(sandrel_color::RgbSpace::SRGB.white, d50),
                              sandrel_color::rgb_to_xyz(sandrel_color::RgbSpace::SRGB));
  // An sRGB chunk settles the matter, so gAMA and cHRM values beside it are ignored.
  if (chunks->srgb) {
    const Transfer t = Transfer::srgb();
    return ImageColorSpace{std::array<Transfer, 3>{t, t, t}, srgb, PrimariesKind::Srgb, ColorSource::Tags};
  }
  if (!chunks->gamma && !chunks->chromaticities) return std::nullopt;
  // gAMA and cHRM may appear alone; the missing half is taken from sRGB.
  Transfer t = Transfer::srgb();
  if (chunks->gamma) {
    const float g = *chunks->gamma;
    // gAMA stores the encoding exponent, while Transfer::gamma gets the decoding one, hence the
    // reciprocal: 0.45455 becomes about 2.2. Values within 0.001 of 1 are treated as linear.
    t = std::fabs(g - 1.0f) < 0.001f ? Transfer::linear() : Transfer::gamma(1.0f / g);
  }
  Mat3 m = srgb;
  PrimariesKind prim = PrimariesKind::Srgb;
  if (chunks->chromaticities) {
    const auto& c = *chunks->chromaticities;
    bool ok = true;
    // The four pairs are white, red, green and blue. y must be clearly above zero because it is a
    // divisor below, and the sum may pass 1 by a hair to allow for rounding. A NaN fails these
    // comparisons too.
    for (int i = 0; i < 4; ++i) {
      const double x = c[2 * i], y = c[2 * i + 1];
      ok = ok && y > 0.0001 && x >= 0.0 && x + y <= 1.000001;
    }
    if (ok) {
      double col[3][3];
      for (int i = 0; i < 3; ++i) {
        const double x = c[2 + 2 * i], y = c[3 + 2 * i];
        // XYZ of the primary scaled to Y = 1.
        col[i][0] = x / y;
        col[i][1] = 1.0;
        col[i][2] = (1.0 - x - y) / y;
      }
      const double det = col[0][0] * (col[1][1] * col[2][2] - col[2][1] * col[1][2]) -
                         col[1][0] * (col[0][1] * col[2][2] - col[2][1] * col[0][2]) +
                         col[2][0] * (col[0][1] * col[1][2] - col[1][1] * col[0][2]);
      // A determinant near zero means that the three primaries lie almost on one line and span no
      // colour space, so the matrix could not be inverted. The sRGB matrix then stays, still
      // paired with the declared gamma.
      if (std::fabs(det) >= 1e-9) {
        const sandrel_color::RgbSpace space{
            "cHRM", {c[2], c[3]}, {c[4], c[5]}, {c[6], c[7]}, {c[0], c[1]}};
        m = Mat3::mul(sandrel_color::bradford(space.white, d50), sandrel_color::rgb_to_xyz(space));
        prim = identify_matrix(m);
      }
    }
  }
  return ImageColorSpace{std::array<Transfer, 3>{t, t, t}, m, prim, ColorSource::Tags};
}

DecodeResult decode_png(Bytes bytes, const DecodeOptions& o) {
  constexpr auto K = ImageKind::Png;
  // Reads the size straight from the header, so that an empty or oversized picture is refused with
  // its real dimensions before the codec runs. Data without this exact start is left for the codec
  // to judge.
  if (bytes.size() >= 24 && starts(bytes, 0, "\x89PNG\r\n\x1a\n") && starts(bytes, 12, "IHDR")) {
    const std::uint32_t w = be32(bytes, 16), h = be32(bytes, 20);
    if (w == 0 || h == 0) return invalid("zero dimension", K);
    if (over(w, h, o.max_pixels)) return too_large(w, h, K);
  }
  auto r = ic::decode_by_format(ic::CodecFormat::Png, bytes, limits_for(o.max_pixels, 8, 1ull << 61));
  if (!r) {
    // The codec's error brings no dimensions here, so 0 × 0 stands for an unknown size.
    if (r.error().kind == ic::ErrorKind::LimitExceeded) return too_large(0, 0, K);
    return invalid(r.error().text(), K);
  }
  ic::CodecImage img = std::move(*r);
  if (img.width == 0 || img.height == 0) return invalid("zero dimension", K);
  if (over(img.width, img.height, o.max_pixels)) return too_large(img.width, img.height, K);
  DecodedSamples s;
  const auto code = static_cast<std::uint8_t>(img.layout);
  s.width = img.width;
  s.height = img.height;
  // In these layout codes the low bit marks alpha, and codes from 2 up are colour: 0 is grey, 1
  // grey with alpha, 2 RGB, 3 RGB with alpha.
  s.has_alpha = (code & 1) != 0;
  s.model = code >= 2 ? 1 : 0;
  if (img.sample_type == ic::SampleType::U16) {
    auto v = img.u16_samples();
    if (!v) return invalid("expected 16-bit samples", K);
    s.samples = std::move(*v);
    s.bits = 16;
  } else if (img.sample_type == ic::SampleType::U8) {
    s.samples = std::move(img.pixels);
    s.bits = 8;
  } else {
    return invalid("expected 8-bit samples", K);
  }
  img.pixels = {};
  DecodeInfo info;
  info.declared_space = png_declared_space(bytes, img);
  info.icc = std::move(img.icc_profile);
  info.exif = strip_exif_prefix(std::move(img.metadata.exif));
  // XMP above 4 MiB (0x400000 bytes) is left out; the picture itself still decodes.
  if (img.metadata.xmp && img.metadata.xmp->size() <= 0x400000) info.xmp = as_text(img.metadata.xmp);
  return convert::to_decoded_image(K, std::move(s), std::move(info), img.width, img.height, o);
}

// Probes the directory before decoding. The probe gives refusals their dimensions or text, and
// later supplies the bit depth and orientation that go with the samples.
DecodeResult decode_tiff(Bytes bytes, const DecodeOptions& o) {
  constexpr auto K = ImageKind::Tiff;
  auto probe = ic::tiff::probe(bytes, o.max_pixels);
  if (!probe) {
    if (auto* t = std::get_if<ic::tiff::ProbeTooLarge>(&probe.error())) return too_large(t->width, t->height, K);
    if (auto* u = std::get_if<ic::tiff::ProbeUnsupported>(&probe.error())) return unsupported(u->text, K);
    return invalid(std::get<ic::tiff::ProbeMessage>(probe.error()).text, K);
  }
  auto r = ic::decode_by_format(ic::CodecFormat::Tiff, bytes, limits_for(o.max_pixels, 32, 1ull << 59));
  if (!r) {
    if (r.error().kind == ic::ErrorKind::Unsupported) return unsupported("unsupported TIFF", K);
    if (r.error().kind == ic::ErrorKind::LimitExceeded) return too_large(probe->width, probe->height, K);
    return invalid(r.error().text(), K);
  }
  ic::CodecImage img = std::move(*r);
  // The codec can report success with part of the image data absent, so this must be tested before
  // the pixels are used.
  if (truncated(img)) return invalid("truncated: image data past the end of the file", K);
  if (img.width == 0 || img.height == 0) return invalid("zero dimension", K);
  if (over(img.width, img.height, o.max_pixels)) return too_large(img.width, img.height, K);
  if (img.layout == ic::ColorLayout::Lab || img.layout == ic::ColorLayout::LabA)
    return unsupported("CIE L*a*b* TIFF", K);
  DecodedSamples s;
  s.width = img.width;
  s.height = img.height;
  s.has_alpha = ic::has_alpha(img.layout);
  s.model = model_of(img.layout);
  // The depth comes from the probed file, not from the sample type, and is capped at 255 so that
  // the narrowing to one byte cannot wrap.
  s.bits = std::uint8_t(std::min<std::uint64_t>(probe->bits_per_sample, 255));
  switch (img.sample_type) {
    case ic::SampleType::U8:
      s.samples = std::move(img.pixels);
      break;
    case ic::SampleType::U16: {
      auto v = img.u16_samples();
      if (!v) return invalid("expected 16-bit samples", K);
      s.samples = std::move(*v);
      break;
    }
    case ic::SampleType::F16: {
      auto v = img.f16_samples();
      if (!v) return invalid("expected 16-bit float samples", K);
      // The samples travel as bytes, 16-bit integers or floats, so half floats are widened one by
      // one.
      std::vector<float> f(v->size());
      for (std::size_t i = 0; i < f.size(); ++i) f[i] = half_to_float((*v)[i]);
      s.samples = std::move(f);
      break;
    }
    case ic::SampleType::F32: {
      auto v = img.f32_samples();
      if (!v) return invalid("expected 32-bit float samples", K);
      s.samples = std::move(*v);
      break;
    }
  }
  img.pixels = {};
  DecodeInfo info;
  info.icc = std::move(img.icc_profile);
  info.xmp = as_text(img.metadata.xmp);
  // Orientation is passed on only when the file states it; otherwise DecodeInfo keeps its own
  // default.
  if (probe->orientation_present) info.orientation = probe->orientation;
  return convert::to_decoded_image(K, std::move(s), std::move(info), img.width, img.height, o);
}

// Has no header check of its own: the pixel limit is enforced inside the codec, then again on the
// size it reports.
DecodeResult decode_webp(Bytes bytes, const DecodeOptions& o) {
  constexpr auto K = ImageKind::WebP;
  auto r = ic::decode_by_format(ic::CodecFormat::WebP, bytes, limits_for(o.max_pixels, 8, 1ull << 61));
  if (!r) {
    if (r.error().kind == ic::ErrorKind::LimitExceeded) return too_large(0, 0, K);
    return invalid(r.error().text(), K);
  }
  ic::CodecImage img = std::move(*r);
  if (img.width == 0 || img.height == 0) return invalid("zero dimension", K);
  if (over(img.width, img.height, o.max_pixels)) return too_large(img.width, img.height, K);
  if (img.sample_type != ic::SampleType::U8) return invalid("expected 8-bit WebP samples", K);
  DecodedSamples s;
  const auto code = static_cast<std::uint8_t>(img.layout);
  s.width = img.width;
  s.height = img.height;
  s.has_alpha = (code & 1) != 0;
  s.model = code >= 2 ? 1 : 0;
  s.bits = 8;
  s.samples = std::move(img.pixels);
  DecodeInfo info;
  info.icc = std::move(img.icc_profile);
  info.exif = strip_exif_prefix(std::move(img.metadata.exif));
  info.xmp = as_text(img.metadata.xmp);
  if (info.xmp) {
    while (!info.xmp->empty() && info.xmp->back() == '\0') info.xmp->pop_back();
  }
  return convert::to_decoded_image(K, std::move(s), std::move(info), img.width, img.height, o);
}

// Decodes the first frame only. A scan of the block structure comes first, so that sizes are
// checked before a canvas is allocated.
DecodeResult decode_gif(Bytes bytes, const DecodeOptions& o) {
  constexpr auto K = ImageKind::Gif;
  const auto scan = tovira_gif::frame_offsets(bytes, 1);
  if (!scan) return invalid("invalid GIF header", K);
  const std::uint32_t cw = scan->screen_width, ch = scan->screen_height;
  if (cw == 0 || ch == 0) return invalid("zero dimension", K);
  if (over(cw, ch, o.max_pixels)) return too_large(cw, ch, K);
  if (scan->frames.empty()) return invalid("no readable first frame", K);
  const tovira_gif::FrameEntry& first = scan->frames[0];
  if (first.width == 0 || first.height == 0) return invalid("zero dimension", K);
  // The frame carries its own size, separate from the canvas, so passing the canvas check says
  // nothing about it.
  if (over(first.width, first.height, o.max_pixels)) return too_large(first.width, first.height, K);
  if (auto ok = check_plausible_size(K, bytes, cw, ch); !ok) return std::unexpected(ok.error());
  // Four bytes per RGBA pixel. From 2^62 pixels up the product would overflow, so the limit
  // saturates.
  const std::uint64_t byte_limit = o.max_pixels >= (1ull << 62) ? kU64Max : o.max_pixels * 4;
  tovira_gif::Limits limits;
  limits.decode_allocation = byte_limit;
  limits.frame_limit = 1;  // one picture never decodes a whole animation
  limits.retained_bytes = byte_limit;
  limits.canvas_bytes = byte_limit;
  limits.merge_identical = false;
  auto frames = tovira_gif::read_gif_frames(bytes, limits);
  if (!frames) {
    if (frames.error().kind == tovira_gif::ErrorKind::Limit)
      return invalid(fmt::format("GIF exceeds a limit: {}", frames.error().message), K);
    return invalid(fmt::format("GIF: {}", frames.error().message), K);
  }
  if (frames->frames.empty() || frames->frames[0].pixels.empty()) return invalid("no decoded frame", K);
  DecodedSamples s;
  // The samples cover the whole canvas, not just the frame's rectangle, and are RGBA: model 1 with
  // alpha.
  s.width = frames->canvas_width;
  s.height = frames->canvas_height;
  s.has_alpha = true;
  s.model = 1;
  s.bits = 8;
  s.samples = std::move(frames->frames[0].pixels);
  DecodeInfo info;
  // The result of this call is carried as the ICC profile.
  info.icc = tovira_gif::read_first_frame(bytes);
  return convert::to_decoded_image(K, std::move(s), std::move(info), frames->canvas_width,
                                   frames->canvas_height, o);
}

// The little-endian counterpart of be32, with the same duty on the caller to check the length.
std::uint32_t le32(Bytes b, std::size_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) |
         (std::uint32_t(b[at + 2]) << 16) | (std::uint32_t(b[at + 3]) << 24);
}

DecodeResult decode_bmp(Bytes bytes, const DecodeOptions& o) {
  constexpr auto K = ImageKind::Bmp;
  if (bytes.size() < 18 || !starts(bytes, 0, "BM")) return invalid("invalid BMP header", K);
  std::uint32_t w = 0, h = 0;
  // The size field of the info header selects the layout. The 12-byte form has unsigned 16-bit
  // width and height at 18 and 20; the others have signed 32-bit values at 18 and 22, hence the
  // two minimum lengths, 22 and 26.
  if (le32(bytes, 14) == 12) {
    if (bytes.size() < 22) return invalid("invalid BMP header", K);
    w = std::uint32_t(bytes[18] | (bytes[19] << 8));
    h = std::uint32_t(bytes[20] | (bytes[21] << 8));
  } else {
    if (bytes.size() < 26) return invalid("invalid BMP header", K);
    const std::int32_t sw = std::int32_t(le32(bytes, 18)), sh = std::int32_t(le32(bytes, 22));
    if (sw < 0) return invalid("invalid BMP header", K);
    w = std::uint32_t(sw);
    // A negative height marks rows stored top to bottom, so only its magnitude counts: -480 gives
    // 480. Negating as unsigned keeps the lowest value, -2^31, well defined; it becomes 2^31.
    h = sh < 0 ? std::uint32_t(0) - std::uint32_t(sh) : std::uint32_t(sh);
  }
  if (w == 0 || h == 0) return invalid("zero dimension", K);
  if (over(w, h, o.max_pixels)) return too_large(w, h, K);
  if (auto ok = check_plausible_size(K, bytes, w, h); !ok) return std::unexpected(ok.error());
  // Run before the decode so that a limit error can report real dimensions.
  const auto probe = ic::probe_info(bytes);
  if (!probe) return invalid(probe.error().text(), K);
  auto r = ic::decode_by_format(ic::CodecFormat::Bmp, bytes, limits_for(o.max_pixels, 4, 1ull << 62));
  if (!r) {
    if (r.error().kind == ic::ErrorKind::LimitExceeded) return too_large(probe->width, probe->height, K);
    return invalid(r.error().text(), K);
  }
  ic::CodecImage img = std::move(*r);
  if (img.sample_type != ic::SampleType::U8) return invalid("expected 8-bit BMP samples", K);
  DecodedSamples s;
  const auto code = static_cast<std::uint8_t>(img.layout);
  s.width = img.width;
  s.height = img.height;
  s.has_alpha = (code & 1) != 0;
  s.model = code >= 2 ? 1 : 0;
  s.bits = 8;
  s.samples = std::move(img.pixels);
  DecodeInfo info;
  info.icc = std::move(img.icc_profile);
  return convert::to_decoded_image(K, std::move(s), std::move(info), img.width, img.height, o);
}

// The last gate for a decoded result: nonzero size and at least three values per pixel. Dividing
// the count by 3 avoids overflow in n * 3; a 10 × 10 picture with 299 values gives 99 < 100 and is
// refused. Errors pass through untouched.
DecodeResult final_check(DecodeResult r, ImageKind k) {
  if (!r) return r;
  std::uint64_t n = 0;
  if (r->width == 0 || r->height == 0 || __builtin_mul_overflow(r->width, r->height, &n) ||
      r->pixels.size() / 3 < n)
    return invalid("image has no pixels", k);
  return r;
}

}  // namespace

// Order decides here. Signatures of particular raw formats come before the TIFF and general tests,
// since several begin with the same "II" or "MM" byte-order mark.
std::optional<ImageKind> sniff_format(Bytes b) {
  if (b.size() < 4) return std::nullopt;
  if (is_photoshop(b)) return ImageKind::Psd;
  if (starts(b, 0, "FUJIFILMCCD-RAW")) return ImageKind::CameraRaw;
  if (starts(b, 0, std::string_view("\x00MRM", 4)) || starts(b, 0, "FOVb")) return ImageKind::CameraRaw;
  if (b.size() >= 14 && starts(b, 0, "II") && starts(b, 6, "HEAPCCDR")) return ImageKind::CameraRaw;
  // Data can begin as a JPEG and still have "ftyp" at offset 4, so the JPEG signature is ruled out
  // first. After that the brands alone decide: an unknown one ends the search.
  if (b.size() >= 12 && starts(b, 4, "ftyp")) {
    const auto f = ic::sniff_image_format(b);
    if (f == ic::CodecFormat::Jpeg || f == ic::CodecFormat::JpegLs) return ImageKind::Jpeg;
    return brand_scan(b);
  }
  // These raws are built like TIFF but carry other bytes where TIFF has its number 42, so the
  // plain TIFF tests below would miss them.
  if (starts(b, 0, "IIRO") || starts(b, 0, "IIRS") || starts(b, 0, "MMOR") ||
      starts(b, 0, std::string_view("IIU\0", 4)))
    return ImageKind::CameraRawTiff;
  if (starts(b, 0, "II\x2a") && b[3] == 0) {
    // A raw file may also have an ordinary TIFF header, so the contents decide between the two
    // kinds.
    return ic::tiff::looks_like_raw(b, true) ? ImageKind::CameraRawTiff : ImageKind::Tiff;
  }
  if (starts(b, 0, std::string_view("MM\x00\x2a", 4)))
    return ic::tiff::looks_like_raw(b, true) ? ImageKind::CameraRawTiff : ImageKind::Tiff;
  // The only way to get Bmp: the switch below has no case for it, so a BMP recognised by the
  // general sniffer alone comes out as unknown.
  if (ic::format::is_bmp_header(b)) return ImageKind::Bmp;
  const auto f = ic::sniff_image_format(b);
  if (!f) return std::nullopt;
  switch (*f) {
    case ic::CodecFormat::Png: return ImageKind::Png;
    case ic::CodecFormat::Jpeg:
    case ic::CodecFormat::JpegLs: return ImageKind::Jpeg;
    case ic::CodecFormat::Tiff: return ImageKind::Tiff;
    case ic::CodecFormat::WebP: return ImageKind::WebP;
    case ic::CodecFormat::Gif: return ImageKind::Gif;
    case ic::CodecFormat::Jxl: return ImageKind::JpegXl;
    default: return std::nullopt;
  }
}

// Estimates how many pixels the stored data can fill. Kinds other than GIF are treated as BMP.
// decode_gif and decode_bmp call it before decoding, so a tiny file cannot demand a huge canvas.
std::expected<void, DecodeError> check_plausible_size(ImageKind kind, Bytes bytes, std::uint32_t w,
                                                      std::uint32_t h) {
  std::uint64_t covered = 0;
  if (kind == ImageKind::Gif) {
    const auto scan = tovira_gif::frame_offsets(bytes, 1);
    if (!scan || scan->frames.empty()) return invalid("no readable first frame", kind);
    const auto n = tovira_gif::first_frame_data_len(bytes);
    if (!n) return invalid("no readable first frame", kind);
    const std::uint64_t fw = scan->frames[0].width, fh = scan->frames[0].height;
    std::uint64_t holds = 0;
    // Allows at most 2731 pixels per byte of frame data: 100 bytes can hold 273,100. If that
    // product overflows, the bound lies beyond any frame size and the test is skipped.
    if (!__builtin_mul_overflow(std::uint64_t{2731}, *n, &holds) && fw * fh > holds)
      return invalid(fmt::format("a {} × {} frame is far larger than its {} bytes of pixel data can hold",
                                 fw, fh, *n),
                     kind);
    // An unknown coverage counts as 0, so such a GIF passes only if its canvas is small enough for
    // the test below.
    covered = tovira_gif::first_frame_info(bytes).value_or(0);
  } else if (const auto extent = ic::bmp::pixel_data_extent(bytes, w, h); extent.run_length) {
    covered = extent.rle.pixels;
  } else {
    if (extent.stored.available < extent.stored.needed)
      return invalid(fmt::format("a {} × {} canvas is larger than its {} bytes of pixel data can hold ({} needed)",
                                 w, h, extent.stored.available, extent.stored.needed),
                     kind);
    // Uncompressed rows that are all present fill the canvas, so the blank-canvas test below
    // cannot refuse them.
    covered = std::uint64_t(w) * h;
  }
  const std::uint64_t n = std::uint64_t(w) * h;
  // Small canvases may be mostly blank: 2000 × 2000 is exactly 4,000,000 and passes whatever its
  // coverage, while 2001 × 2000 must be covered in full.
  if (n > 4000000 && covered < n)
    return invalid(fmt::format("a {} × {} canvas is mostly blank (its pixel data covers at most {} pixels), "
                               "and such pictures are limited to {} pixels",
                               w, h, covered, 4000000),
                   kind);
  return {};
}

// Exceptions from a reader pass straight through; the guard is in decode. The 255 given to the
// JPEG reader means no colour hint. Kinds that are recognised but not decodable get an unsupported
// error naming the reason, which is more use to a caller than unknown.
DecodeResult decode_kind(Bytes bytes, ImageKind kind, const DecodeOptions& o) {
  switch (kind) {
    case ImageKind::Jpeg: return final_check(jpeg::decode_with_metadata(bytes, o, 255), kind);
    case ImageKind::Png: return final_check(decode_png(bytes, o), kind);
    case ImageKind::Tiff: return final_check(decode_tiff(bytes, o), kind);
    case ImageKind::Avif: return unsupported("AVIF decoding is not included in this build", kind);
    case ImageKind::Heif:
      return unsupported("HEIC/HEIF support isn't included in this build of Norvel", kind);
    case ImageKind::JpegXl: return unsupported("built without the `jxl` feature", kind);
    case ImageKind::CameraRawTiff:
    case ImageKind::CameraRaw: return unsupported("camera raw: decode with sandrel-raw", kind);
    case ImageKind::WebP: return final_check(decode_webp(bytes, o), kind);
    case ImageKind::Gif: return final_check(decode_gif(bytes, o), kind);
    case ImageKind::Bmp: return final_check(decode_bmp(bytes, o), kind);
    case ImageKind::Psd: return final_check(psd::decode(bytes, o), kind);
  }
  // Reached only if kind holds a value outside the cases above.
  return std::unexpected(DecodeError::unknown());
}

DecodeResult decode(Bytes bytes, const DecodeOptions& options) {
  const auto kind = sniff_format(bytes);
  if (!kind) return std::unexpected(DecodeError::unknown());
  try {
    return decode_kind(bytes, *kind, options);
  } catch (...) {
    // Any exception, running out of memory included, ends as an invalid-image error that still
    // names the sniffed kind.
    return invalid("decoder panicked", *kind);
  }
}

}  // namespace sandrel_codecs
