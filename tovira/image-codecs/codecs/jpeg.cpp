/*
 * Decodes JPEG files to interleaved samples with metadata, by one of two decoders. A byte walk
 * first measures the entropy-coded data and a second one collects frame fields and metadata, so
 * limits and truncation are settled before a pixel is decoded. The frame type and precision then
 * choose between decode_own and libjpeg, whose errors leave through longjmp and come back as
 * return values. An exception on the libjpeg path sends the file to decode_own instead. Both paths
 * bring four-component data to the same polarity and finish through fill_metadata. A separate
 * entry point cuts a vendor trailer off a stream without an end marker and closes the stream.
 */
#include "tovira/image-codecs/codecs/jpeg.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <jpeglib.h>

#include "base/memory.h"
#include "base/utf8.h"
#include "tovira/jpeg/jpeg.h"
#include "tovira/metadata/jpeg_segments.h"
#include "tovira/metadata/quick.h"

namespace tovira_image_codecs::jpeg {
namespace {

constexpr CodecFormat kJpeg = CodecFormat::Jpeg;
constexpr std::uint64_t kSat = ~std::uint64_t{0};

// Reads without a bounds check, so the caller must know that at + 1 is inside the span.
std::uint32_t be16(Bytes b, std::size_t at) { return (std::uint32_t(b[at]) << 8) | b[at + 1]; }

bool has_prefix(Bytes b, std::string_view s) {
  return b.size() >= s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
}

// The range C0 to CF also holds three markers that start no frame: C4 (Huffman tables), C8
// (reserved) and CC (arithmetic conditioning).
bool is_sof(std::uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// The lengths are given explicitly because the identifiers contain NUL bytes; a view built from
// the bare literal would end at the first one and match too much.
constexpr std::string_view kExifId{"Exif\0\0", 6};
constexpr std::string_view kIccId{"ICC_PROFILE\0", 12};
constexpr std::string_view kPhotoshopId{"Photoshop 3.0\0", 14};
constexpr std::string_view kXmpId = tovira_metadata::container::XMP_APP1_ID;
constexpr std::string_view kExtendedXmpId = tovira_metadata::container::EXTENDED_XMP_APP1_ID;

// Serves as the acceptance test for every resolution source in scan_markers; an absent, infinite
// or out-of-range pair lets the next source have its turn.
bool usable_resolution(const std::optional<std::pair<float, float>>& r) {
  return r && std::isfinite(r->first) && std::isfinite(r->second) && r->first >= 1 &&
         r->first <= 100000 && r->second >= 1 && r->second <= 100000;
}

// ---- the standard decoder, behind setjmp frames that hold only trivially destructible state

struct ErrorManager {
  // Must stay the first member: jpeg_cb_error casts the library's jpeg_error_mgr pointer back to
  // ErrorManager. The same holds for pub in Progress.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 64];
};

struct Progress {
  jpeg_progress_mgr pub;
  ErrorManager* err;
};

extern "C" void jpeg_cb_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  // libjpeg requires error_exit not to return. The jump lands in the setjmp of whichever lj_
  // function is running, so each of them has to set its own before calling the library.
  std::longjmp(err->jump, 1);
}

extern "C" void jpeg_cb_message(j_common_ptr, int) {
  // Warnings (a missing end marker, corrupt data the decoder stepped over) are not failures;
  // the truncation the caller cares about is found by the own scan measure.
}

// A progressive stream may declare any number of scans, each a full pass over the coefficient
// buffer; past 100 the file is treated as hostile.
extern "C" void jpeg_cb_progress(j_common_ptr cinfo) {
  auto* progress = reinterpret_cast<Progress*>(cinfo->progress);
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  // The scan number counts the scans begun so far, so a file with exactly 100 passes and the 101st
  // stops the decode.
  if (d->input_scan_number > 100) {
    std::snprintf(progress->err->message, sizeof progress->err->message,
                  "progressive JPEG image has more than 100 scans");
    std::longjmp(progress->err->jump, 1);
  }
}

// Lives on the heap and is reached by pointer, so values written after setjmp, such as created,
// are still reliable after a jump; changed non-volatile locals would not be.
struct Decoder {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  Progress progress;
  bool created;
};

// longjmp runs no destructors, so the state that the library calls work on must not need any.
static_assert(std::is_trivially_destructible_v<Decoder>);

bool lj_read_header(Decoder* d, const std::uint8_t* data, std::size_t len) {
  d->cinfo.err = jpeg_std_error(&d->err.pub);
  d->err.pub.error_exit = jpeg_cb_error;
  d->err.pub.emit_message = jpeg_cb_message;
  d->err.message[0] = 0;
  d->progress.pub.progress_monitor = jpeg_cb_progress;
  d->progress.err = &d->err;
  // Set before jpeg_create_decompress because creation itself can fail through error_exit. The
  // error manager has to be in place by then as well.
  if (setjmp(d->err.jump)) return false;
  jpeg_create_decompress(&d->cinfo);
  d->created = true;
  // Assigned after creation, since jpeg_create_decompress clears the struct except for a few
  // fields such as err, and would wipe an earlier pointer.
  d->cinfo.progress = &d->progress.pub;
  // The library reads straight from this memory and makes no copy, so data must outlive the
  // reading of pixels, not just of the header.
  jpeg_mem_src(&d->cinfo, data, static_cast<unsigned long>(len));
  jpeg_read_header(&d->cinfo, TRUE);
  return true;
}

bool lj_read_pixels(Decoder* d, J_COLOR_SPACE out_space, std::uint8_t* out, std::size_t stride,
                    std::uint32_t height) {
  // A new jump target is needed here: the one set in lj_read_header died when that function
  // returned.
  if (setjmp(d->err.jump)) return false;
  d->cinfo.out_color_space = out_space;
  jpeg_start_decompress(&d->cinfo);
  while (d->cinfo.output_scanline < d->cinfo.output_height &&
         d->cinfo.output_scanline < height) {
    JSAMPROW row = out + std::size_t(d->cinfo.output_scanline) * stride;
    jpeg_read_scanlines(&d->cinfo, &row, 1);
  }
  // Abort rather than finish: finishing would read on to the end marker, and would raise an error
  // if rows were left over.
  jpeg_abort_decompress(&d->cinfo);
  return true;
}

// 0 done, 1 the decoder failed, 2 it gives another component count than expected.
int lj_read_rows(Decoder* d, J_COLOR_SPACE out_space, std::uint32_t channels, std::uint32_t width,
                 std::uint32_t height, std::vector<std::uint8_t>& row_buffer,
                 const RowSink& sink) {
  // The row buffer and sink belong to the caller, so a jump back to this frame skips no destructor
  // of theirs.
  if (setjmp(d->err.jump)) return 1;
  d->cinfo.out_color_space = out_space;
  jpeg_start_decompress(&d->cinfo);
  // Checked before the first row is written, because row_buffer holds exactly width * channels
  // bytes.
  if (d->cinfo.output_components != int(channels) || d->cinfo.output_width != width) {
    jpeg_abort_decompress(&d->cinfo);
    return 2;
  }
  while (d->cinfo.output_scanline < d->cinfo.output_height &&
         d->cinfo.output_scanline < height) {
    const std::uint32_t y = d->cinfo.output_scanline;
    JSAMPROW row = row_buffer.data();
    jpeg_read_scanlines(&d->cinfo, &row, 1);
    // The same buffer is reused for the next row, so the sink has to use or copy the samples
    // before it returns.
    sink.row(y, row_buffer.data());
  }
  jpeg_abort_decompress(&d->cinfo);
  return 0;
}

// Runs last on each success path. The truncated flag becomes a warning and not an error, so a
// partly decoded image still reaches the caller.
void fill_metadata(CodecImage& image, const JpegMarkerScan& scan, bool truncated) {
  image.icc_profile = scan.icc_profile;
  image.metadata.exif = scan.exif;
  if (scan.xmp) image.metadata.xmp = std::vector<std::uint8_t>(scan.xmp->begin(), scan.xmp->end());
  image.metadata.photoshop_resources = scan.photoshop;
  image.metadata.resolution = scan.resolution;
  if (truncated) image.warnings.push_back(warning::Truncated{kJpeg});
}

// Returns an empty vector with changed false when nothing matches, which lets the caller keep
// using the original bytes without a copy. Otherwise the result is the file minus the matching
// APP1 segments.
std::vector<std::uint8_t> without_extended_xmp(Bytes b, bool& changed) {
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  const std::size_t n = b.size();
  std::size_t p = 2;
  while (p + 1 < n) {
    if (b[p] != 0xFF) {
      ++p;
      continue;
    }
    const std::uint8_t m = b[p + 1];
    if (m == 0xFF) {
      p += 1;
      continue;
    }
    // These markers stand alone with no length field; reading one would take the following bytes
    // as a size and lose the segment chain.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      p += 2;
      continue;
    }
    // Stops at the first scan or end marker, so entropy-coded bytes are never searched and are
    // copied unchanged.
    if (m == 0xDA || m == 0xD9 || p + 4 > n) break;
    // The length counts its own two bytes but not the marker: a segment at 100 with length 5000
    // ends at 5102.
    const std::size_t end = p + 2 + be16(b, p + 2);
    if (m == 0xE1 && end >= p + 4 + kExtendedXmpId.size() &&
        has_prefix(b.subspan(p + 4, std::min(end, n) - (p + 4)), kExtendedXmpId))
      cuts.emplace_back(p, std::min(end, n));
    p = end;
  }
  changed = !cuts.empty();
  std::vector<std::uint8_t> out;
  if (!changed) return out;
  out.reserve(n);
  std::size_t from = 0;
  // The cuts are in ascending order and do not overlap, since p only moves forward, so one pass
  // can copy the gaps between them.
  for (auto [a, e] : cuts) {
    out.insert(out.end(), b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(a));
    from = e;
  }
  out.insert(out.end(), b.begin() + std::ptrdiff_t(from), b.end());
  return out;
}

// Separates an exception from an ordinary decoder error. decode_jpeg tries decode_own only for the
// first; the second is returned as it is.
struct Fallback {
  bool threw = false;
};

CodecResult<CodecImage> decode_fallback(Bytes file, const DecodeLimits& limits,
                                        const JpegMarkerScan& scan, bool truncated,
                                        std::uint64_t scan_bytes, Fallback& state,
                                        const RowSink* sink) {
  bool changed = false;
  std::vector<std::uint8_t> copy = without_extended_xmp(file, changed);
  // May view the local copy, which is declared before release and therefore outlives the decoder
  // that reads from it.
  const Bytes input = changed ? Bytes(copy) : file;

  // Value-initialised so that created starts false; Release then skips the destroy call if
  // creation itself failed.
  Decoder* d = new Decoder{};
  struct Release {
    Decoder* d;
    ~Release() {
      if (d->created) jpeg_destroy_decompress(&d->cinfo);
      delete d;
    }
  } release{d};

  if (!lj_read_header(d, input.data(), input.size()))
    return fail(CodecError::malformed(kJpeg, d->err.message));
  const std::uint32_t width = d->cinfo.image_width, height = d->cinfo.image_height;
  if (width == 0 || height == 0) return fail(CodecError::malformed(kJpeg, "no dimensions"));

  ColorLayout layout = ColorLayout::Rgb;
  J_COLOR_SPACE out_space = JCS_RGB;
  const J_COLOR_SPACE in_space = d->cinfo.jpeg_color_space;
  if (in_space == JCS_GRAYSCALE) {
    layout = ColorLayout::Gray;
    out_space = JCS_GRAYSCALE;
  } else if (in_space == JCS_YCCK) {
    layout = ColorLayout::Cmyk;
    // YCCK is requested unconverted; the loop after decoding does the colour conversion and the
    // inversion of K together.
    out_space = JCS_YCCK;
  } else if (in_space == JCS_CMYK) {
    layout = ColorLayout::Cmyk;
    out_space = JCS_CMYK;
  }
  if (auto ok = limits.check_image_size(width, height, layout, SampleType::U8); !ok)
    return fail(std::move(ok.error()));
  // Computed in 32 bits on purpose: the guard must refuse the same files everywhere.
  const std::uint32_t guard = std::uint32_t(width * height) / 2048;
  // Asks for at least one scan byte per 2048 pixels before anything is allocated: a 4000 by 3000
  // frame needs 5859 bytes.
  if (scan_bytes < guard)
    return fail(CodecError::malformed(
        kJpeg, fmt::format("{} is too short for the frame it declares",
                           truncated ? "the truncated scan" : "the scan data")));

  const std::uint32_t ch = channels(layout);
  const std::size_t stride = std::size_t(width) * ch;
  // Four-component images are kept away from the sink because they may need a pass over the
  // finished pixels. If begin returns false, the decode goes on into a full buffer.
  if (sink && (layout == ColorLayout::Gray || layout == ColorLayout::Rgb) &&
      sink->begin(width, height, layout)) {
    std::vector<std::uint8_t> row(stride);
    int status = 0;
    try {
      status = lj_read_rows(d, out_space, ch, width, height, row, *sink);
    } catch (...) {
      state.threw = true;
      return fail(CodecError::malformed(kJpeg, "decoder fault"));
    }
    if (status == 1) return fail(CodecError::malformed(kJpeg, d->err.message));
    if (status == 2) return fail(CodecError::malformed(kJpeg, "short pixel buffer"));
    // Carries dimensions and metadata but no pixels, as the rows have already gone to the sink.
    CodecImage image;
    image.width = width;
    image.height = height;
    image.layout = layout;
    image.sample_type = SampleType::U8;
    fill_metadata(image, scan, truncated);
    return image;
  }
  std::vector<std::uint8_t> pixels;
  try {
    pixels = base::large_vector<std::uint8_t>(stride * height);
  } catch (const std::bad_alloc&) {
    return fail(CodecError::limit(
        fmt::format("cannot allocate {} bytes for the image", stride * height)));
  }
  try {
    if (!lj_read_pixels(d, out_space, pixels.data(), stride, height))
      return fail(CodecError::malformed(kJpeg, d->err.message));
  } catch (...) {
    state.threw = true;
    return fail(CodecError::malformed(kJpeg, "decoder fault"));
  }
  if (d->cinfo.output_components != int(ch) ||
      pixels.size() < std::size_t(width) * height * ch)
    return fail(CodecError::malformed(kJpeg, "short pixel buffer"));

  // Yields the inverse of the stored CMYK, matching the branch below: the plain RGB sums are 255
  // minus C, M and Y, and K is inverted explicitly. For Y 100, Cb 128, Cr 178, K 55 the result is
  // 170, 64, 100, 200.
  if (in_space == JCS_YCCK) {
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
      const float y = pixels[i], cb = pixels[i + 1], cr = pixels[i + 2];
      auto put = [](float v) {
        const float r = std::round(v);
        // The sums can leave the byte range, for instance 350.9 for Y 250 and Cr 200, and
        // converting such a float to uint8_t is undefined without the clamp.
        return std::uint8_t(std::clamp(r, 0.0f, 255.0f));
      };
      pixels[i] = put(y + 1.402f * (cr - 128.0f));
      pixels[i + 1] = put(y - 0.344136f * (cb - 128.0f) - 0.714136f * (cr - 128.0f));
      pixels[i + 2] = put(y + 1.772f * (cb - 128.0f));
      pixels[i + 3] = std::uint8_t(255 - pixels[i + 3]);
    }
  } else if (in_space == JCS_CMYK && scan.adobe && !pixels.empty()) {
    for (std::uint8_t& v : pixels) v = std::uint8_t(255 - v);
  }
  auto image = CodecImage::create(width, height, layout, SampleType::U8, std::move(pixels));
  if (!image) return image;
  fill_metadata(*image, scan, truncated);
  return image;
}

}  // namespace

// Adds up the entropy-coded bytes of the scans, counting stuffed bytes and restart markers, and
// reports whether an end marker was reached. Complete says nothing about the amount: a file with
// an end marker and no scan gives Complete with 0 bytes. Strict mode steps over FF 00 between
// segments and stops at a segment length below 2.
ScanMeasure measure_scan_data(Bytes b, bool strict) {
  const std::size_t n = b.size();
  std::uint64_t total = 0;
  bool seen = false;
  std::size_t p = 2;
  while (p < n) {
    while (p < n && b[p] != 0xFF) ++p;
    if (p + 1 >= n) break;
    const std::uint8_t m = b[p + 1];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      p += 2;
      continue;
    }
    if (m == 0xFF) {
      p += 1;
      continue;
    }
    if (m == 0xD9) return {ScanStatus::Complete, total};
    if (m == 0x00 && strict) {
      p += 2;
      continue;
    }
    if (p + 4 > n) break;
    const std::size_t len = be16(b, p + 2);
    if (strict && len < 2) break;
    const std::size_t end = p + 2 + len;
    if (m != 0xDA) {
      p = end;
      continue;
    }
    // With no byte left after the scan header the status is still NoEndMarker, so an empty scan
    // has to be caught by the byte count.
    if (end >= n) {
      // The data ends inside (or right at the start of) the scan.
      total += end < n ? n - end : 0;
      return {ScanStatus::NoEndMarker, total};
    }
    std::size_t q = end;
    for (;;) {
      if (q >= n) {
        total += n - end;
        return {ScanStatus::NoEndMarker, total};
      }
      if (b[q] != 0xFF) {
        ++q;
        continue;
      }
      // A lone FF as the last byte cannot be classified and is counted as scan data.
      if (q + 1 >= n) {
        total += n - end;
        return {ScanStatus::NoEndMarker, total};
      }
      const std::uint8_t next = b[q + 1];
      // A stuffed zero or a restart marker belongs to the scan; any other marker except a fill
      // byte ends it.
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        q += 2;
      } else if (next == 0xFF) {
        // A fill byte: only one byte is skipped, because the second FF may itself begin the
        // marker.
        q += 1;
      } else {
        break;
      }
    }
    total += q - end;
    if (q > end) seen = true;
    // Leaves p on the marker that ended the scan, so the outer loop handles it. This is how the
    // tables and further scans of a progressive file are reached.
    p = q;
  }
  return {seen ? ScanStatus::NoEndMarker : ScanStatus::NoScanData, total};
}

// Gives the marker and sample precision of the first frame header. It is stricter than the other
// walks: a missing start marker, a stray byte between segments or a scan before the frame gives
// nullopt, and decode_jpeg then uses libjpeg.
std::optional<FrameKind> frame_kind(Bytes b) {
  const std::size_t n = b.size();
  if (n < 3 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t p = 2;
  while (p < n) {
    if (b[p] != 0xFF || p + 1 >= n) return std::nullopt;
    const std::uint8_t m = b[p + 1];
    if (m == 0x01) {
      p += 2;
    } else if (m == 0xFF) {
      p += 1;
    } else if (m == 0xD9 || m == 0xDA) {
      return std::nullopt;
    } else if (m >= 0xD0 && m <= 0xD8) {
      p += 2;
    } else {
      if (p + 4 > n) return std::nullopt;
      const std::size_t len = be16(b, p + 2);
      if (is_sof(m)) {
        // The precision follows the two length bytes at p + 4, so three bytes must remain from p +
        // 2.
        if (n - (p + 2) < 3) return std::nullopt;
        return FrameKind{m, b[p + 4]};
      }
      p += 2 + len;
    }
  }
  return std::nullopt;
}

// Collects header data up to the first scan. The first usable JFIF density, Exif block, XMP packet
// and frame win, while ICC and kPhotoshopId segments are gathered and joined. A malformed segment
// ends the walk but keeps what was found before it.
JpegMarkerScan scan_markers(Bytes b) {
  JpegMarkerScan scan;
  const std::size_t n = b.size();
  struct Chunk {
    std::uint8_t seq, count;
    Bytes data;
  };
  std::vector<Chunk> chunks;
  std::optional<std::pair<float, float>> jfif;
  Bytes sof;
  std::uint8_t sof_marker = 0;
  std::vector<std::uint8_t> photoshop;
  bool photoshop_seen = false;
  std::size_t p = 2;
  // Testing n first keeps n - 4 from wrapping around on a very short input.
  while (n >= 4 && p <= n - 4) {
    if (b[p] != 0xFF) break;
    const std::uint8_t m = b[p + 1];
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      p += 2;
      continue;
    }
    if (m == 0xFF) {
      p += 1;
      continue;
    }
    if (m == 0xD9) break;
    const std::size_t len = be16(b, p + 2);
    if (m == 0xDA) {
      if (len >= 3 && p + 4 < n) scan.scan_components = b[p + 4];
      break;
    }
    if (len < 2 || p + 2 + len > n) break;
    const Bytes payload = b.subspan(p + 4, len - 2);
    if (m == 0xE0) {
      if (!jfif && payload.size() >= 12 && has_prefix(payload, std::string_view("JFIF\0", 5))) {
        const std::uint8_t units = payload[7];
        const std::uint32_t x = be16(payload, 8), y = be16(payload, 10);
        // Units 1 and 2 are dots per inch and per centimetre; 0 gives only an aspect ratio and is
        // ignored. A density of 118 per centimetre becomes 299.72 per inch.
        if (x != 0 && y != 0 && (units == 1 || units == 2)) {
          const float f = units == 2 ? 2.54f : 1.0f;
          jfif = std::pair{float(x) * f, float(y) * f};
        }
      }
    } else if (m == 0xE1) {
      if (!scan.exif && payload.size() >= 6 && has_prefix(payload, kExifId)) {
        scan.exif.emplace(payload.begin() + 6, payload.end());
      } else if (!scan.xmp && payload.size() >= kXmpId.size() && has_prefix(payload, kXmpId)) {
        std::string text(reinterpret_cast<const char*>(payload.data()) + kXmpId.size(),
                         payload.size() - kXmpId.size());
        // A packet that is not valid UTF-8 leaves scan.xmp empty, so a later valid one can still
        // be taken.
        if (base::utf8::valid(text)) {
          while (!text.empty() && text.back() == '\0') text.pop_back();
          scan.xmp = std::move(text);
        }
      }
    } else if (m == 0xE2) {
      if (payload.size() >= 14 && has_prefix(payload, kIccId))
        chunks.push_back({payload[12], payload[13], payload.subspan(14)});
    } else if (m == 0xED) {
      if (payload.size() >= 14 && has_prefix(payload, kPhotoshopId) &&
          photoshop.size() < 16777216) {
        photoshop.insert(photoshop.end(), payload.begin() + 14, payload.end());
        photoshop_seen = true;
      }
    } else if (m == 0xEE) {
      if (payload.size() >= 5 && has_prefix(payload, "Adobe")) {
        scan.adobe = true;
        // The transform byte sits at offset 11; a shorter segment still sets adobe but leaves the
        // transform marked as absent.
        if (payload.size() >= 12) {
          scan.adobe_transform_present = true;
          scan.adobe_transform = payload[11];
        }
      }
    } else if (is_sof(m) && !scan.frame_found && payload.size() >= 6) {
      scan.frame_found = true;
      scan.precision = payload[0];
      scan.height = be16(payload, 1);
      scan.width = be16(payload, 3);
      scan.components = payload[5];
      sof = payload;
      sof_marker = m;
    }
    p += 2 + len;
  }

  if (photoshop_seen && !photoshop.empty()) scan.photoshop = std::move(photoshop);

  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const Chunk& a, const Chunk& c) { return a.seq < c.seq; });
  // A single chunk is accepted whatever its numbering says. Several must agree on the count and
  // run from 1 without gap or duplicate: with count 3, the sequence 1, 2, 2 fails at the third
  // chunk and no profile is set.
  bool join = chunks.size() == 1;
  if (!join && !chunks.empty() && chunks.size() == chunks[0].count) {
    join = true;
    for (std::size_t i = 0; i < chunks.size(); ++i)
      if (chunks[i].count != chunks[0].count || chunks[i].seq != i + 1) join = false;
  }
  if (join) {
    std::vector<std::uint8_t> icc;
    for (const Chunk& c : chunks) icc.insert(icc.end(), c.data.begin(), c.data.end());
    scan.icc_profile = std::move(icc);
  }

  // Estimates the memory for holding all coefficients, which progressive files need, and also
  // sequential ones whose first scan covers fewer components than the frame.
  if (scan.frame_found && scan.precision == 8 &&
      (sof_marker == 0xC2 ||
       ((sof_marker == 0xC0 || sof_marker == 0xC1) && scan.scan_components < scan.components))) {
    // Starting at 1 keeps the divisions below from dividing by zero when the file gives sampling
    // factors of 0.
    std::uint32_t hmax = 1, vmax = 1;
    // The declared component count is capped by the three-byte entries actually present in the
    // frame header.
    const std::size_t comps = std::min<std::size_t>(scan.components, (sof.size() - 6) / 3);
    for (std::size_t i = 0; i < comps; ++i) {
      hmax = std::max<std::uint32_t>(hmax, sof[6 + 3 * i + 1] >> 4);
      vmax = std::max<std::uint32_t>(vmax, sof[6 + 3 * i + 1] & 15);
    }
    const std::uint64_t across = (scan.width + 8 * hmax - 1) / (8 * hmax);
    const std::uint64_t down = (scan.height + 8 * vmax - 1) / (8 * vmax);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < comps; ++i) {
      const std::uint64_t hv = std::uint64_t(sof[6 + 3 * i + 1] >> 4) * (sof[6 + 3 * i + 1] & 15);
      // 128 is 64 coefficients of two bytes. At 1920 by 1080 with factors 2x2, 1x1 and 1x1 there
      // are 120 by 68 units of 6 blocks, giving 6266880 bytes.
      total += hv * across * down * 128;
    }
    scan.coefficient_bytes = total;
  }

  std::optional<std::pair<float, float>> r;
  // Sources are tried in falling priority: photoshop resources, XMP, Exif, then JFIF. An unusable
  // value counts as missing, and resolution stays unset if none passes.
  if (scan.photoshop) r = tovira_metadata::psir::resolution_info(*scan.photoshop);
  if (!usable_resolution(r) && scan.xmp) r = tovira_metadata::xmp::resolution(*scan.xmp);
  if (!usable_resolution(r) && scan.exif) r = tovira_metadata::exif::resolution(*scan.exif);
  if (!usable_resolution(r)) r = jfif;
  if (usable_resolution(r)) scan.resolution = r;
  return scan;
}

// Decodes with tovira_jpeg and maps its errors to CodecError. An empty scan is refused first, and
// the one-byte-per-2048-pixels rule applies here to truncated files only.
CodecResult<CodecImage> decode_own(Bytes bytes, std::uint64_t max_pixels, std::uint64_t max_alloc,
                                   const JpegMarkerScan& scan, bool truncated,
                                   std::uint64_t scan_bytes) {
  if (scan_bytes == 0) return fail(CodecError::malformed(kJpeg, "the file has no scan data"));
  if (truncated && scan.frame_found &&
      scan_bytes < (std::uint64_t(scan.width) * scan.height) / 2048)
    return fail(CodecError::malformed(
        kJpeg, "the truncated scan is too short for the frame it declares"));
  auto decoded = tovira_jpeg::decode_jpeg_stream(bytes, max_pixels, max_alloc,
                                                 scan.adobe_transform_present,
                                                 scan.adobe_transform);
  if (!decoded) {
    tovira_jpeg::Error& e = decoded.error();
    switch (e.kind) {
      case tovira_jpeg::Error::Unsupported:
        return fail(CodecError::unsupported(kJpeg, std::move(e.message)));
      case tovira_jpeg::Error::Limits:
        return fail(CodecError::limit(std::move(e.message)));
      default:
        return fail(CodecError::malformed(kJpeg, std::move(e.message)));
    }
  }
  ColorLayout layout;
  switch (decoded->components) {
    case 1:
      layout = ColorLayout::Gray;
      break;
    case 3:
      layout = ColorLayout::Rgb;
      break;
    case 4:
      layout = ColorLayout::Cmyk;
      break;
    default:
      return fail(CodecError::malformed(kJpeg, fmt::format("{} components", decoded->components)));
  }
  // The decoder hands back four-component data inverted with respect to the file; only files
  // with an Adobe marker store inverted CMYK, so the others are turned back to their stored values.
  tovira_jpeg::Samples& samples = decoded->samples;
  const bool reinvert = layout == ColorLayout::Cmyk && !scan.adobe;
  CodecResult<CodecImage> image;
  if (samples.type == tovira_jpeg::Samples::Type::U16) {
    if (reinvert)
      for (std::uint16_t& v : samples.u16) v = std::uint16_t(65535 - v);
    image = CodecImage::from_u16_samples(decoded->width, decoded->height, layout, samples.u16);
  } else {
    if (reinvert)
      for (std::uint8_t& v : samples.u8) v = std::uint8_t(255 - v);
    image = CodecImage::create(decoded->width, decoded->height, layout, SampleType::U8,
                               std::move(samples.u8));
  }
  if (!image) return image;
  // The decoder can also find the data incomplete when the marker walk saw an end marker; either
  // finding gives the warning.
  fill_metadata(*image, scan, truncated || decoded->incomplete);
  return image;
}

namespace {

// Runs the checks in order of cost: scan measure, header walk, limits, then a decoder. A file
// without any scan data fails before its headers are even read.
CodecResult<CodecImage> decode_jpeg(Bytes file, const DecodeLimits& limits, const RowSink* sink) {
  const ScanMeasure measure = measure_scan_data(file, false);
  if (measure.status == ScanStatus::NoScanData)
    return fail(CodecError::malformed(kJpeg, "the file ends before any image data"));
  const bool truncated = measure.status == ScanStatus::NoEndMarker;
  const JpegMarkerScan scan = scan_markers(file);
  if (scan.frame_found) {
    if (auto ok = limits.check_dimensions(scan.width, scan.height); !ok)
      return fail(std::move(ok.error()));
    const std::uint64_t px = std::uint64_t(scan.width) * scan.height;
    const std::uint64_t comps = std::max<std::uint64_t>(scan.components, 1);
    // Saturates instead of wrapping, so an oversized product cannot slip under max_alloc. A
    // component count of 0 is treated as 1.
    const std::uint64_t need = px > kSat / comps ? kSat : px * comps;
    if (need > limits.max_alloc)
      return fail(CodecError::limit(
          fmt::format("{} bytes exceed max_alloc {}", need, limits.max_alloc)));
  }
  const auto kind = frame_kind(file);
  // decode_own takes lossless frames (C3), arithmetic-coded ones (C9 to CB) and C0 to C2 frames
  // whose precision is not 8 bits. Everything else, including a file with no recognised frame,
  // goes to libjpeg.
  const bool own =
      kind && (kind->marker == 0xC3 || (kind->marker >= 0xC9 && kind->marker <= 0xCB) ||
               (kind->marker <= 0xC2 && kind->precision != 8));
  if (own)
    return decode_own(file, limits.max_pixels, limits.max_alloc, scan, truncated,
                      measure.scan_bytes);
  Fallback state;
  auto image = decode_fallback(file, limits, scan, truncated, measure.scan_bytes, state, sink);
  if (state.threw)
    return decode_own(file, limits.max_pixels, limits.max_alloc, scan, truncated,
                      measure.scan_bytes);
  return image;
}

}  // namespace

CodecResult<CodecImage> decode(Bytes file, const DecodeLimits& limits) {
  return decode_jpeg(file, limits, nullptr);
}

// The sink is optional for the decoder: files routed straight to decode_own and four-component
// frames do not use it, and the returned image then holds the pixels itself.
CodecResult<CodecImage> decode(Bytes file, const DecodeLimits& limits, const RowSink& sink) {
  return decode_jpeg(file, limits, &sink);
}

}  // namespace tovira_image_codecs::jpeg

namespace tovira_image_codecs {

// Reads the trailer from the end: the SEFT tag, before it a directory length, and before that the
// SEFH directory with 12 bytes per entry. Returns the JPEG stream ahead of the trailer with an end
// marker added, or nullopt if the trailer is inconsistent or the stream is already complete.
std::optional<std::vector<std::uint8_t>> read_samsung_trailer(Bytes b) {
  const std::size_t n = b.size();
  auto le32 = [&](std::size_t at) {
    return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) |
           (std::uint32_t(b[at + 2]) << 16) | (std::uint32_t(b[at + 3]) << 24);
  };
  if (n < 8 || std::memcmp(b.data() + n - 4, "SEFT", 4) != 0) return std::nullopt;
  const std::size_t length_field = n - 8;
  const std::uint64_t d = le32(length_field);
  if (d < 12 || d > n - 8) return std::nullopt;
  const std::size_t sefh = length_field - std::size_t(d);
  if (sefh + 12 > n || std::memcmp(b.data() + sefh, "SEFH", 4) != 0) return std::nullopt;
  const std::uint32_t count = le32(sefh + 8);
  // Dividing avoids an overflow that multiplying a large count could cause. Two entries need a
  // length of at least 36: 12 for the header and 24 for the entries.
  if (count == 0 || (d - 12) / 12 < count) return std::nullopt;
  std::size_t stream_end = sefh;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t e = sefh + 12 + std::size_t(i) * 12;
    const std::uint32_t type = std::uint32_t(b[e + 2]) | (std::uint32_t(b[e + 3]) << 8);
    const std::uint64_t back = le32(e + 4), len = le32(e + 8);
    // Offsets count backwards from the directory. With the directory at 10000, an offset of 3000
    // and a length of 1000 describe the block from 7000 to 8000. Requiring len to be at least 4
    // and at most back keeps the type read below inside the file.
    if (back > sefh || len < 4) return std::nullopt;
    const std::size_t start = sefh - std::size_t(back);
    if (len > back) return std::nullopt;
    const std::uint32_t stored = std::uint32_t(b[start + 2]) | (std::uint32_t(b[start + 3]) << 8);
    if (stored != type) return std::nullopt;
    // The stream ends where the earliest block starts, as entries may come in any order.
    stream_end = std::min(stream_end, start);
  }
  const Bytes stream = b.first(stream_end);
  if (jpeg::measure_scan_data(stream, true).status == jpeg::ScanStatus::Complete)
    return std::nullopt;
  std::vector<std::uint8_t> copy(stream.begin(), stream.end());
  copy.push_back(0xFF);
  copy.push_back(0xD9);
  const auto meta = tovira_metadata::container::read_jpeg(copy);
  if (!meta || meta->scan_components == 0) return std::nullopt;
  // Measured again because the added marker may not count: a stream cut inside a header segment
  // would take those two bytes as payload.
  if (jpeg::measure_scan_data(copy, true).status != jpeg::ScanStatus::Complete) return std::nullopt;
  return copy;
}

}  // namespace tovira_image_codecs
