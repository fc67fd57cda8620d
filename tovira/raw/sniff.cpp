#include "tovira/raw/sniff.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

namespace tovira_raw {
namespace {

// Nothing past this many leading bytes is ever looked at, so a caller may hand over a whole file.
constexpr std::size_t kWindow = 4096;

// The leading bytes that may be read: within the given bytes, the stated length and the window.
// Every read goes through here, so a test whose bytes are missing simply fails to match.
struct Head {
  const std::uint8_t* data;
  std::size_t n;

  bool has(std::uint64_t offset, std::uint64_t count) const {
    return offset <= n && count <= n - offset;
  }
  std::uint8_t u8(std::size_t offset) const { return data[offset]; }
  std::uint16_t be16(std::size_t offset) const {
    return static_cast<std::uint16_t>(data[offset] << 8 | data[offset + 1]);
  }
  std::uint16_t le16(std::size_t offset) const {
    return static_cast<std::uint16_t>(data[offset + 1] << 8 | data[offset]);
  }
  std::uint32_t be32(std::size_t offset) const {
    return std::uint32_t{data[offset]} << 24 | std::uint32_t{data[offset + 1]} << 16 |
           std::uint32_t{data[offset + 2]} << 8 | std::uint32_t{data[offset + 3]};
  }
  std::uint32_t le32(std::size_t offset) const {
    return std::uint32_t{data[offset + 3]} << 24 | std::uint32_t{data[offset + 2]} << 16 |
           std::uint32_t{data[offset + 1]} << 8 | std::uint32_t{data[offset]};
  }
  bool at(std::uint64_t offset, std::span<const std::uint8_t> want) const {
    return has(offset, want.size()) && std::equal(want.begin(), want.end(), data + offset);
  }
  template <std::size_t N>
  bool at(std::uint64_t offset, const char (&text)[N]) const {
    static_assert(N > 1);
    if (!has(offset, N - 1)) return false;
    for (std::size_t i = 0; i + 1 < N; ++i)
      if (data[offset + i] != static_cast<std::uint8_t>(text[i])) return false;
    return true;
  }
};

struct Prefix {
  std::array<std::uint8_t, 20> bytes;
  std::size_t size;
  FileKind kind;
};

// Tried in order; several overlap (JPEG before MPEG audio, PNG before anything else starting
// 0x89), so the order is part of the table.
constexpr Prefix kPrefixes[] = {
    {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, 8, FileKind::Png},
    {{0xFF, 0xD8, 0xFF}, 3, FileKind::Jpeg},
    {{0x47, 0x49, 0x46, 0x38, 0x37, 0x61}, 6, FileKind::Gif},
    {{0x47, 0x49, 0x46, 0x38, 0x39, 0x61}, 6, FileKind::Gif},
    {{0xFF, 0x0A}, 2, FileKind::JpegXl},
    {{0x00, 0x00, 0x00, 0x0C, 0x4A, 0x58, 0x4C, 0x20, 0x0D, 0x0A, 0x87, 0x0A},
     12,
     FileKind::JpegXl},
    {{0x71, 0x6F, 0x69, 0x66}, 4, FileKind::Qoi},
    {{0x76, 0x2F, 0x31, 0x01}, 4, FileKind::OpenExr},
    {{0x66, 0x4C, 0x61, 0x43}, 4, FileKind::Flac},
    {{0x4D, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00, 0x06}, 8, FileKind::Midi},
    {{0x23, 0x21, 0x41, 0x4D, 0x52}, 5, FileKind::Amr},
    {{0x46, 0x4C, 0x56, 0x01}, 4, FileKind::Flv},
    {{0x00, 0x00, 0x01, 0xBA}, 4, FileKind::MpegProgramStream},
    {{0x67, 0x6C, 0x54, 0x46}, 4, FileKind::Gltf},
    {{0x4B, 0x61, 0x79, 0x64, 0x61, 0x72, 0x61, 0x20, 0x46, 0x42, 0x58, 0x20, 0x42, 0x69, 0x6E,
      0x61, 0x72, 0x79, 0x20, 0x20},
     20, FileKind::Fbx},
    {{0x70, 0x6C, 0x79, 0x0A}, 4, FileKind::Ply},
    {{0x70, 0x6C, 0x79, 0x0D}, 4, FileKind::Ply},
    {{0x50, 0x4B, 0x03, 0x04}, 4, FileKind::Zip},
    {{0x50, 0x4B, 0x05, 0x06}, 4, FileKind::Zip},
    {{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}, 6, FileKind::SevenZip},
    {{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}, 7, FileKind::Rar},
    {{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00}, 8, FileKind::Rar},
    {{0x1F, 0x8B, 0x08}, 3, FileKind::Gzip},
    {{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}, 6, FileKind::Xz},
    {{0x28, 0xB5, 0x2F, 0xFD}, 4, FileKind::Zstd},
    {{0x30, 0x37, 0x30, 0x37, 0x30, 0x31}, 6, FileKind::Cpio},
    {{0x30, 0x37, 0x30, 0x37, 0x30, 0x32}, 6, FileKind::Cpio},
    {{0x30, 0x37, 0x30, 0x37, 0x30, 0x37}, 6, FileKind::Cpio},
    {{0xC7, 0x71}, 2, FileKind::Cpio},
    {{0x71, 0xC7}, 2, FileKind::Cpio},
    {{0x7F, 0x45, 0x4C, 0x46}, 4, FileKind::Elf},
    {{0xFE, 0xED, 0xFA, 0xCE}, 4, FileKind::MachO},
    {{0xFE, 0xED, 0xFA, 0xCF}, 4, FileKind::MachO},
    {{0xCE, 0xFA, 0xED, 0xFE}, 4, FileKind::MachO},
    {{0xCF, 0xFA, 0xED, 0xFE}, 4, FileKind::MachO},
    {{0xCA, 0xFE, 0xBA, 0xBF}, 4, FileKind::MachOUniversal},
    {{0x00, 0x61, 0x73, 0x6D}, 4, FileKind::Wasm},
    {{0x64, 0x65, 0x78, 0x0A}, 4, FileKind::Dex},
    {{0x53, 0x51, 0x4C, 0x69, 0x74, 0x65, 0x20, 0x66, 0x6F, 0x72, 0x6D, 0x61, 0x74, 0x20, 0x33,
      0x00},
     16, FileKind::Sqlite},
    {{0x62, 0x70, 0x6C, 0x69, 0x73, 0x74, 0x30, 0x30}, 8, FileKind::BinaryPlist},
    {{0x25, 0x50, 0x44, 0x46, 0x2D}, 5, FileKind::Pdf},
    {{0x49, 0x44, 0x33}, 3, FileKind::Mp3},
};

struct Brand {
  char text[5];
  FileKind kind;
  int priority;
};

// Image brands outrank the generic movie brands a still-image file also lists, and AVIF and
// JPEG XL outrank HEIF because their files name the HEIF structure brands as well.
constexpr Brand kBrands[] = {
    {"avif", FileKind::Avif, 3},     {"avis", FileKind::Avif, 3},
    {"jxl ", FileKind::JpegXl, 3},
    {"heic", FileKind::Heif, 2},     {"heim", FileKind::Heif, 2},
    {"heis", FileKind::Heif, 2},     {"heix", FileKind::Heif, 2},
    {"hevc", FileKind::Heif, 2},     {"hevx", FileKind::Heif, 2},
    {"mif1", FileKind::Heif, 2},     {"msf1", FileKind::Heif, 2},
    {"M4A ", FileKind::Mpeg4Audio, 0}, {"M4B ", FileKind::Mpeg4Audio, 0},
    {"M4P ", FileKind::Mpeg4Audio, 0},
    {"iso2", FileKind::Mp4, 0},      {"iso3", FileKind::Mp4, 0},
    {"iso4", FileKind::Mp4, 0},      {"iso5", FileKind::Mp4, 0},
    {"iso6", FileKind::Mp4, 0},      {"isom", FileKind::Mp4, 0},
    {"mp41", FileKind::Mp4, 0},      {"mp42", FileKind::Mp4, 0},
    {"avc1", FileKind::Mp4, 0},      {"dash", FileKind::Mp4, 0},
    {"f4v ", FileKind::Mp4, 0},      {"mmp4", FileKind::Mp4, 0},
    {"M4V ", FileKind::Mp4, 0},      {"M4VH", FileKind::Mp4, 0},
    {"M4VP", FileKind::Mp4, 0},      {"MSNV", FileKind::Mp4, 0},
    {"qt  ", FileKind::QuickTime, 0},
    {"3g2a", FileKind::ThreeGpp, 0}, {"3g2b", FileKind::ThreeGpp, 0},
    {"3g2c", FileKind::ThreeGpp, 0}, {"3gg6", FileKind::ThreeGpp, 0},
    {"3gp4", FileKind::ThreeGpp, 0}, {"3gp5", FileKind::ThreeGpp, 0},
    {"3gp6", FileKind::ThreeGpp, 0}, {"3gp7", FileKind::ThreeGpp, 0},
};

const Brand* find_brand(std::span<const std::uint8_t, 4> brand) {
  for (const Brand& b : kBrands)
    if (std::equal(brand.begin(), brand.end(), b.text,
                   [](std::uint8_t x, char y) { return x == static_cast<std::uint8_t>(y); }))
      return &b;
  return nullptr;
}

// The brand list of an ISO base media "ftyp" box, or nothing when no brand is known.
std::optional<FileKind> ftyp_kind(const Head& h, std::uint32_t box_size) {
  const Brand* best = nullptr;
  const auto consider = [&](std::size_t offset) {
    const Brand* b = find_brand(std::span<const std::uint8_t, 4>(h.data + offset, 4));
    if (b && (!best || b->priority > best->priority)) best = b;
  };
  if (!h.has(8, 4)) return std::nullopt;
  consider(8);
  // Brand lists can be long; the first few decide and the rest only cost time.
  const std::uint64_t end = std::min<std::uint64_t>({box_size, h.n, 144});
  for (std::uint64_t offset = 16; offset + 4 <= end; offset += 4)
    consider(static_cast<std::size_t>(offset));
  if (!best) return std::nullopt;
  return best->kind;
}

// An EBML file is WebM when its DocType element within the first bytes says so; any other
// EBML document is taken as Matroska.
FileKind ebml_kind(const Head& h, std::uint64_t len) {
  const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>({len, 64, h.n}));
  for (std::size_t j = 0; j + 1 < window; ++j) {
    if (h.u8(j) != 0x42 || h.u8(j + 1) != 0x82) continue;
    // DocType found: its size must be a one-byte length of 4 followed by "webm".
    if (j + 7 <= window && (h.u8(j + 2) & 0x80) != 0 && (h.u8(j + 2) & 0x7F) == 4 &&
        h.at(j + 3, "webm"))
      return FileKind::WebM;
    break;
  }
  return FileKind::Matroska;
}

FileKind ogg_kind(const Head& h, std::uint64_t len) {
  if (len < 27) return FileKind::None;
  if (!h.has(26, 1)) return FileKind::Ogg;
  const std::size_t packet = 27 + std::size_t{h.u8(26)};
  if (h.at(packet, "OpusHead")) return FileKind::OggOpus;
  static constexpr std::uint8_t kTheora[] = {0x80, 0x74, 0x68, 0x65, 0x6F, 0x72, 0x61};
  if (h.at(packet, kTheora)) return FileKind::OggTheora;
  return FileKind::Ogg;
}

FileKind mpeg_audio_kind(const Head& h, std::uint64_t len) {
  if (len < 3 || !h.has(0, 3) || h.u8(0) != 0xFF || h.u8(1) < 0xE0) return FileKind::None;
  const std::uint8_t b1 = h.u8(1);
  const std::uint8_t b2 = h.u8(2);
  switch ((b1 >> 1) & 3) {
    case 1:  // Layer III
      if ((b1 & 0x18) == 0x08 || b2 >= 0xF0 || (b2 & 0x0C) == 0x0C) return FileKind::None;
      return FileKind::Mp3;
    case 0:  // ADTS
      return b1 >= 0xF0 && (b2 & 0x3C) < 0x34 ? FileKind::Aac : FileKind::None;
    default:
      return FileKind::None;
  }
}

// The tests that look past the magic at fields of the header; nothing when none decides.
std::optional<FileKind> header_kind(const Head& h, std::uint64_t len) {
  if (h.at(0, "8BPS")) {
    if (len < 6) return FileKind::None;
    if (h.has(4, 2) && (h.be16(4) == 1 || h.be16(4) == 2)) return FileKind::Psd;
  }
  if (h.at(0, "BZh") && h.has(3, 1) && h.u8(3) >= '1' && h.u8(3) <= '9') return FileKind::Bzip2;
  if (h.at(0, "BM") && len >= 18 && h.has(0, 18)) {
    const std::uint32_t info_size = h.le32(14);
    const bool known_info = info_size == 12 || info_size == 16 || info_size == 40 ||
                            info_size == 52 || info_size == 56 || info_size == 64 ||
                            info_size == 108 || info_size == 124;
    if (known_info && h.le32(6) == 0) return FileKind::Bmp;
  }
  if (h.has(0, 4)) {
    const std::uint8_t b0 = h.u8(0), b1 = h.u8(1), b2 = h.u8(2), b3 = h.u8(3);
    if ((b0 == 'I' && b1 == 'I' && (b2 == 0x2A || b2 == 0x2B) && b3 == 0x00) ||
        (b0 == 'M' && b1 == 'M' && b2 == 0x00 && (b3 == 0x2A || b3 == 0x2B)))
      return FileKind::Tiff;
  }
  static constexpr std::uint8_t kIco[] = {0x00, 0x00, 0x01, 0x00};
  if (h.at(0, kIco)) {
    if (len < 6) return FileKind::None;
    if (len >= 10 && h.has(0, 10) && h.le16(4) != 0 && h.u8(9) == 0) return FileKind::Ico;
  }
  static constexpr std::uint8_t kCafe[] = {0xCA, 0xFE, 0xBA, 0xBE};
  if (h.at(0, kCafe)) {
    if (len < 8) return FileKind::None;
    // Java class files and fat Mach-O share the magic: a fat binary's next word is a small
    // architecture count, a class file's is its version, which starts at 45.
    if (h.has(4, 4)) return h.be32(4) < 45 ? FileKind::MachOUniversal : FileKind::JvmClass;
  }
  if (len >= 12 && h.has(0, 12)) {
    if (h.at(0, "FORM") && h.at(8, "AIF") && (h.u8(11) == 'C' || h.u8(11) == 'F'))
      return FileKind::Aiff;
    if (h.at(0, "RIFF")) {
      if (h.at(8, "AVI ")) return FileKind::Avi;
      if (h.at(8, "WAVE")) return FileKind::Wav;
      if (h.at(8, "WEBP")) return FileKind::Webp;
    }
  }
  static constexpr std::uint8_t kEbml[] = {0x1A, 0x45, 0xDF, 0xA3};
  if (h.at(0, kEbml)) return ebml_kind(h, len);
  if (h.at(0, "OggS")) return ogg_kind(h, len);
  return std::nullopt;
}

// Tests that need at least eight bytes: ISO base media boxes, tar and MPEG transport streams.
std::optional<FileKind> container_kind(const Head& h, std::uint64_t len) {
  if (h.at(4, "ftyp")) {
    if (len >= 12 && h.be32(0) >= 16)
      if (const auto kind = ftyp_kind(h, h.be32(0))) return kind;
  } else if ((h.at(4, "wide") || h.at(4, "mdat") || h.at(4, "moov")) && h.be32(0) >= 8) {
    return FileKind::QuickTime;
  }
  if (len > 262 && h.at(257, "ustar") && h.has(262, 1) &&
      (h.u8(262) == 0x00 || h.u8(262) == 0x20))
    return FileKind::Tar;
  if (h.has(0, 1) && h.u8(0) == 0x47 && len >= 189) {
    const bool synced = len >= 377 && h.has(376, 1) && h.u8(188) == 0x47 && h.u8(376) == 0x47;
    return synced ? FileKind::MpegTransportStream : FileKind::None;
  }
  return std::nullopt;
}

}  // namespace

FileKind sniff_brand_kind(std::span<const std::uint8_t, 4> brand) {
  const Brand* b = find_brand(brand);
  return b ? b->kind : FileKind::None;
}

FileKind sniff_file_kind(std::span<const std::uint8_t> bytes, std::uint64_t length) {
  const std::uint64_t len = length;
  const Head h{bytes.data(),
               static_cast<std::size_t>(std::min<std::uint64_t>({len, kWindow, bytes.size()}))};

  for (const Prefix& p : kPrefixes)
    if (h.at(0, std::span<const std::uint8_t>(p.bytes.data(), p.size))) return p.kind;

  if (len < 2) return FileKind::None;

  if (h.at(0, "MZ")) {
    if (len >= 64 && h.has(60, 4)) {
      const std::uint64_t pe = h.le32(60);
      static constexpr std::uint8_t kPe[] = {'P', 'E', 0x00, 0x00};
      if (h.at(pe, kPe)) return FileKind::WindowsPe;
    }
    return FileKind::DosMz;
  }

  if (len > 3) {
    if (const auto kind = header_kind(h, len)) return *kind;
    if (len >= 8)
      if (const auto kind = container_kind(h, len)) return *kind;
  }
  return mpeg_audio_kind(h, len);
}

}  // namespace tovira_raw
