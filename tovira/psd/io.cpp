/*
 * Reads the leading sections of a Photoshop file, which are the header, color mode data and image
 * resources, through a bounds-checked big-endian Cursor. Every read goes through Cursor::take, and
 * PSD_TRY passes the first Error straight up to the caller. read_header returns views into the
 * file without parsing the resources, while read_info parses each resource block and copies its
 * bytes. resource_metadata then picks the EXIF and XMP entries out of such a resource list.
 */
#include "tovira/psd/io.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tovira_psd {

// The factories set the kind and just the fields that fmt() prints for it. Here needed is the
// number of missing bytes, not the length requested.
Error Error::eof(std::uint64_t offset, std::uint64_t needed) {
  Error e;
  e.kind = Kind::UnexpectedEof;
  e.offset = offset;
  e.needed = needed;
  return e;
}
Error Error::signature(std::array<std::uint8_t, 4> found, std::string_view expected) {
  Error e;
  e.kind = Kind::InvalidSignature;
  e.found = found;
  e.what = expected;
  return e;
}
Error Error::unsupported_version(std::uint16_t v) {
  Error e;
  e.kind = Kind::UnsupportedVersion;
  e.version = v;
  return e;
}
Error Error::limit(std::string_view what) {
  Error e;
  e.kind = Kind::LimitExceeded;
  e.what = what;
  return e;
}
Error Error::out_of_memory(std::string_view what) {
  Error e;
  e.kind = Kind::OutOfMemory;
  e.what = what;
  return e;
}
Error Error::invalid(std::string message) {
  Error e;
  e.kind = Kind::InvalidData;
  e.message = std::move(message);
  return e;
}
Error Error::unsupported(std::string message) {
  Error e;
  e.kind = Kind::Unsupported;
  e.message = std::move(message);
  return e;
}

// The return after the switch is reached only by a kind that matches no case.
std::string Error::fmt() const {
  switch (kind) {
    case Kind::UnexpectedEof:
      return fmt::format("unexpected end of data at offset {} (needed {} more bytes)", offset, needed);
    case Kind::InvalidSignature:
      return fmt::format("invalid signature [{}, {}, {}, {}], expected {}", found[0], found[1], found[2],
                         found[3], what);
    case Kind::UnsupportedVersion: return fmt::format("unsupported file version {}", version);
    case Kind::LimitExceeded: return fmt::format("limit exceeded: {}", what);
    case Kind::OutOfMemory: return fmt::format("out of memory: {}", what);
    case Kind::InvalidData: return fmt::format("invalid data: {}", message);
    case Kind::Decompression: return fmt::format("decompression failed: {}", message);
    case Kind::Read: return fmt::format("read failed: {}", message);
    case Kind::Unsupported: return fmt::format("unsupported: {}", message);
  }
  return message;
}

// On failure pos stays where it was; on success the result is a view into data, not a copy.
Result<Bytes> Cursor::take(std::uint64_t n) {
  if (n > remaining()) {
    // pos + n - size, computed without overflowing for absurd n
    const std::uint64_t size = data.size();
    // With 10 bytes of data, taking 5 at position 8 gives have 2 and past 0, so 3 bytes are
    // missing. At position 12, taking 1 gives have 0 and past 2, again 3.
    const std::uint64_t have = pos >= size ? 0 : size - pos;
    const std::uint64_t past = pos >= size ? pos - size : 0;
    return std::unexpected(Error::eof(pos, n - have + past));
  }
  const Bytes out = data.subspan(pos, n);
  pos += n;
  return out;
}

Result<std::uint8_t> Cursor::u8() {
  auto b = take(1);
  if (!b) return std::unexpected(b.error());
  return (*b)[0];
}
// Big-endian: the bytes 0x01 0x02 give 258.
Result<std::uint16_t> Cursor::u16() {
  auto b = take(2);
  if (!b) return std::unexpected(b.error());
  return std::uint16_t((std::uint16_t((*b)[0]) << 8) | (*b)[1]);
}
Result<std::uint32_t> Cursor::u32() {
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  // Each byte is widened before its shift; as a promoted int, a first byte of 0x80 or more would
  // be shifted into the sign bit.
  return (std::uint32_t((*b)[0]) << 24) | (std::uint32_t((*b)[1]) << 16) | (std::uint32_t((*b)[2]) << 8) |
         std::uint32_t((*b)[3]);
}
Result<std::uint64_t> Cursor::u64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  std::uint64_t v = 0;
  for (std::uint8_t c : *b) v = (v << 8) | c;
  return v;
}

// An unlisted number is not an error: 5 becomes Other with the 5 kept, whereas the named kinds
// carry 0.
ColorMode ColorMode::from_number(std::uint16_t n) {
  switch (n) {
    case 0: return {ColorModeKind::Bitmap, 0};
    case 1: return {ColorModeKind::Grayscale, 0};
    case 2: return {ColorModeKind::Indexed, 0};
    case 3: return {ColorModeKind::Rgb, 0};
    case 4: return {ColorModeKind::Cmyk, 0};
    case 7: return {ColorModeKind::Multichannel, 0};
    case 8: return {ColorModeKind::Duotone, 0};
    case 9: return {ColorModeKind::Lab, 0};
    default: return {ColorModeKind::Other, n};
  }
}

namespace {

// Expands to several statements that declare var and var_r in the enclosing scope, so it needs a
// braced block and a name not yet used there. It works only in functions that return a Result.
#define PSD_TRY(var, expr)                                   \
  auto var##_r = (expr);                                     \
  if (!var##_r) return std::unexpected(var##_r.error());     \
  auto var = *var##_r

// Needs at least four bytes; the callers pass the result of take(4).
std::array<std::uint8_t, 4> four(Bytes b) { return {b[0], b[1], b[2], b[3]}; }

// Consumes 26 bytes, with height stored before width. All fields are read before channels, size
// and depth are checked, so a truncated header reports end of data rather than a bad value. The
// reserved bytes are kept but not checked, and an unknown color mode is accepted.
Result<Header> header_fields(Cursor& c) {
  PSD_TRY(sig, c.take(4));
  if (std::memcmp(sig.data(), "8BPS", 4) != 0) return std::unexpected(Error::signature(four(sig), "8BPS"));
  PSD_TRY(version, c.u16());
  if (version != 1 && version != 2) return std::unexpected(Error::unsupported_version(version));
  Header h;
  h.psb = version == 2;
  PSD_TRY(reserved, c.take(6));
  std::copy(reserved.begin(), reserved.end(), h.reserved.begin());
  PSD_TRY(channels, c.u16());
  PSD_TRY(height, c.u32());
  PSD_TRY(width, c.u32());
  PSD_TRY(depth, c.u16());
  PSD_TRY(mode, c.u16());
  h.channels = channels;
  h.height = height;
  h.width = width;
  h.depth = depth;
  h.color_mode_number = mode;
  h.color_mode = ColorMode::from_number(mode);
  if (channels < 1 || channels > 56)
    return std::unexpected(Error::invalid(fmt::format("channel count {} out of range 1..=56", channels)));
  if (width == 0 || height == 0)
    return std::unexpected(
        Error::invalid(fmt::format("image dimensions {}x{} must be at least 1x1", width, height)));
  if (width > kMaxSide || height > kMaxSide) return std::unexpected(Error::limit("image dimensions exceed 300000"));
  if (depth != 1 && depth != 8 && depth != 16 && depth != 32)
    return std::unexpected(Error::invalid(fmt::format("unsupported bit depth {}", depth)));
  return h;
}

// Rejects stray continuation bytes, truncated sequences, overlong forms, surrogates and code
// points above 0x10FFFF. Lead bytes 0xC0 and 0xC1 are left out because they could only begin
// overlong forms.
bool valid_utf8(Bytes b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last byte of the sequence, so it must lie below the size before
    // the loop reads that far.
    if (i + n >= b.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // The lead byte alone does not settle these cases: E0 80 80 decodes to 0, which is overlong,
    // and ED A0 80 to the surrogate 0xD800. E2 82 AC gives 0x20AC and passes.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

// The returned sections are views, so the file buffer must outlive them. The final position is the
// offset just after the image resources, which is 34 when both sections are empty.
Result<HeaderRead> read_header(Bytes file) {
  Cursor c{file, 0};
  PSD_TRY(h, header_fields(c));
  PSD_TRY(mode_len, c.u32());
  PSD_TRY(mode_data, c.take(mode_len));
  PSD_TRY(res_len, c.u32());
  PSD_TRY(res_data, c.take(res_len));
  return HeaderRead{h, mode_data, res_data, c.pos};
}

// Reads one block at the cursor and leaves the cursor at the next one. After an error it may stand
// in the middle of a block, so reading cannot simply go on from there. Name and data are views
// into the cursor's bytes.
Result<ResourceBlock> read_image_resources(Cursor& c) {
  static constexpr std::string_view kSignatures[] = {"8BIM", "AgHg", "DCSR", "MeSa", "PHUT"};
  PSD_TRY(sig, c.take(4));
  const std::string_view s(reinterpret_cast<const char*>(sig.data()), 4);
  if (std::find(std::begin(kSignatures), std::end(kSignatures), s) == std::end(kSignatures))
    return std::unexpected(Error::signature(four(sig), "8BIM resource"));
  ResourceBlock block;
  block.signature = four(sig);
  PSD_TRY(id, c.u16());
  block.id = id;
  PSD_TRY(name_len, c.u8());
  PSD_TRY(name, c.take(name_len));
  block.name = name;
  // The length byte and the name together fill an even number of bytes: an empty name takes one
  // pad byte, a name of 3 takes none.
  if (name_len % 2 == 0) {
    PSD_TRY(pad, c.take(1));
    (void)pad;
  }
  PSD_TRY(size, c.u32());
  PSD_TRY(data, c.take(size));
  block.data = data;
  // Odd-sized data is followed by a pad byte, but a last block that ends without one is still
  // accepted.
  if (size % 2 == 1 && c.remaining() > 0) c.pos += 1;
  return block;
}

Result<Info> read_info(Bytes file) {
  Cursor c{file, 0};
  PSD_TRY(h, header_fields(c));
  Info info;
  info.header = h;
  PSD_TRY(mode_len, c.u32());
  PSD_TRY(mode_data, c.take(mode_len));
  info.color_mode_data.assign(mode_data.begin(), mode_data.end());
  PSD_TRY(res_len, c.u32());
  PSD_TRY(section, c.take(res_len));
  // A cursor confined to the section keeps a block with too large a size from reading into the
  // data after it. End-of-data offsets from this cursor count from the start of the section, not
  // of the file.
  Cursor rc{section, 0};
  while (rc.pos < section.size()) {
    // One malformed block fails the whole call. A successful read consumes at least 12 bytes, so
    // the loop ends.
    PSD_TRY(block, read_image_resources(rc));
    Resource r;
    r.signature = block.signature;
    r.id = block.id;
    r.name.assign(block.name.begin(), block.name.end());
    r.data.assign(block.data.begin(), block.data.end());
    info.resources.push_back(std::move(r));
  }
  info.layer_mask_offset = c.pos;
  return info;
}

// Nothing is returned if either resource occurs twice or the XMP is not valid UTF-8. If neither
// resource is present, the result is an empty record instead. The EXIF view refers to the caller's
// resources, which must outlive it.
std::optional<ResourceMetadata> resource_metadata(std::span<const Resource> resources) {
  ResourceMetadata out;
  for (const Resource& r : resources) {
    if (r.id == 1058) {
      if (out.exif) return std::nullopt;
      out.exif = Bytes(r.data);
    } else if (r.id == 1060) {
      if (out.xmp) return std::nullopt;
      if (!valid_utf8(r.data)) return std::nullopt;
      std::string_view text(reinterpret_cast<const char*>(r.data.data()), r.data.size());
      while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
      // Only NUL bytes at the end have been cut, so inner ones stay. A text made up of NULs is
      // stored as empty yet still counts as present, so a second XMP resource is refused.
      out.xmp = text;
    }
  }
  return out;
}

}  // namespace tovira_psd
