#include "engine/jpeg/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include <jpeglib.h>
#include <jerror.h>

#include <fmt/format.h>

#include "base/memory.h"

namespace engine::jpeg {
namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the
// decode frame, which holds only trivially destructible state so that nothing is skipped.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 128];
  bool allow_incomplete;
  bool incomplete;  // an accepted cut or damaged stream: `message` says how
};

struct ProgressMonitor {
  jpeg_progress_mgr pub;
  int max_scans;
};

// The sentence of a fatal error, by the library's message code. Past the memory it may use, the
// decoder asks for a backing store it does not have: the photo is too big for the room, not
// damaged.
const char* error_sentence(int code) {
  switch (code) {
    case JERR_IMAGE_TOO_BIG: return kJpegTooLarge;
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE: return kNoMemoryToDecode;
    default: return kDamagedJpeg;
  }
}

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  char detail[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, detail);
  std::snprintf(err->message, sizeof err->message, "%s: %s", error_sentence(cinfo->err->msg_code),
                detail);
  std::longjmp(err->jump, 1);
}

// libjpeg goes on past a cut or damaged stream, filling what is missing with grey, and only says
// so in a warning. Such a photo must not pass for a good one: unless the caller accepts an
// incomplete picture (a thumbnail may show one), the decode fails there; when it accepts one, the
// picture comes with the same words.
void on_warning(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  const int code = cinfo->err->msg_code;
  if (code != JWRN_JPEG_EOF && code != JWRN_HIT_MARKER) return;
  if (err->allow_incomplete && err->incomplete) return;
  char detail[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, detail);
  std::snprintf(err->message, sizeof err->message, "%s%s", kIncompleteJpeg, detail);
  if (!err->allow_incomplete) std::longjmp(err->jump, 1);
  err->incomplete = true;
}

// Adobe's CMYK files store their samples inverted (0 for full ink), and libjpeg hands them on as
// stored; YCCK comes out of libjpeg the same way. Plain CMYK with 0 for no ink then becomes RGB by
// r = (1 - C)(1 - K), likewise g and b, which is sRGB.
void cmyk_row_to_rgb(const std::uint8_t* cmyk, std::uint8_t* out, std::uint32_t width,
                     bool inverted, bool rgba) {
  const unsigned step = rgba ? 4 : 3;
  for (std::uint32_t x = 0; x < width; ++x, cmyk += 4, out += step) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned v = inverted ? cmyk[c] : 255u - cmyk[c];
      out[c] = static_cast<std::uint8_t>((v * k + 127) / 255);
    }
    if (rgba) out[3] = 255;
  }
}

// A progressive file may hold any number of scans and each one costs a pass over the whole
// coefficient buffer; the decoder gives up past the limit instead of grinding on.
void on_progress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor == 0) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* mon = reinterpret_cast<ProgressMonitor*>(cinfo->progress);
  if (d->input_scan_number > mon->max_scans) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message,
                  "%sProgressive JPEG image has more than %d scans", kIncompleteJpeg, mon->max_scans);
    std::longjmp(err->jump, 1);
  }
}

bool grow(std::vector<std::uint8_t>& out, std::size_t n) noexcept {
  try {
    out.resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Room for the decoded picture, its pages mapped ahead of the rows by the pool (`ahead`, which
// the caller holds outside the frame libjpeg may jump into, so that it always waits for its
// helpers before the room goes). The rows are sized one at a time just before libjpeg writes
// them: each row's zeros are still in the cache when its pixels overwrite them, where zeroing the
// whole picture first sent it through memory twice.
bool reserve_picture(std::vector<std::uint8_t>& out, std::size_t n,
                     std::optional<base::PagesAhead>& ahead) noexcept {
  try {
    out = base::large_reserved<std::vector<std::uint8_t>>(n);
    ahead.emplace(out.data(), n);
    ahead->map_on_pool();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

enum class Outcome { Ok, Failed, TooLarge, NoMemory };

// The one frame that libjpeg may jump back into.
Outcome decode_into(const std::uint8_t* data, std::size_t size, const DecodeOptions* options,
                    std::vector<std::uint8_t>* out, std::optional<base::PagesAhead>* ahead,
                    std::vector<std::uint8_t>* cmyk_row,
                    Header* header, char* message, std::size_t message_size, bool* incomplete) {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  ProgressMonitor progress;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_warning;
  err.message[0] = '\0';
  err.allow_incomplete = options->allow_incomplete;
  err.incomplete = false;
  progress.pub.progress_monitor = on_progress;
  progress.max_scans = static_cast<int>(options->max_scans);
  if (setjmp(err.jump)) {
    std::snprintf(message, message_size, "%s", err.message);
    jpeg_destroy_decompress(&cinfo);
    return Outcome::Failed;
  }
  jpeg_create_decompress(&cinfo);
  if (options->max_memory > 0) cinfo.mem->max_memory_to_use = static_cast<long>(options->max_memory);
  cinfo.progress = &progress.pub;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.image_width > options->max_dimension || cinfo.image_height > options->max_dimension) {
    std::snprintf(message, message_size, "%s: Image dimensions (%ux%u) exceed the %u pixel limit",
                  kJpegTooLarge, cinfo.image_width, cinfo.image_height, options->max_dimension);
    jpeg_destroy_decompress(&cinfo);
    return Outcome::TooLarge;
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const int channels = options->rgba ? 4 : 3;
  cinfo.out_color_space = cmyk ? JCS_CMYK : options->rgba ? JCS_EXT_RGBA : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const std::size_t row = static_cast<std::size_t>(cinfo.output_width) * channels;
  if (!reserve_picture(*out, row * cinfo.output_height, *ahead) ||
      (cmyk && !grow(*cmyk_row, static_cast<std::size_t>(cinfo.output_width) * 4))) {
    jpeg_destroy_decompress(&cinfo);
    return Outcome::NoMemory;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    const std::size_t done = row * cinfo.output_scanline;
    out->resize(done + row);  // within the room reserved: no allocation
    (*ahead)->written(done);
    std::uint8_t* dest = out->data() + done;
    JSAMPROW rows[1] = {cmyk ? cmyk_row->data() : dest};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (cmyk) {
      cmyk_row_to_rgb(cmyk_row->data(), dest, cinfo.output_width, cinfo.saw_Adobe_marker != 0,
                      options->rgba);
    }
  }
  header->width = cinfo.output_width;
  header->height = cinfo.output_height;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (err.incomplete) {
    *incomplete = true;
    std::snprintf(message, message_size, "%s", err.message);
  }
  return Outcome::Ok;
}

bool starts_with(Bytes b, std::size_t at, std::string_view s) {
  return at <= b.size() && b.size() - at >= s.size() &&
         std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

}  // namespace

std::expected<Decoded, std::string> decode_with_options(Bytes data, const DecodeOptions& options) {
  Decoded result;
  std::vector<std::uint8_t> cmyk_row;
  Header header;
  char message[JMSG_LENGTH_MAX + 128] = {};
  bool incomplete = false;
  // After the pixels, so that it is gone (its helpers done) before they are.
  std::optional<base::PagesAhead> ahead;
  const Outcome outcome = decode_into(data.data(), data.size(), &options, &result.pixels, &ahead,
                                      &cmyk_row, &header, message, sizeof message, &incomplete);
  ahead.reset();
  if (outcome == Outcome::NoMemory) return std::unexpected(std::string(kNoMemoryToDecode));
  if (outcome != Outcome::Ok) return std::unexpected(std::string(message));
  result.header = header;
  if (incomplete) result.incomplete = message;
  return result;
}

std::optional<std::string_view> failure_sentence(std::string_view failure) {
  for (std::string_view sentence : {kDamagedJpeg, kJpegTooLarge, kNoMemoryToDecode}) {
    if (failure.starts_with(sentence) &&
        (failure.size() == sentence.size() || failure.substr(sentence.size()).starts_with(": "))) {
      return sentence;
    }
  }
  return std::nullopt;
}

std::expected<RgbImage, std::string> decode_limited(Bytes data) {
  DecodeOptions options;
  options.rgba = false;
  options.max_dimension = 16384;
  options.max_memory = 1ULL << 30;
  options.allow_incomplete = true;
  auto decoded = decode_with_options(data, options);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  if (!decoded->header) return std::unexpected(std::string("sem info"));
  RgbImage out;
  out.width = decoded->header->width;
  out.height = decoded->header->height;
  const std::uint64_t want = static_cast<std::uint64_t>(out.width) * out.height * 3;
  if (decoded->pixels.size() != want) {
    return std::unexpected(fmt::format("o JPEG devolveu {} bytes de cor para {}x{}",
                                       decoded->pixels.size(), out.width, out.height));
  }
  out.pixels = std::move(decoded->pixels);
  out.incomplete = std::move(decoded->incomplete);
  return out;
}

namespace {

// The position of the first start-of-frame marker with its header within the data, or none.
std::optional<std::size_t> frame_header_at(Bytes d) {
  if (d.size() < 6 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
  std::size_t pos = 2;
  while (d.size() - pos >= 4) {
    if (d[pos] != 0xFF) {
      ++pos;
      continue;
    }
    const std::uint8_t m = d[pos + 1];
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      pos += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return std::nullopt;
    const std::size_t length = (static_cast<std::size_t>(d[pos + 2]) << 8) | d[pos + 3];
    if (length < 2) return std::nullopt;
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (d.size() - pos < 9) return std::nullopt;
      return pos;
    }
    pos += 2 + length;
    if (pos > d.size()) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size(Bytes d) {
  const auto pos = frame_header_at(d);
  if (!pos) return std::nullopt;
  const std::uint32_t h = (static_cast<std::uint32_t>(d[*pos + 5]) << 8) | d[*pos + 6];
  const std::uint32_t w = (static_cast<std::uint32_t>(d[*pos + 7]) << 8) | d[*pos + 8];
  if (w == 0 || h == 0) return std::nullopt;
  return std::pair{w, h};
}

std::optional<std::uint8_t> frame_components(Bytes d) {
  const auto pos = frame_header_at(d);
  if (!pos || d.size() - *pos < 10) return std::nullopt;
  return d[*pos + 9];
}

std::vector<Bytes> segments(Bytes data) {
  std::vector<Bytes> out;
  std::size_t pos = 2;
  while (pos <= data.size() && data.size() - pos >= 4) {
    if (data[pos] != 0xFF) break;
    const std::uint8_t marker = data[pos + 1];
    if (marker == 0xDA || marker == 0xD9) break;
    const std::size_t length = (static_cast<std::size_t>(data[pos + 2]) << 8) | data[pos + 3];
    if (length < 2 || pos + 2 + length > data.size()) break;
    const Bytes seg = data.subspan(pos, 2 + length);
    const std::size_t payload = length - 2;
    const bool keep =
        (marker == 0xE1 && payload >= 6 && starts_with(seg, 4, std::string_view("Exif\0\0", 6))) ||
        (marker == 0xE2 && payload >= 11 && starts_with(seg, 4, "ICC_PROFILE")) ||
        (marker == 0xED && payload >= 13 && starts_with(seg, 4, "Photoshop 3.0"));
    if (keep) out.push_back(seg);
    pos += 2 + length;
  }
  return out;
}

std::vector<Bytes> exif_blocks(Bytes data) {
  static constexpr std::uint8_t kLe[] = {0x49, 0x49, 0x2A, 0x00};
  static constexpr std::uint8_t kBe[] = {0x4D, 0x4D, 0x00, 0x2A};
  if (data.size() > 8 &&
      (std::memcmp(data.data(), kLe, 4) == 0 || std::memcmp(data.data(), kBe, 4) == 0)) {
    return {data};
  }
  std::vector<Bytes> out;
  for (const Bytes seg : segments(data)) {
    if (seg.size() >= 19 && seg[1] == 0xE1 && starts_with(seg, 4, std::string_view("Exif\0\0", 6))) {
      out.push_back(seg.subspan(10));
    }
  }
  return out;
}

}  // namespace engine::jpeg
