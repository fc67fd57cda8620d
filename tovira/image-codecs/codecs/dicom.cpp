/*
 * Reads an uncompressed DICOM image. The file meta group is walked first to learn the transfer
 * syntax, then the data set is walked once and the positions of its top-level elements are
 * indexed, without copying values. Image attributes and pixel data are looked up in that index,
 * validated and held against the limits before the output is reserved. Samples are then fetched
 * one by one, brought to the range 0 to 1 and stored as 8 or 16 bits.
 */
#include "tovira/image-codecs/codecs/dicom.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include <fmt/format.h>

namespace tovira_image_codecs::dicom {
namespace {

constexpr CodecFormat kFormat = CodecFormat::Dicom;
constexpr std::uint32_t kUndefined = 0xFFFFFFFF;

std::unexpected<CodecError> malformed(std::string m) {
  return fail(CodecError::malformed(kFormat, std::move(m)));
}
std::unexpected<CodecError> unsupported(std::string m) {
  return fail(CodecError::unsupported(kFormat, std::move(m)));
}

std::uint16_t u16(Bytes b, std::size_t at, bool be) {
  return be ? std::uint16_t((b[at] << 8) | b[at + 1]) : std::uint16_t(b[at] | (b[at + 1] << 8));
}
// hi and lo are the first and second halves in file order; little endian swaps their roles. Bytes
// 01 02 03 04 give 0x01020304 when be is set and 0x04030201 otherwise.
std::uint32_t u32(Bytes b, std::size_t at, bool be) {
  const std::uint32_t hi = u16(b, at, be), lo = u16(b, at + 2, be);
  return be ? (hi << 16) | lo : (lo << 16) | hi;
}

// In explicit VR files these types are followed by two reserved bytes and a 32-bit length; for the
// rest a 16-bit length is read directly after the VR.
bool long_length_vr(char a, char b) {
  static constexpr std::string_view kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW",
                                               "SQ", "UC", "UN", "UR", "UT"};
  for (std::string_view v : kLong)
    if (v[0] == a && v[1] == b) return true;
  return false;
}

// The end of a value, saturating, so that a huge length compares as past any file.
std::size_t value_end(std::size_t offset, std::uint32_t length) {
  return length > std::numeric_limits<std::size_t>::max() - offset
             ? std::numeric_limits<std::size_t>::max()
             : offset + length;
}

std::uint32_t key(std::uint16_t group, std::uint16_t element) {
  return (std::uint32_t(group) << 16) | element;
}

// Invalid sequences become U+FFFD, so that a message can always show the text.
std::string lossy_utf8(Bytes b) {
  std::string out;
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    const std::size_t len = c < 0x80         ? 1
                            : (c >> 5) == 6  ? 2
                            : (c >> 4) == 14 ? 3
                            : (c >> 3) == 30 ? 4
                                             : 0;
    bool ok = len != 0 && i + len <= b.size();
    for (std::size_t j = 1; ok && j < len; ++j) ok = (b[i + j] & 0xC0) == 0x80;
    if (ok && len > 1) {
      // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
      // for four. The test below then refuses overlong forms, surrogates and values above
      // 0x10FFFF.
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (b[i + j] & 0x3F);
      static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is given up, so decoding resumes at the next: E9 74 becomes U+FFFD followed
      // by t.
      ++i;
    }
  }
  return out;
}

// Skips the content of an undefined-length element (a sequence or an item); nothing inside is
// indexed.
CodecStatus skip_undefined(Bytes file, std::size_t& pos, bool be, bool explicit_vr) {
  // Counts open sequences and items, starting with the one the caller has just entered. An
  // undefined length adds one and a delimiter takes one away, so deep nesting costs no stack.
  // Values of defined length are jumped over whole.
  int depth = 1;
  while (depth > 0) {
    auto h = read_dicom_element_header(file, pos, be, explicit_vr);
    if (!h) return fail(h.error());
    if (h->group == 0xFFFE && (h->element == 0xE00D || h->element == 0xE0DD)) {
      --depth;
    } else if (h->length == kUndefined) {
      ++depth;
    } else {
      const std::size_t end = value_end(pos, h->length);
      if (end > file.size()) return malformed("a value runs past the end of the file");
      pos = end;
    }
  }
  return {};
}

}  // namespace

const DicomIndexEntry* DicomElementIndex::find(std::uint16_t group,
                                               std::uint16_t element) const {
  const auto it = entries.find(key(group, element));
  return it == entries.end() ? nullptr : &it->second;
}

// Reads one tag and length and moves pos to the value; on failure pos stays where it was. The
// header takes 8 bytes, or 12 for the long types of explicit VR.
CodecResult<DicomElementHeader> read_dicom_element_header(Bytes file, std::size_t& pos,
                                                          bool be, bool explicit_vr) {
  const std::size_t start = pos;
  const std::size_t left = start <= file.size() ? file.size() - start : 0;
  if (left < 4) return malformed("truncated element tag");
  DicomElementHeader h;
  h.group = u16(file, start, be);
  h.element = u16(file, start + 2, be);
  // Items and delimiters carry no VR even in explicit files, so they must be caught before one is
  // read.
  if (h.group == 0xFFFE) {
    if (left < 8) return malformed("truncated item length");
    h.length = u32(file, start + 4, be);
    pos = start + 8;
    return h;
  }
  if (!explicit_vr) {
    if (left < 8) return malformed("truncated length");
    h.length = u32(file, start + 4, be);
    pos = start + 8;
    return h;
  }
  if (left < 6) return malformed("truncated VR");
  const char a = char(file[start + 4]), b = char(file[start + 5]);
  h.vr = std::array<char, 2>{a, b};
  if (long_length_vr(a, b)) {
    if (left < 8) return malformed("truncated VR");
    if (left < 12) return malformed("truncated length");
    h.length = u32(file, start + 8, be);
    pos = start + 12;
  } else {
    if (left < 8) return malformed("truncated length");
    h.length = u16(file, start + 6, be);
    pos = start + 8;
  }
  return h;
}

// Looks only in group 0028. An absent tag and a value cut off by the end of the file both give
// nullopt, which decode_dicom turns into a default or an error.
std::optional<std::uint16_t> read_dicom_u16(const DicomElementIndex& index,
                                            std::uint16_t element, bool be) {
  const DicomIndexEntry* e = index.find(0x0028, element);
  if (e == nullptr || e->offset > index.file.size() || index.file.size() - e->offset < 2)
    return std::nullopt;
  return u16(index.file, e->offset, be);
}

std::string read_dicom_text(Bytes value) {
  // Text is padded to an even length; left in place, the padding would break the exact comparisons
  // of the syntax and photometric strings.
  std::size_t n = value.size();
  while (n > 0 && (value[n - 1] == 0 || value[n - 1] == ' ')) --n;
  return lossy_utf8(value.first(n));
}

std::uint32_t fetch_dicom_sample(Bytes pixel_data, const DicomPixelLayout& l, std::uint64_t n,
                                 std::uint32_t c) {
  // Planar data holds all of one channel before the next. With 4 pixels of 3 samples, channel 2 of
  // pixel 1 is at 1 + 2 * 4 = 9 when planar and at 2 + 1 * 3 = 5 when interleaved. No bounds are
  // checked, so pixel_data must hold the whole image.
  std::uint64_t index = l.planar ? n + std::uint64_t(c) * l.pixels : c + n * l.samples_per_pixel;
  if (!l.sixteen_bit) return pixel_data[index];
  return u16(pixel_data, std::size_t(index * 2), l.big_endian);
}

// Appends x as one byte or, for any depth but 8, as two bytes in native order: 0.5 becomes 128 or
// 32768.
void store_normalized_sample(std::uint32_t bits_allocated, std::vector<std::uint8_t>& out,
                             double x) {
  if (bits_allocated == 8) {
    out.push_back(std::uint8_t(std::clamp(std::round(x * 255.0), 0.0, 255.0)));
    return;
  }
  const auto v = std::uint16_t(std::clamp(std::round(x * 65535.0), 0.0, 65535.0));
  std::uint8_t raw[2];
  std::memcpy(raw, &v, 2);
  out.insert(out.end(), raw, raw + 2);
}

CodecResult<CodecImage> decode_dicom(Bytes file, const DecodeLimits& limits) {
  const std::size_t size = file.size();
  if (size < 132 || std::memcmp(file.data() + 128, "DICM", 4) != 0)
    return malformed("not a DICOM file (no DICM magic)");

  // File meta group: explicit VR little endian whatever the data set uses.
  std::optional<std::string> syntax;
  std::optional<std::size_t> data_start;
  // The shortest element header takes 8 bytes, so a smaller file has no data set and fails later
  // on the missing Rows.
  if (size >= 140) {
    std::size_t pos = 132;
    for (;;) {
      const std::size_t tag_start = pos;
      auto h = read_dicom_element_header(file, pos, false, true);
      if (!h) return fail(h.error());
      if (h->group != 0x0002) {
        // The header just read belongs to the data set, which may use another encoding, so the
        // second walk starts again from its tag.
        data_start = tag_start;
        break;
      }
      if (h->length == kUndefined) return unsupported("undefined-length meta element");
      const std::size_t end = value_end(pos, h->length);
      if (end > size) return malformed("a meta element runs past the end of the file");
      if (h->element == 0x0010) syntax = read_dicom_text(file.subspan(pos, h->length));
      pos = end;
      if (size - pos < 8) break;
    }
  }

  bool be = false, explicit_vr = false;
  // Without a syntax element the data set is read as implicit VR little endian, which is also what
  // this UID stands for.
  if (syntax && *syntax != "1.2.840.10008.1.2") {
    if (*syntax == "1.2.840.10008.1.2.1")
      explicit_vr = true;
    else if (*syntax == "1.2.840.10008.1.2.2")
      explicit_vr = be = true;
    else
      return unsupported(fmt::format("transfer syntax {} (only uncompressed is read)", *syntax));
  }

  DicomElementIndex index{file, {}};
  if (data_start) {
    std::size_t pos = *data_start;
    while (pos < size) {
      auto h = read_dicom_element_header(file, pos, be, explicit_vr);
      if (!h) return fail(h.error());
      if (h->length != kUndefined) {
        const std::size_t end = value_end(pos, h->length);
        if (end > size) return malformed("an element value runs past the end of the file");
        // The first occurrence of a tag wins and later duplicates are ignored. Elements nested in
        // sequences are not indexed, so their Rows or pixel data cannot replace the image's own.
        index.entries.try_emplace(key(h->group, h->element),
                                  DicomIndexEntry{pos, h->length, h->vr});
        pos = end;
      } else if (h->group == 0x7FE0 && h->element == 0x0010) {
        return unsupported("encapsulated (compressed) pixel data");
      } else if (auto ok = skip_undefined(file, pos, be, explicit_vr); !ok) {
        return fail(ok.error());
      }
    }
  }

  const auto rows = read_dicom_u16(index, 0x0010, be);
  if (!rows) return malformed("missing Rows (0028,0010)");
  const auto columns = read_dicom_u16(index, 0x0011, be);
  if (!columns) return malformed("missing Columns (0028,0011)");
  const std::uint32_t spp = read_dicom_u16(index, 0x0002, be).value_or(1);
  const auto allocated_opt = read_dicom_u16(index, 0x0100, be);
  if (!allocated_opt) return malformed("missing BitsAllocated (0028,0100)");
  const std::uint32_t allocated = *allocated_opt;
  const std::uint32_t stored = read_dicom_u16(index, 0x0101, be).value_or(allocated);
  // The guard keeps a stored width of 0 from wrapping to a huge high bit; that width is refused
  // further down.
  const std::uint32_t high_bit =
      read_dicom_u16(index, 0x0102, be).value_or(stored == 0 ? 0 : stored - 1);
  if (high_bit >= allocated) return malformed("HighBit is outside the allocated bits");
  const bool is_signed = read_dicom_u16(index, 0x0103, be) == std::uint16_t(1);
  const bool planar = read_dicom_u16(index, 0x0006, be) == std::uint16_t(1);
  const DicomIndexEntry* pi = index.find(0x0028, 0x0004);
  if (pi == nullptr || value_end(pi->offset, pi->length) > size)
    return malformed("missing PhotometricInterpretation (0028,0004)");
  const std::string photometric = read_dicom_text(file.subspan(pi->offset, pi->length));
  const DicomIndexEntry* pixel_data = index.find(0x7FE0, 0x0010);
  if (pixel_data == nullptr) return unsupported("no pixel data (7FE0,0010)");
  if ((allocated != 8 && allocated != 16) || stored < 1 || stored > 16)
    return unsupported(fmt::format("{}-bit allocated / {}-bit stored samples", allocated, stored));
  const bool mono1 = photometric == "MONOCHROME1";
  const bool mono = mono1 || photometric == "MONOCHROME2";
  const bool ybr = photometric == "YBR_FULL";
  if (!mono && !ybr && photometric != "RGB")
    return unsupported(fmt::format("photometric interpretation {}", photometric));
  if (spp != (mono ? 1u : 3u))
    return unsupported(fmt::format("{} samples per pixel with {}", spp, photometric));
  if (ybr && allocated != 8)
    return unsupported(fmt::format("{}-bit {} (8-bit only)", allocated, photometric));
  const ColorLayout layout = mono ? ColorLayout::Gray : ColorLayout::Rgb;
  const SampleType type = allocated == 16 ? SampleType::U16 : SampleType::U8;
  if (auto ok = limits.check_image_size(*columns, *rows, layout, type); !ok)
    return fail(ok.error());

  const std::uint64_t pixels = std::uint64_t(*rows) * *columns;
  const std::uint64_t width_bytes = allocated == 16 ? 2 : 1;
  // Rows and Columns are 16-bit, so this product cannot overflow 64 bits; the sum can only on
  // a 32-bit size_t.
  const std::uint64_t needed = pixels * spp * width_bytes;
  if (needed > std::numeric_limits<std::size_t>::max() - pixel_data->offset)
    return fail(CodecError::limit("pixel data too large"));
  if (pixel_data->offset + needed > size) return malformed("pixel data is truncated");
  // Cut to exactly the bytes the loops below index, so whatever follows the image is left out.
  const Bytes samples = file.subspan(pixel_data->offset, std::size_t(needed));

  std::vector<std::uint8_t> out;
  try {
    // Output samples are as wide as their source, so needed is also the output size and the
    // appends below do not reallocate.
    out.reserve(std::size_t(needed));
  } catch (const std::bad_alloc&) {
    return fail(CodecError::limit("cannot allocate the image"));
  }
  const DicomPixelLayout px{pixels, spp, planar, allocated == 16, be};
  if (ybr) {
    for (std::uint64_t n = 0; n < pixels; ++n) {
      const double y = fetch_dicom_sample(samples, px, n, 0);
      // Chroma is stored with 128 as its zero: y = 100 with cb = cr = 128 gives 100 in all three
      // channels. Strong colours can leave 0..255 and are clamped.
      const double cb = double(fetch_dicom_sample(samples, px, n, 1)) - 128.0;
      const double cr = double(fetch_dicom_sample(samples, px, n, 2)) - 128.0;
      const double rgb[3] = {y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb};
      for (double v : rgb) store_normalized_sample(8, out, std::clamp(v, 0.0, 255.0) / 255.0);
    }
  } else {
    const std::uint32_t mask = (1u << stored) - 1;
    // Brings the stored bits down to bit 0: 12 stored bits with high bit 15 need a shift of 4,
    // with high bit 11 none. A high bit too low for the stored width gives 0 and not a wrapped
    // number.
    const std::uint32_t shift = high_bit + 1 < stored ? 0 : high_bit - stored + 1;
    // Flipping the sign bit turns two's complement into an ascending unsigned range: at 12 bits,
    // 0x800 (-2048) becomes 0, 0 becomes 2048 and 0x7FF becomes 4095.
    const std::uint32_t sign = is_signed ? 1u << (stored - 1) : 0;
    for (std::uint64_t n = 0; n < pixels; ++n)
      for (std::uint32_t c = 0; c < spp; ++c) {
        const std::uint32_t s = ((fetch_dicom_sample(samples, px, n, c) >> shift) & mask) ^ sign;
        // The stored range is spread over 0..1, so 4095 from 12 bits ends up as 65535 in a 16-bit
        // image.
        double x = std::min(double(s) / double(mask), 1.0);
        // MONOCHROME1 shows its lowest value as white, so it is inverted to fit a grey layout
        // where 0 is black.
        if (mono1) x = 1.0 - x;
        store_normalized_sample(allocated, out, x);
      }
  }
  return CodecImage::create(*columns, *rows, layout, type, std::move(out));
}

}  // namespace tovira_image_codecs::dicom
