/*
 * Turns JPEG bytes into pixels by two roads. decode_guarded runs decode_with_metadata, which scans
 * the markers for size and metadata first, then decodes with a row sink: where the colour is
 * curves alone, LinearRows fills the linear float image as rows arrive, and otherwise the
 * decoder's samples go through convert::to_decoded_image. decode_fit instead makes a reduced 8-bit
 * sRGB picture for plain files, averaging in linear light with box_weights and downscale_linear,
 * and returns an empty optional for files it does not handle. Both strip a trailer first and check
 * the header's size before decoding and the real output after.
 */
#include "sandrel/codecs/jpeg.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <xmmintrin.h>

#include "base/memory.h"
#include "base/parallel.h"
#include "sandrel/codecs/lib.h"
#include "sandrel/color/transfer.h"
#include "tovira/image-codecs/codecs/jpeg.h"
#include "tovira/image-codecs/decode.h"
#include "tovira/metadata/jpeg_segments.h"
#include "tovira/metadata/quick.h"

namespace sandrel_codecs::jpeg {
namespace {

// a * b + c, or SIZE_MAX when it overflows: the tables of downscale_linear come from the caller
// and their indices are checked against the buffer without trusting them.
std::size_t mul_add(std::size_t a, std::size_t b, std::size_t c) {
  std::size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r) || __builtin_add_overflow(r, c, &r)) {
    return std::numeric_limits<std::size_t>::max();
  }
  return r;
}

struct Rgb {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
};

}  // namespace

// With c == 3 the samples are copied as they are; any other c spreads the first sample of each
// pixel over R, G and B. Alpha is 255 throughout.
sandrel_raster::Rgba8Image expand_rgba8(std::span<const std::uint8_t> samples, std::size_t c,
                                        std::size_t width, std::size_t height) {
  sandrel_raster::Rgba8Image out{std::vector<std::uint8_t>(4 * width * height), width, height};
  if (width == 0 || height == 0) return out;
  // A buffer shorter than the dimensions promise reads as 0, so missing pixels come out black
  // instead of being read past the end.
  const auto at = [&samples](std::size_t i) -> std::uint8_t {
    return i < samples.size() ? samples[i] : 0;
  };
  // Each row writes only its own slice of the output, so the parallel rows need no lock.
  base::parallel::for_each(height, [&](std::size_t y) {
    std::uint8_t* o = out.data.data() + 4 * y * width;
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t pixel = y * width + x;
      if (c == 3) {
        const std::size_t p = 3 * pixel;
        o[4 * x] = at(p);
        o[4 * x + 1] = at(p + 1);
        o[4 * x + 2] = at(p + 2);
      } else {
        // An overflowing index saturates to SIZE_MAX, which at() finds out of range and turns into
        // 0.
        const std::uint8_t v = at(mul_add(pixel, c, 0));
        o[4 * x] = v;
        o[4 * x + 1] = v;
        o[4 * x + 2] = v;
      }
      o[4 * x + 3] = 255;
    }
  });
  return out;
}

// Makes each output row on its own: every source row named by the vertical entry is reduced across
// into h, then added to acc with its vertical weight. A source row that touches two output rows is
// reduced twice, which is the price of rows that share no state.
sandrel_raster::Rgba8Image downscale_linear(std::span<const std::uint8_t> samples, std::size_t c,
                                            std::size_t src_width,
                                            const sandrel_raster::ResampleWeights& horizontal,
                                            const sandrel_raster::ResampleWeights& vertical,
                                            std::size_t dst_width, std::size_t dst_height) {
  using sandrel_color::transfer::linear_to_srgb8;
  sandrel_raster::Rgba8Image out{std::vector<std::uint8_t>(4 * dst_width * dst_height), dst_width,
                                 dst_height};
  if (dst_width == 0 || dst_height == 0) return out;
  // Samples become linear light before they are weighted and are encoded again only at the end.
  // Equal parts of 0 and 255 give linear 0.5, which encodes to about 188, where averaging the
  // stored bytes would give 128.
  const auto& dec = sandrel_color::transfer::srgb8_decode_table();
  const std::size_t row_bytes = mul_add(src_width, c, 0);
  base::parallel::for_each(dst_height, [&](std::size_t i) {
    std::vector<Rgb> acc(dst_width);
    std::vector<Rgb> h(dst_width);
    // With no vertical entry, or a channel count other than 1 or 3, acc stays zero and the row is
    // opaque black.
    if (i < vertical.size() && (c == 1 || c == 3)) {
      const sandrel_raster::ResampleEntry& ve = vertical[i];
      for (std::size_t k = 0; k < ve.weights.size(); ++k) {
        const std::size_t s = ve.first + k;
        const std::size_t start = mul_add(s, row_bytes, 0);
        // The row size is compared with the buffer before the subtraction, so that cannot wrap; s
        // < ve.first catches a wrapped row index. A skipped row adds nothing and the other weights
        // are not scaled up to make good for it.
        if (s < ve.first || start == std::numeric_limits<std::size_t>::max() ||
            row_bytes > samples.size() || start > samples.size() - row_bytes) {
          continue;
        }
        const std::uint8_t* row = samples.data() + start;
        for (std::size_t j = 0; j < dst_width; ++j) {
          // h is reused for every source row, so it is cleared first; otherwise a skipped column
          // would add the previous row's value again.
          h[j] = Rgb{};
          if (j >= horizontal.size()) continue;
          const sandrel_raster::ResampleEntry& he = horizontal[j];
          const std::size_t count = he.weights.size();
          // Written as a subtraction after the first test, because he.first + count could wrap and
          // pass. Once both tests hold, every p[t] below lies inside the row.
          if (he.first > src_width || count > src_width - he.first) continue;
          const float* w = he.weights.data();
          if (c == 1) {
            const std::uint8_t* p = row + he.first;
            float sum = 0.0f;
            for (std::size_t t = 0; t < count; ++t) sum = sum + w[t] * dec[p[t]];
            h[j] = Rgb{sum, sum, sum};
          } else {
            const std::uint8_t* p = row + 3 * he.first;
            float r = 0.0f, g = 0.0f, b = 0.0f;
            for (std::size_t t = 0; t < count; ++t) {
              r = r + w[t] * dec[p[3 * t]];
              g = g + w[t] * dec[p[3 * t + 1]];
              b = b + w[t] * dec[p[3 * t + 2]];
            }
            h[j] = Rgb{r, g, b};
          }
        }
        const float kw = ve.weights[k];
        for (std::size_t j = 0; j < dst_width; ++j) {
          acc[j].r = acc[j].r + kw * h[j].r;
          acc[j].g = acc[j].g + kw * h[j].g;
          acc[j].b = acc[j].b + kw * h[j].b;
        }
      }
    }
    std::uint8_t* o = out.data.data() + 4 * i * dst_width;
    for (std::size_t j = 0; j < dst_width; ++j) {
      o[4 * j] = linear_to_srgb8(acc[j].r);
      o[4 * j + 1] = linear_to_srgb8(acc[j].g);
      o[4 * j + 2] = linear_to_srgb8(acc[j].b);
      o[4 * j + 3] = 255;
    }
  });
  return out;
}

namespace {

namespace ic = tovira_image_codecs;
constexpr ImageKind kJpeg = ImageKind::Jpeg;

std::unexpected<DecodeError> invalid(std::string m) {
  return std::unexpected(DecodeError::invalid(std::move(m), kJpeg));
}

// A product too big for 64 bits counts as over the limit; a product equal to the limit is allowed.
bool over(std::uint64_t w, std::uint64_t h, std::uint64_t limit) {
  std::uint64_t n = 0;
  return __builtin_mul_overflow(w, h, &n) || n > limit;
}

// The stream to decode: the bytes before a Samsung trailer, or the bytes themselves.
struct Stream {
  std::optional<std::vector<std::uint8_t>> repaired;
  // Points either into repaired or at the caller's buffer, so the caller's bytes must outlive the
  // Stream. Moving a Stream keeps the view good because a moved vector keeps its storage; a copy
  // would still point into the original's vector.
  std::span<const std::uint8_t> bytes;
};

Stream strip_trailer(std::span<const std::uint8_t> bytes) {
  Stream s{ic::read_samsung_trailer(bytes), bytes};
  if (s.repaired) s.bytes = *s.repaired;
  return s;
}

// NaN fails the first test and gives 0, as do negatives. Values from 2^64 up are caught before the
// cast, which is undefined for them. Halves round up: 2.5 gives 3.
std::uint64_t saturating_round(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::round(v));
}

}  // namespace

namespace {

ic::DecodeLimits sample_limits(std::uint64_t max_pixels) {
  // Eight bytes per pixel, enough for four 16-bit channels, saturating instead of wrapping for
  // huge pixel limits.
  const std::uint64_t alloc = max_pixels > std::numeric_limits<std::uint64_t>::max() / 8
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : max_pixels * 8;
  return ic::DecodeLimits{max_pixels, alloc, std::numeric_limits<std::uint32_t>::max(),
                          std::numeric_limits<std::uint32_t>::max(), true};
}

// The reader's failures and the checks every decoded JPEG passes, as decode errors.
std::expected<void, DecodeError> check_decoded(const ic::CodecResult<ic::CodecImage>& r,
                                               std::uint64_t max_pixels) {
  // The failure case comes first because the later checks read through r. With no image to take a
  // size from, the too-large error reports 0 by 0.
  if (!r) {
    if (r.error().kind == ic::ErrorKind::LimitExceeded)
      return std::unexpected(DecodeError::too_large(0, 0, kJpeg));
    return invalid(r.error().text());
  }
  // This warning is raised to an error, so a cut-off picture is refused although the decoder
  // returned pixels for it.
  for (const auto& w : r->warnings)
    if (ic::kind(w) == 4) return invalid("truncated: the image data doesn't end with an end-of-image marker");
  if (r->width == 0 || r->height == 0) return invalid("zero dimension");
  if (over(r->width, r->height, max_pixels))
    return std::unexpected(DecodeError::too_large(r->width, r->height, kJpeg));
  return {};
}

JpegSamples to_samples(ic::CodecImage& img) {
  JpegSamples s;
  s.width = img.width;
  s.height = img.height;
  s.has_alpha = false;
  const auto code = static_cast<std::uint8_t>(img.layout);
  // Layout codes 0 and 1 become model 0 (gray), 4 and 5 become 2 (CMYK), and the rest 1 (RGB).
  // This leans on the numeric order of ic::ColorLayout, so reordering that enum would change the
  // models without a compile error.
  s.model = code < 2 ? 0 : (code == 4 || code == 5) ? 2 : 1;
  return s;
}

// to_samples copies only the size and model; the pixel storage is taken out of the image here,
// which is why the image comes by value.
std::expected<JpegSamples, DecodeError> samples_of(ic::CodecImage img) {
  JpegSamples s = to_samples(img);
  if (img.sample_type == ic::SampleType::U16) {
    auto v = img.u16_samples();
    if (!v) return invalid("expected 8-bit samples");
    s.samples = std::move(*v);
    s.bits = 16;
  } else if (img.sample_type == ic::SampleType::U8) {
    s.samples = std::move(img.pixels);
    s.bits = 8;
  } else {
    return invalid("expected 8-bit samples");
  }
  return s;
}

// Rows from the decoder straight into the linear float image through the curves' 8-bit tables,
// when the colour road is curves alone; otherwise the sink declines.
struct LinearRows {
  // Both are references read in begin(), so the caller must keep info and summary alive and must
  // not move from them until the decode has run.
  const convert::DecodeInfo& info;
  const std::optional<EmbeddedProfile>& summary;
  // Set only when begin() accepts, so the caller can tell from it whether the rows were taken.
  std::optional<ImageColorSpace> space;
  std::vector<float> pixels;
  std::array<std::array<float, 256>, 3> tables{};
  std::size_t width = 0;
  bool gray = false;

  bool begin(std::uint32_t w, std::uint32_t h, ic::ColorLayout layout) {
    gray = layout == ic::ColorLayout::Gray;
    auto plan = convert::curve_plan(info, summary, gray, false);
    if (!plan) return false;
    for (std::size_t ch = 0; ch < 3; ++ch) {
      // Gray rows read only the middle table, so the other two are left at zero.
      if (gray && ch != 1) continue;
      // There are only 256 possible inputs, so the curve is evaluated once for each, at i / 255,
      // and every pixel afterwards is a lookup.
      for (std::size_t i = 0; i < 256; ++i)
        tables[ch][i] = plan->curves[ch].to_linear(float(i) / 255.0f);
    }
    width = w;
    pixels = base::large_vector<float>(std::size_t(w) * h * 3);
    space = std::move(plan->space);
    return true;
  }

  // y alone picks the destination, so rows may come in any order once begin() has accepted. v must
  // hold width samples for gray and 3 * width for colour.
  void row(std::uint32_t y, const std::uint8_t* v) {
    float* o = pixels.data() + std::size_t(y) * width * 3;
    if (gray) {
      const float* t = tables[1].data();
      for (std::size_t x = 0; x < width; ++x) o[3 * x] = o[3 * x + 1] = o[3 * x + 2] = t[v[x]];
    } else {
      const float *r = tables[0].data(), *g = tables[1].data(), *b = tables[2].data();
      const auto pixel = [&](std::size_t x) {
        o[3 * x] = r[v[3 * x]];
        o[3 * x + 1] = g[v[3 * x + 1]];
        o[3 * x + 2] = b[v[3 * x + 2]];
      };
      // Four pixels at a time as three streaming stores: the image is far larger than the
      // caches, and going around them leaves the decoder's own data there.
      std::size_t x = 0;
      // _mm_stream_ps faults on an address that is not 16-byte aligned. A pixel is 12 bytes, so at
      // most three single pixels reach alignment: from an offset of 12 they lead to 8, 4 and 0.
      // Four pixels are 48 bytes, so the main loop stays aligned.
      for (; x < width && (reinterpret_cast<std::uintptr_t>(o + 3 * x) & 15) != 0; ++x) pixel(x);
      for (; x + 4 <= width; x += 4) {
        const std::uint8_t* p = v + 3 * x;
        _mm_stream_ps(o + 3 * x, _mm_setr_ps(r[p[0]], g[p[1]], b[p[2]], r[p[3]]));
        _mm_stream_ps(o + 3 * x + 4, _mm_setr_ps(g[p[4]], b[p[5]], r[p[6]], g[p[7]]));
        _mm_stream_ps(o + 3 * x + 8, _mm_setr_ps(b[p[8]], r[p[9]], g[p[10]], b[p[11]]));
      }
      for (; x < width; ++x) pixel(x);
      // The streaming stores are ordered before whatever hands the image on.
      _mm_sfence();
    }
  }
};

}  // namespace

// Decodes the stream as given: stripping a trailer, reading metadata and applying the orientation
// are left to the caller.
std::expected<JpegSamples, DecodeError> decode_samples(std::span<const std::uint8_t> stream,
                                                       std::uint64_t max_pixels) {
  auto r = ic::decode_by_format(ic::CodecFormat::Jpeg, stream, sample_limits(max_pixels));
  if (auto ok = check_decoded(r, max_pixels); !ok) return std::unexpected(std::move(ok.error()));
  return samples_of(std::move(*r));
}

std::expected<DecodedImage, DecodeError> decode_with_metadata(std::span<const std::uint8_t> bytes,
                                                              const DecodeOptions& options,
                                                              std::uint8_t hint) {
  const Stream stream = strip_trailer(bytes);
  auto scan = tovira_metadata::container::read_jpeg(stream.bytes);
  if (!scan) return invalid("missing SOI");
  if (scan->components == 0) return invalid("no frame header");
  if (scan->width == 0 || scan->height == 0) return invalid("zero dimension");
  // Refuses an oversized picture from its header, before any pixel memory is taken; check_decoded
  // repeats the test on the size actually decoded.
  if (over(scan->width, scan->height, options.max_pixels))
    return std::unexpected(DecodeError::too_large(scan->width, scan->height, kJpeg));
  if (scan->app1_count > 128) return invalid("too many APP1 markers");
  convert::DecodeInfo info;
  // The hint counts only when the file carries neither EXIF nor a profile, whole or broken; 255
  // means no hint. Values 0 to 4 are cast straight to PrimariesKind, so they depend on that enum's
  // order, and values above 4 declare nothing.
  const bool hinted = hint != 255 && !scan->exif && !scan->icc_profile && !scan->icc_broken;
  if (hinted && hint <= 4)
    info.declared_space = ImageColorSpace::named(static_cast<PrimariesKind>(hint), ColorSource::Tags);
  info.icc = std::move(scan->icc_profile);
  info.exif = std::move(scan->exif);
  info.xmp = std::move(scan->xmp);
  info.icc_damaged = hinted ? false : scan->icc_broken;

  std::optional<EmbeddedProfile> summary;
  // Must come before the decode, since begin() consults the summary to decide whether curves are
  // enough.
  if (info.icc) summary = read_embedded_profile(*info.icc);
  LinearRows rows{info, summary, std::nullopt, {}, {}, 0, false};
  const ic::jpeg::RowSink sink{
      [&rows](std::uint32_t w, std::uint32_t h, ic::ColorLayout l) { return rows.begin(w, h, l); },
      [&rows](std::uint32_t y, const std::uint8_t* v) { rows.row(y, v); }};
  const ic::DecodeLimits limits = sample_limits(options.max_pixels);
  auto r = ic::jpeg::decode(stream.bytes, limits, sink);
  if (r) {
    // A failed size check is put back into r as an error, so check_decoded reports it in the same
    // way as the decoder's own failures.
    if (auto ok = limits.check_image_size(r->width, r->height, r->layout, r->sample_type); !ok)
      r = std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_decoded(r, options.max_pixels); !ok)
    return std::unexpected(std::move(ok.error()));
  // Both conditions matter: the sink accepted the rows and the decoder kept no pixels of its own.
  // If the sink declined, the samples are in r and take the general road below.
  if (r->pixels.empty() && rows.space) {
    const convert::ImageShape shape{r->width, r->height, 8, false, rows.gray, false};
    return convert::from_linear(kJpeg, std::move(rows.pixels), std::nullopt, std::move(*rows.space),
                                shape, std::move(info), scan->width, scan->height, options);
  }
  auto samples = samples_of(std::move(*r));
  if (!samples) return std::unexpected(std::move(samples.error()));
  return convert::to_decoded_image(kJpeg, std::move(*samples), std::move(info), scan->width,
                                   scan->height, options);
}

std::expected<DecodedImage, DecodeError> decode_guarded(std::span<const std::uint8_t> bytes,
                                                        const DecodeOptions& options,
                                                        std::uint8_t colour_hint) {
  // Exceptions, a failed allocation among them, end here as a decode error, so callers have only
  // the expected to handle.
  try {
    return decode_with_metadata(bytes, options, colour_hint);
  } catch (...) {
    return invalid("decoder panicked");
  }
}

std::expected<std::optional<FitPicture>, DecodeError> decode_fit(std::span<const std::uint8_t> bytes,
                                                                 std::uint32_t box_w,
                                                                 std::uint32_t box_h) {
  // An empty optional is a success value meaning that this road does not take the picture, which
  // is distinct from a DecodeError for a picture that is broken or too large.
  constexpr std::optional<FitPicture> kDecline;
  if (sniff_format(bytes) != ImageKind::Jpeg) return kDecline;
  const Stream stream = strip_trailer(bytes);
  const auto scan = tovira_metadata::container::read_jpeg(stream.bytes);
  if (!scan) return kDecline;
  // downscale_linear reads samples through the sRGB table, so anything that may need other colour
  // handling is declined: a profile, an Adobe marker, or Adobe RGB noted in the EXIF below. The
  // three markers are the baseline, extended sequential and progressive Huffman frames.
  const bool plain = (scan->components == 1 || scan->components == 3) &&
                     scan->sample_precision == 8 &&
                     (scan->sof_marker == 0xC0 || scan->sof_marker == 0xC1 || scan->sof_marker == 0xC2) &&
                     !scan->icc_profile && !scan->icc_broken && !scan->adobe_seen;
  tovira_metadata::exif::ExifBasics exif;
  if (scan->exif) exif = tovira_metadata::exif::read_ifd0_basic(*scan->exif);
  if (!plain || box_w == 0 || box_h == 0 || exif.adobe_rgb) return kDecline;
  if (scan->width == 0 || scan->height == 0) return invalid("zero dimension");
  if (over(scan->width, scan->height, 1ull << 30))
    return std::unexpected(DecodeError::too_large(scan->width, scan->height, kJpeg));
  if (scan->app1_count > 128) return invalid("too many APP1 markers");
  auto samples = decode_samples(stream.bytes, 1ull << 30);
  if (!samples) return std::unexpected(std::move(samples.error()));
  const auto* bytes8 = std::get_if<std::vector<std::uint8_t>>(&samples->samples);
  // The header looked plain, but the decoder's real output decides: 16-bit or CMYK samples are
  // declined too.
  if (bytes8 == nullptr || samples->model == 2) return kDecline;
  const std::size_t channels = samples->model == 0 ? 1 : 3;
  const std::uint64_t w = samples->width, h = samples->height;
  std::uint64_t n = 0, need = 0;
  // Proves the buffer holds every pixel before scaling, because the scaler would quietly leave
  // short rows black.
  if (w == 0 || h == 0 || __builtin_mul_overflow(w, h, &n) ||
      __builtin_mul_overflow(n, std::uint64_t(channels), &need) || bytes8->size() < need)
    return invalid("short output");
  // The 1.0 stops enlargement. A 4000x3000 picture in a 1000x1000 box gets s = min(0.25, 0.333, 1)
  // = 0.25 and becomes 1000x750.
  const double s = std::min({double(box_w) / double(w), double(box_h) / double(h), 1.0});
  // The lower clamp keeps thin pictures alive: 10000x10 in a 100x100 box has s = 0.01, so the
  // height rounds to 0 and is raised to 1.
  const std::uint64_t tw = std::clamp<std::uint64_t>(saturating_round(double(w) * s), 1, w);
  const std::uint64_t th = std::clamp<std::uint64_t>(saturating_round(double(h) * s), 1, h);
  FitPicture out{downscale_to_rgba8(*bytes8, std::size_t(w), std::size_t(h), channels,
                                    std::size_t(tw), std::size_t(th)),
                 1};
  // The pixels are not turned here; the orientation is only passed on, and the box was measured
  // against the stored width and height. Values outside 1 to 8 leave it at 1.
  if (exif.orientation && *exif.orientation >= 1 && *exif.orientation <= 8)
    out.orientation = *exif.orientation;
  return std::optional<FitPicture>(std::move(out));
}

// Output pixel i covers the source stretch from g to l, and each source pixel weighs by its share
// of that stretch. For src 5 and dst 2 the stretch is 2.5 long: pixel 0 gets 0.4, 0.4, 0.2 from
// source 0 to 2, and pixel 1 gets 0.2, 0.4, 0.4 from source 2 to 4.
sandrel_raster::ResampleWeights box_weights(std::size_t src, std::size_t dst) {
  sandrel_raster::ResampleWeights out(dst);
  if (src == 0 || dst == 0) return out;
  const double s = double(src) / double(dst);
  for (std::size_t i = 0; i < dst; ++i) {
    const double g = s * double(i);
    const double l = std::min(s * double(i + 1), double(src));
    const double fl = std::floor(g);
    const std::size_t f0 = fl <= 0.0 ? 0 : fl >= double(src) ? src : std::size_t(fl);
    // These clamps keep first and end inside the source and leave at least one pixel in the range,
    // even if rounding pushes g or l onto the edge.
    const std::size_t first = std::min(f0, src - 1);
    const double cl = std::ceil(l);
    const std::size_t c0 = cl <= 0.0 ? 0 : cl >= double(src) ? src : std::size_t(cl);
    const std::size_t end = std::min(std::max(c0, first + 1), src);
    // The floor is the smallest normal double, so the division below never has a zero divisor.
    const double span = std::max(l - g, 2.2250738585072014e-308);
    out[i].first = first;
    for (std::size_t k = first; k < end; ++k) {
      const double cover = std::min(l, double(k + 1)) - std::max(g, double(k));
      out[i].weights.push_back(float(std::max(cover, 0.0) / span));
    }
  }
  return out;
}

sandrel_raster::Rgba8Image downscale_to_rgba8(std::span<const std::uint8_t> samples,
                                              std::size_t width, std::size_t height,
                                              std::size_t channels, std::size_t tw,
                                              std::size_t th) {
  // At unchanged size the samples are copied without the trip through linear light. If only one
  // side changes, both passes run, and the unchanged side gets single weights of 1.
  if (tw == width && th == height) return expand_rgba8(samples, channels, width, height);
  return downscale_linear(samples, channels, width, box_weights(width, tw), box_weights(height, th),
                          tw, th);
}

}  // namespace sandrel_codecs::jpeg
