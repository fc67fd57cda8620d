/*
 * Decodes JPEG bytes to packed pixels through libjpeg, and carries photo metadata from a source
 * into a new EXIF block. decode_with_options owns the buffers and lends pointers to decode_into,
 * whose libjpeg callbacks either return or longjmp back to its setjmp. On the metadata side,
 * exif_blocks filters what segments finds, and exif_from_source reads tags from the first block
 * into ExifFields for build_exif to serialise. The spans returned by segments and exif_blocks
 * point into the caller's bytes, so they last only as long as those bytes do.
 */
#include "engine/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>

#include <fmt/format.h>

#include "engine/exif.h"
#include "tovira/tiff/writer.h"

namespace engine::jpeg {
namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the
// decode frame, which holds only trivially destructible state so that nothing is skipped.
struct ErrorManager {
  // Must stay the first member: libjpeg holds a pointer to it, and the callbacks cast that pointer
  // back to the whole ErrorManager.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

struct ProgressMonitor {
  // First for the same reason: on_progress casts cinfo->progress back to ProgressMonitor.
  jpeg_progress_mgr pub;
  int max_scans;
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_warning(j_common_ptr, int) {}

// A progressive file may hold any number of scans and each one costs a pass over the whole
// coefficient buffer; the decoder gives up past the limit instead of grinding on.
void on_progress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor == 0) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* mon = reinterpret_cast<ProgressMonitor*>(cinfo->progress);
  if (d->input_scan_number > mon->max_scans) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message,
                  "Progressive JPEG image has more than %d scans", mon->max_scans);
    std::longjmp(err->jump, 1);
  }
}

// Turns a failed allocation into false, so that no exception leaves decode_into before it has
// destroyed the libjpeg state.
bool grow(std::vector<std::uint8_t>& out, std::size_t n) noexcept {
  try {
    out.resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

enum class Outcome { Ok, Failed, TooLarge, NoMemory };

// The one frame that libjpeg may jump back into.
Outcome decode_into(const std::uint8_t* data, std::size_t size, const DecodeOptions* options,
                    std::vector<std::uint8_t>* out, Header* header, char* message,
                    std::size_t message_size) {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  ProgressMonitor progress;
  // Zeroed so that jpeg_destroy_decompress finds no stray pointers if an error jumps back before
  // creation is complete.
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_warning;
  err.message[0] = '\0';
  progress.pub.progress_monitor = on_progress;
  progress.max_scans = static_cast<int>(options->max_scans);
  // Must be armed before the first libjpeg call that can fail. The text is copied out here because
  // err dies with this frame, while message belongs to the caller.
  if (setjmp(err.jump)) {
    std::snprintf(message, message_size, "%s", err.message);
    jpeg_destroy_decompress(&cinfo);
    return Outcome::Failed;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &progress.pub;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  // Tested between reading the header and starting the decoder, so a refused size never reaches
  // the pixel allocation. The limit itself is accepted: with 16384, a width of 16384 passes and
  // 16385 does not.
  if (cinfo.image_width > options->max_dimension || cinfo.image_height > options->max_dimension) {
    std::snprintf(message, message_size, "Image dimensions (%ux%u) exceed the %u pixel limit",
                  cinfo.image_width, cinfo.image_height, options->max_dimension);
    jpeg_destroy_decompress(&cinfo);
    return Outcome::TooLarge;
  }
  cinfo.out_color_space = options->rgba ? JCS_EXT_RGBA : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const std::size_t row = static_cast<std::size_t>(cinfo.output_width) * cinfo.output_components;
  if (!grow(*out, row * cinfo.output_height)) {
    jpeg_destroy_decompress(&cinfo);
    return Outcome::NoMemory;
  }
  // jpeg_read_scanlines advances output_scanline, which serves as both the loop condition and the
  // row offset: at 100 pixels of RGBA, scanline 3 is written from byte 1200.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {out->data() + row * cinfo.output_scanline};
    jpeg_read_scanlines(&cinfo, rows, 1);
  }
  header->width = cinfo.output_width;
  header->height = cinfo.output_height;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return Outcome::Ok;
}

bool starts_with(Bytes b, std::size_t at, std::string_view s) {
  return at <= b.size() && b.size() - at >= s.size() &&
         std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

}  // namespace

// The vector and the strings live here, outside the frame that longjmp cuts short, so their
// destructors run normally on failure too.
std::expected<Decoded, std::string> decode_with_options(Bytes data, const DecodeOptions& options) {
  Decoded result;
  Header header;
  char message[JMSG_LENGTH_MAX + 64] = {};
  const Outcome outcome = decode_into(data.data(), data.size(), &options, &result.pixels, &header,
                                      message, sizeof message);
  // decode_into writes no message for this outcome, so the text is supplied here.
  if (outcome == Outcome::NoMemory) return std::unexpected(std::string("Out of memory"));
  if (outcome != Outcome::Ok) return std::unexpected(std::string(message));
  result.header = header;
  return result;
}

std::vector<Bytes> segments(Bytes data) {
  std::vector<Bytes> out;
  if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return out;
  std::size_t pos = 2;
  while (pos + 4 <= data.size()) {
    if (data[pos] != 0xFF) break;
    const std::uint8_t marker = data[pos + 1];
    // Start of scan or end of image: entropy-coded data follows the former, where the marker and
    // length layout no longer holds.
    if (marker == 0xDA || marker == 0xD9) break;
    // The big-endian length counts its own two bytes but not the marker's: 00 10 means 16, so the
    // segment spans 18 bytes. A value under 2 is malformed and ends the walk, keeping what was
    // found before it.
    const std::size_t length = (static_cast<std::size_t>(data[pos + 2]) << 8) | data[pos + 3];
    if (length < 2 || pos + 2 + length > data.size()) break;
    const Bytes seg = data.subspan(pos, 2 + length);
    const bool keep = (marker == 0xE1 && starts_with(seg, 4, "Exif")) ||
                      (marker == 0xE2 && starts_with(seg, 4, "ICC_PROFILE")) ||
                      (marker == 0xED && starts_with(seg, 4, "Photoshop 3.0"));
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
    // Ten bytes of marker, length and identifier plus at least nine of payload, more than the
    // 8-byte TIFF header. The identifier is compared again because segments matches only its four
    // letters, not the two zero bytes after them.
    if (seg.size() >= 19 && seg[1] == 0xE1 && starts_with(seg, 4, std::string_view("Exif\0\0", 6))) {
      out.push_back(seg.subspan(10));
    }
  }
  return out;
}

std::vector<std::uint8_t> build_exif(const ExifFields& f) {
  using tovira_tiff::TiffValue;
  namespace w = tovira_tiff::writer;
  auto ascii = [](const std::string& s) { return TiffValue(TiffValue::Ascii{s}); };
  w::IfdBuilder exif_ifd;
  if (f.iso) {
    // A SHORT holds at most 65535, so ISO 65535 is stored as SHORT and 102400 as LONG.
    if (*f.iso > 65535) {
      exif_ifd.set(34855, TiffValue::Long{{*f.iso}});
    } else {
      exif_ifd.set(34855, TiffValue::Short{{static_cast<std::uint16_t>(*f.iso)}});
    }
  }
  if (f.date) exif_ifd.set(36867, ascii(*f.date));
  if (f.sub_second) exif_ifd.set(37521, ascii(*f.sub_second));
  exif_ifd.set(40962, TiffValue::Long{{0}});
  exif_ifd.set(40963, TiffValue::Long{{0}});
  if (f.serial) exif_ifd.set(42033, ascii(*f.serial));

  w::IfdBuilder root;
  if (f.make) root.set(271, ascii(*f.make));
  if (f.model) root.set(272, ascii(*f.model));
  root.set(274, TiffValue::Short{{f.orientation}});
  if (f.date) root.set(306, ascii(*f.date));
  // The moved-from builder is spent after this, so the tags of the EXIF directory must be set
  // earlier. The writer receives it as a child of the root under the EXIF pointer tag.
  root.children.emplace(34665, std::move(exif_ifd));
  const w::IfdBuilder chain[] = {std::move(root)};
  auto bytes = w::write_tiff(w::WriteOptions{}, chain);
  // A handful of short entries is always within what classic TIFF holds.
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

std::optional<std::vector<std::uint8_t>> exif_from_source(Bytes source) {
  // JPEG input is turned away first, so exif_blocks below yields either the whole source as one
  // TIFF block or nothing.
  if (source.size() >= 2 && source[0] == 0xFF && source[1] == 0xD8) return std::nullopt;
  const std::vector<Bytes> blocks = exif_blocks(source);
  if (blocks.empty()) return std::nullopt;
  const auto b = exif::open_block(blocks.front());
  if (!b) return std::nullopt;
  const auto root = exif::ifd0(*b);
  if (!root) return std::nullopt;
  ExifFields f;
  // An absent or empty string becomes nullopt, and build_exif then leaves the tag out instead of
  // writing an empty one.
  auto text = [&](std::size_t first, std::uint16_t count, std::uint16_t tag) {
    const auto pos = exif::find_entry(*b, first, count, tag);
    return pos ? non_empty(exif::ascii_entry(b->bytes, *pos, b->big_endian)) : std::nullopt;
  };
  if (const auto dir = exif::exif_ifd(*b)) {
    f.date = text(dir->first, dir->second, 36867);
    // The digitised date stands in when the original capture date is absent or empty.
    if (!f.date) f.date = text(dir->first, dir->second, 36868);
    f.sub_second = text(dir->first, dir->second, 37521);
    f.serial = text(dir->first, dir->second, 42033);
  }
  f.make = text(root->first, root->second, 271);
  f.model = text(root->first, root->second, 272);
  f.orientation = exif::orientation(source);
  f.iso = exif::iso(source);
  return build_exif(f);
}

}  // namespace engine::jpeg
