/*
 * Sorts a file by its leading bytes and copies the metadata blobs out of it. read tests the
 * signatures in turn and hands the bytes to one walker per format, with TIFF as the fallback for
 * everything unmatched. The walkers compare each declared length with the bytes left before they
 * slice, because the integer readers and subspan check nothing themselves. PNG and WebP report a
 * broken chunk sequence through truncated and keep the blobs found before it. There a later blob
 * replaces an earlier one, whereas the JPEG XL walker keeps the first of each kind.
 */
#include "tovira/metadata/container.h"

#include <brotli/decode.h>

#include <array>
#include <cstring>
#include <memory>
#include <set>

#include "tovira/metadata/cr3.h"
#include "tovira/metadata/text.h"
#include "tovira/tiff/exif_rebuild.h"
#include "tovira/tiff/tiff.h"

namespace tovira_metadata::container {
namespace {

std::string_view as_chars(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
bool starts_with(Bytes b, std::string_view id) { return as_chars(b).starts_with(id); }
ByteVector copy(Bytes b) { return ByteVector(b.begin(), b.end()); }

// Indexes the span unchecked, so the caller must have made sure that four bytes exist from at
// onwards.
std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint32_t le32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at + 3]} << 24) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 1]} << 8) | b[at];
}

std::string xmp_text(Bytes b) { return text::decode_lossy(as_chars(b)); }

constexpr std::uint8_t kJxlSignature[12] = {0,   0,   0,    0x0C, 'J',  'X',
                                            'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

enum class Inflate { Ok, TooLarge, Failed };

// Brotli through a 4096-byte input window, stopping once the output passes the limit.
Inflate brotli_inflate(Bytes in, ByteVector& out) {
  constexpr std::size_t kWindow = 4096;
  // One byte above the limit, so that output of exactly BROB_OUTPUT_LIMIT bytes still counts as Ok
  // and the first byte past it is enough to report TooLarge.
  constexpr std::size_t kCap = BROB_OUTPUT_LIMIT + 1;
  const std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return Inflate::Failed;
  std::array<std::uint8_t, 65536> buf{};
  std::size_t fed = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // New input is fed only when the decoder has used up the last window. After a
    // needs-more-output result, next_in and avail_in must carry over untouched, or the unread rest
    // of the window would be lost.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (fed == in.size()) return Inflate::Failed;  // the stream never ended
      next_in = in.data() + fed;
      avail_in = std::min(kWindow, in.size() - fed);
      fed += avail_in;
    }
    std::size_t avail_out = buf.size();
    std::uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out,
                                      nullptr);
    const std::size_t produced = buf.size() - avail_out;
    // Cannot wrap: out starts empty in read_jxl, and the loop returns as soon as its size reaches
    // kCap. The size test comes before the success test, so a stream that ends just past the limit
    // is still TooLarge.
    const std::size_t room = kCap - out.size();
    out.insert(out.end(), buf.begin(), buf.begin() + std::min(produced, room));
    if (out.size() >= kCap) return Inflate::TooLarge;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return Inflate::Ok;
    if (r == BROTLI_DECODER_RESULT_ERROR) return Inflate::Failed;
  }
}

void take_jxl_exif(Bytes p, ContainerMetadata& out) {
  if (p.size() < 4) return;
  // The payload opens with a big-endian offset counted from the end of that 4-byte field: a value
  // of 6 makes the TIFF data start at byte 10. The sum is 64-bit because an offset near the 32-bit
  // maximum would otherwise wrap to a small start.
  const std::uint64_t start = 4 + std::uint64_t{be32(p, 0)};
  if (start < p.size()) out.exif = copy(p.subspan(static_cast<std::size_t>(start)));
}

void take_jxl_xmp(Bytes p, ContainerMetadata& out) {
  std::string x = xmp_text(p);
  while (!x.empty() && x.back() == '\0') x.pop_back();
  out.xmp = std::move(x);
}

ContainerMetadata read_tiff_file(Bytes file) {
  ContainerMetadata out;
  const auto tiff = tovira_tiff::parse_tiff(file, tovira_tiff::TiffLimits{});
  if (!tiff) return out;
  // A TIFF file is its own EXIF block, so the whole file is copied. Tags 700, 34675 and 33723 of
  // the first directory then supply the XMP, ICC and IPTC data.
  out.exif = copy(file);
  const tovira_tiff::Ifd& ifd0 = tiff->ifds.front();
  if (const auto* e = ifd0.entry(700))
    if (const auto b = e->as_bytes()) out.xmp = xmp_text(*b);
  if (const auto* e = ifd0.entry(34675))
    if (const auto b = e->as_bytes()) out.icc_profile = copy(*b);
  if (const auto* e = ifd0.entry(33723)) {
    const auto k = e->value.kind();
    if (k == 0 || k == 6)
      out.iptc = copy(*e->as_bytes());
    else
      out.iptc = e->value.to_bytes(tiff->big_endian);
  }
  return out;
}

}  // namespace

ContainerMetadata read_png(Bytes f) {
  ContainerMetadata out;
  static constexpr std::string_view kXmpKey{"XML:com.adobe.xmp\0", 18};
  std::size_t pos = 8;
  while (f.size() >= pos && f.size() - pos >= 8) {
    const std::uint64_t len = be32(f, pos);
    // Length, type and checksum take 4 bytes each, hence 12 on top of the data: a chunk at 8 with
    // 13 data bytes ends at 33.
    const std::uint64_t end = pos + len + 12;
    if (end > f.size()) {
      out.truncated = true;
      return out;
    }
    const Bytes type = f.subspan(pos + 4, 4);
    const Bytes data = f.subspan(pos + 8, static_cast<std::size_t>(len));
    if (starts_with(type, "IEND")) {
      // The file counts as complete only if IEND is empty and is the last thing in it; trailing
      // bytes also set the flag.
      out.truncated = !(len == 0 && end == f.size());
      return out;
    }
    if (starts_with(type, "iTXt") && data.size() > 20 && starts_with(data, kXmpKey) &&
        data[18] == 0) {
      const std::string_view d = as_chars(data);
      // Bytes 18 and 19 are the compression flag and method, and data[18] == 0 admits uncompressed
      // text only. Two NUL-terminated strings follow, the language tag and the translated keyword,
      // and the XMP starts after the second NUL.
      const std::size_t lang_end = d.find('\0', 20);
      const std::size_t key_end =
          lang_end == std::string_view::npos ? lang_end : d.find('\0', lang_end + 1);
      if (key_end != std::string_view::npos) out.xmp = xmp_text(data.subspan(key_end + 1));
    } else if (starts_with(type, "eXIf")) {
      const bool prefixed = data.size() > 5 && starts_with(data, std::string_view{"Exif\0", 5});
      out.exif = copy(prefixed ? data.subspan(6) : data);
    }
    pos = static_cast<std::size_t>(end);
  }
  out.truncated = true;
  return out;
}

ContainerMetadata read_webp(Bytes f) {
  ContainerMetadata out;
  if (f.size() < 8) {
    out.truncated = true;
    return out;
  }
  const std::uint64_t riff = le32(f, 4);
  // The RIFF size includes the 4-byte WEBP identifier, so a smaller value cannot describe a valid
  // file.
  if (riff <= 3) {
    out.truncated = true;
    return out;
  }
  if (f.size() != riff + 8) out.truncated = true;
  const std::uint64_t limit = std::min<std::uint64_t>(riff + 8, f.size());
  std::uint64_t pos = 12;
  while (pos < limit) {
    if (limit - pos < 8) {
      out.truncated = true;
      break;
    }
    const std::uint64_t size = le32(f, pos + 4);
    // Chunks are padded to an even length that size does not include: 5 data bytes occupy 8 + 5 +
    // 1 = 14.
    const std::uint64_t total = 8 + size + (size & 1);
    if (total > limit - pos) {
      out.truncated = true;
      break;
    }
    const Bytes type = f.subspan(pos, 4);
    const Bytes data = f.subspan(pos + 8, size);
    if (starts_with(type, "ICCP")) {
      out.icc_profile = copy(data);
    } else if (starts_with(type, "EXIF")) {
      const bool prefixed = size > 5 && starts_with(data, std::string_view{"Exif\0", 5});
      out.exif = copy(prefixed ? data.subspan(6) : data);
    } else if (starts_with(type, "XMP ")) {
      out.xmp = xmp_text(data);
    }
    pos += total;
  }
  return out;
}

ContainerMetadata read_jxl(Bytes f) {
  ContainerMetadata out;
  if (f.size() < 12 || std::memcmp(f.data(), kJxlSignature, 12) != 0) return out;
  std::uint32_t budget = 4096;
  // A box type whose brob payload was discarded for its size is not inflated again: real files
  // carry one box of each type, and a hostile file could otherwise repeat the 32 MiB inflation
  // for every box of the budget.
  std::set<std::string, std::less<>> oversized;
  for (const auto& b : list_boxes(f, 12, f.size(), budget)) {
    if (out.exif && out.xmp) break;
    if (b.end < b.payload_start || b.end > f.size()) break;
    const Bytes p = f.subspan(b.payload_start, b.end - b.payload_start);
    const std::string_view type(reinterpret_cast<const char*>(b.type.data()), 4);
    if (type == "Exif") {
      // An Exif box whose offset points past its payload leaves out.exif unset, so a later box can
      // still supply it.
      if (!out.exif) take_jxl_exif(p, out);
    } else if (type == "xml ") {
      if (!out.xmp) take_jxl_xmp(p, out);
    } else if (type == "brob" && p.size() >= 4) {
      const std::string_view inner = as_chars(p.subspan(0, 4));
      const bool wanted = (inner == "Exif" && !out.exif) || (inner == "xml " && !out.xmp);
      if (!wanted || oversized.contains(inner)) continue;
      ByteVector raw;
      const Inflate r = brotli_inflate(p.subspan(4), raw);
      if (r == Inflate::TooLarge) oversized.emplace(inner);
      if (r != Inflate::Ok) continue;
      if (inner == "Exif")
        take_jxl_exif(raw, out);
      else
        take_jxl_xmp(raw, out);
    }
  }
  return out;
}

ContainerMetadata read(Bytes f) {
  if (f.size() >= 15 && starts_with(f, "FUJIFILMCCD-RAW")) {
    if (f.size() < 92) return {};
    // Offset and length of the embedded JPEG. The length is cut to the bytes left in the file, so
    // a shortened file still gives up its leading segments.
    const std::uint64_t off = be32(f, 84), len = be32(f, 88);
    if (off == 0 || off > f.size()) return {};
    const std::uint64_t n = std::min<std::uint64_t>(len, f.size() - off);
    return jpeg_blobs(f.subspan(off, n));
  }
  if (const auto cr3 = read_cr3(f)) {
    ContainerMetadata out;
    tovira_tiff::exif::CmtBlocks blocks;
    // read_cr3 records only ranges that end inside the file, so these slices need no further
    // check.
    for (std::size_t k = 0; k < 4; ++k)
      if (const auto& r = cr3->cmt[k]) blocks[k] = f.subspan(r->offset, r->length);
    out.exif = tovira_tiff::exif::rebuild_exif(blocks);
    if (const auto& x = cr3->xmp_packet) out.xmp = xmp_text(f.subspan(x->offset, x->length));
    return out;
  }
  if (f.size() >= 12 && std::memcmp(f.data(), kJxlSignature, 12) == 0) return read_jxl(f);
  if (f.size() >= 2 && f[0] == 0xFF && f[1] == 0xD8) return jpeg_blobs(f);
  if (f.size() >= 8 && std::memcmp(f.data(), kPngSignature, 8) == 0) return read_png(f);
  if (f.size() >= 12 && starts_with(f, "RIFF") && starts_with(f.subspan(8), "WEBP"))
    return read_webp(f);
  return read_tiff_file(f);
}

}  // namespace tovira_metadata::container
