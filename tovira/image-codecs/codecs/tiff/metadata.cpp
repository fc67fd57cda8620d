/*
 * Turns one parsed TIFF page into a TiffMetadata. Plain tags are read from the page's own field
 * list, while for the first directory the Photoshop blocks come from a separate raw walk over the
 * file bytes. EXIF takes two steps: collect_exif_tags copies raw field values out of the source,
 * and write_exif lays them out again as a small classic TIFF with new offsets. Copied values keep
 * the source byte order, so the rebuilt block has to be written in that same order.
 */
#include "tovira/image-codecs/codecs/tiff/metadata.h"

#include <algorithm>
#include <cmath>

namespace tovira_image_codecs::tiff {
namespace {

// These four TIFF types are one byte wide, so for them a field's count is also its length in
// bytes. find_photoshop_blocks relies on that when it uses the count as a size.
bool blob_type(std::uint16_t t) { return t == 1 || t == 2 || t == 6 || t == 7; }

std::optional<std::vector<std::uint8_t>> field_bytes(const TiffSource& s, const TiffField& f) {
  auto b = s.blob(f);
  if (!b) return std::nullopt;
  return std::vector<std::uint8_t>(b->begin(), b->end());
}

// Writes the low 16 bits of v into space that must already exist in out. For 42 the bytes are 2A
// 00 when le is set and 00 2A otherwise.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v, bool le) {
  out[at + (le ? 0 : 1)] = std::uint8_t(v);
  out[at + (le ? 1 : 0)] = std::uint8_t(v >> 8);
}
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v, bool le) {
  for (int i = 0; i < 4; ++i) out[at + (le ? i : 3 - i)] = std::uint8_t(v >> (8 * i));
}

// Copies raw values that fit both the file and the remaining budget, and charges each one to the
// caller's budget. With only_text_tags set it keeps the seven listed tags; without it, it takes
// all but the directory pointers. A field that does not fit is skipped rather than ending the
// loop, so a later, smaller one can still be copied.
void copy_fields(const TiffSource& s, const Fields& fields, std::uint64_t& budget,
                 std::vector<CopiedField>& out, bool only_text_tags) {
  static constexpr std::uint16_t kIfd0[] = {270, 271, 272, 305, 306, 315, 33432};
  for (const TiffField& f : fields) {
    if (out.size() >= 1024) break;
    if (only_text_tags && std::find(std::begin(kIfd0), std::end(kIfd0), f.tag) == std::end(kIfd0))
      continue;
    // These tags hold offsets of further directories in the source file. Copied as they are, they
    // would point at unrelated bytes in the rebuilt block.
    if (!only_text_tags && (f.tag == 34665 || f.tag == 34853 || f.tag == 40965)) continue;
    const std::uint32_t size = type_size(f.field_type);
    std::uint64_t total = 0, end = 0;
    // The count must fit the 32-bit count of CopiedField, and an unknown type has size 0. Both
    // overflow checks come before the comparison with the file length, so a wrapped end cannot
    // pass as a small one.
    if (f.count >= (std::uint64_t{1} << 32) || size == 0 ||
        __builtin_mul_overflow(f.count, size, &total) ||
        __builtin_add_overflow(f.value_pos, total, &end) || end > s.len() || total > budget)
      continue;
    budget -= total;
    CopiedField c;
    c.tag = f.tag;
    c.field_type = f.field_type;
    c.count = std::uint32_t(f.count);
    c.value.assign(s.data.begin() + std::ptrdiff_t(f.value_pos), s.data.begin() + std::ptrdiff_t(end));
    out.push_back(std::move(c));
  }
}

}  // namespace

// Walks the entries of the first directory directly. A later entry with the same tag replaces an
// earlier one, and a truncated entry or a matching value outside the file discards both blocks,
// even one already found.
PhotoshopBlocks find_photoshop_blocks(Bytes file) {
  PhotoshopBlocks out;
  auto src = parse_header(file);
  if (!src) return out;
  const TiffSource& s = *src;
  const std::uint64_t off = s.first_ifd;
  std::optional<std::uint64_t> count =
      s.big_tiff ? s.u64(off) : s.u16(off).transform([](auto v) { return std::uint64_t(v); });
  if (!count) return out;
  // A BigTIFF entry is 20 bytes with an 8-byte value cell; a classic entry is 12 bytes with a
  // 4-byte cell.
  const std::uint64_t entry = s.big_tiff ? 20 : 12, cell = s.big_tiff ? 8 : 4;
  const std::uint64_t first = off + (s.big_tiff ? 8 : 2);
  PhotoshopBlocks found;
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(*count, 4096); ++i) {
    const std::uint64_t at = first + i * entry;
    auto tag = s.u16(at), type = s.u16(at + 2);
    auto n = s.big_tiff ? s.u64(at + 4) : s.u32(at + 4).transform([](auto v) { return std::uint64_t(v); });
    if (!tag || !type || !n || at + entry > s.len()) return {};
    if ((*tag != 34377 && *tag != 37724) || !blob_type(*type)) continue;
    // A value that fits the cell is stored in the entry itself, otherwise the cell holds its
    // offset. In a classic file, 3 bytes sit at at + 8, while for 10 bytes the 32-bit number at at
    // + 8 says where they are. The dereferences hold because the whole entry was checked to lie
    // inside the file.
    const std::uint64_t pos = *n <= cell ? at + (s.big_tiff ? 12 : 8)
                                         : (s.big_tiff ? *s.u64(at + 12) : *s.u32(at + 8));
    // Testing pos first keeps the subtraction from wrapping, and subtracting avoids an overflow in
    // pos + *n.
    if (pos > s.len() || *n > s.len() - pos) return {};
    std::vector<std::uint8_t> bytes(file.begin() + std::ptrdiff_t(pos),
                                    file.begin() + std::ptrdiff_t(pos + *n));
    (*tag == 34377 ? found.resources : found.layers) = std::move(bytes);
  }
  return found;
}

CodecResult<TiffSource> exif_source(Bytes file) { return parse_header(file); }

ExifTags collect_exif_tags(const TiffSource& s) {
  ExifTags tags;
  if (s.big_tiff) return tags;
  // One budget, at most 4 MiB or the file length, is shared by all three directories. It is spent
  // in call order: first directory, then GPS, then Exif.
  std::uint64_t budget = std::min<std::uint64_t>(s.len(), 4194304);
  auto ifd0 = read_directory(s, s.first_ifd);
  if (!ifd0) return tags;
  copy_fields(s, ifd0->fields, budget, tags.ifd0, true);
  auto sub = [&](std::uint16_t pointer, std::vector<CopiedField>& out) {
    const TiffField* f = find(ifd0->fields, pointer);
    if (!f) return;
    auto at = s.unsigned_at(*f, 0);
    // A pointer back to the first directory would copy that directory's fields in as camera data.
    if (!at || *at == s.first_ifd) return;
    auto dir = read_directory(s, *at);
    if (dir) copy_fields(s, dir->fields, budget, out, false);
  };
  sub(34853, tags.gps);
  sub(34665, tags.exif);
  return tags;
}

// Builds header, first directory, Exif directory and GPS directory in that order. The pointers to
// the last two are needed before those directories are written, so their positions are computed in
// advance, and dir_size must agree byte for byte with what write_dir appends.
std::vector<std::uint8_t> write_exif(const ExifTags& tags, bool le) {
  // Two bytes of entry count, 12 per entry and 4 for the next-directory offset, plus each value
  // longer than 4 bytes, padded to even length.
  auto dir_size = [](const std::vector<CopiedField>& fields, std::size_t extra) {
    std::size_t size = 2 + 12 * (fields.size() + extra) + 4;
    for (const CopiedField& f : fields)
      if (f.value.size() > 4) size += f.value.size() + (f.value.size() % 2);
    return size;
  };
  const bool has_exif = !tags.exif.empty(), has_gps = !tags.gps.empty();
  const std::size_t extra0 = (has_exif ? 1 : 0) + (has_gps ? 1 : 0);
  // With one 5-byte field in the first directory and only an Exif directory to follow, dir_size
  // gives 2 + 24 + 4 + 6 = 36, so the Exif directory starts at 44.
  const std::size_t exif_at = 8 + dir_size(tags.ifd0, extra0);
  const std::size_t gps_at = exif_at + (has_exif ? dir_size(tags.exif, 0) : 0);
  std::vector<std::uint8_t> out(8);
  out[0] = out[1] = le ? 'I' : 'M';
  put16(out, 2, 42, le);
  put32(out, 4, 8, le);
  auto write_dir = [&](std::vector<CopiedField> fields) {
    // TIFF wants entries in ascending tag order, and the pointer fields were appended at the end.
    // Sorting leaves the total size unchanged, so the precomputed positions still hold.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const CopiedField& a, const CopiedField& b) { return a.tag < b.tag; });
    const std::size_t start = out.size();
    // The resize fills with zeros. That leaves the next-directory offset at 0, which ends the
    // chain, and pads inline values shorter than 4 bytes.
    out.resize(start + 2 + 12 * fields.size() + 4);
    put16(out, start, std::uint32_t(fields.size()), le);
    std::size_t data = out.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const CopiedField& f = fields[i];
      const std::size_t e = start + 2 + 12 * i;
      put16(out, e, f.tag, le);
      put16(out, e + 2, f.field_type, le);
      put32(out, e + 4, f.count, le);
      if (f.value.size() <= 4) {
        std::copy(f.value.begin(), f.value.end(), out.begin() + std::ptrdiff_t(e + 8));
      } else {
        put32(out, e + 8, std::uint32_t(data), le);
        out.insert(out.end(), f.value.begin(), f.value.end());
        if (f.value.size() % 2) out.push_back(0);
        data = out.size();
      }
    }
  };
  std::vector<CopiedField> ifd0 = tags.ifd0;
  // Adds a pointer as a single 32-bit value. Its 4 bytes stay inline, which is why dir_size counts
  // just 12 bytes for each extra entry.
  auto pointer = [&](std::uint16_t tag, std::size_t at) {
    CopiedField f;
    f.tag = tag;
    f.field_type = 4;
    f.count = 1;
    f.value.resize(4);
    put32(f.value, 0, std::uint32_t(at), le);
    ifd0.push_back(std::move(f));
  };
  if (has_exif) pointer(34665, exif_at);
  if (has_gps) pointer(34853, gps_at);
  write_dir(std::move(ifd0));
  if (has_exif) write_dir(tags.exif);
  if (has_gps) write_dir(tags.gps);
  return out;
}

TiffMetadata read_metadata(const TiffSource& s, const TiffPage& page) {
  TiffMetadata out;
  const Fields& f = page.fields;
  if (const TiffField* icc = find(f, 34675)) {
    if (auto b = s.blob(*icc); b && !b->empty()) out.icc_profile.emplace(b->begin(), b->end());
  }
  if (auto xmp = s.text(f, 700)) out.metadata.xmp.emplace(xmp->begin(), xmp->end());
  // Unit 2 is the inch, also the default when the tag is absent or unreadable. Unit 3 is the
  // centimetre, so 100 per centimetre becomes 254 per inch. Other units leave the resolution
  // unset.
  std::uint64_t unit = 2;
  if (const TiffField* u = find(f, 296)) unit = s.unsigned_at(*u, 0).value_or(2);
  const TiffField* xr = find(f, 282);
  const TiffField* yr = find(f, 283);
  if (xr && yr) {
    auto x = s.real_at(*xr, 0), y = s.real_at(*yr, 0);
    if (x && y && *x > 0 && *y > 0 && std::isfinite(*x) && std::isfinite(*y)) {
      if (unit == 2) out.metadata.resolution = std::pair{float(*x), float(*y)};
      else if (unit == 3) out.metadata.resolution = std::pair{float(*x * 2.54), float(*y * 2.54)};
    }
  }
  static constexpr std::pair<std::uint16_t, const char*> kText[] = {
      {270, "Description"}, {271, "Make"}, {272, "Model"}, {305, "Software"},
      {306, "DateTime"}, {315, "Artist"}, {33432, "Copyright"}};
  for (auto [tag, key] : kText)
    if (auto t = s.text(f, tag)) out.metadata.text.emplace_back(key, std::move(*t));
  const bool first = page.ifd_offset == s.first_ifd;
  if (first) {
    PhotoshopBlocks blocks = find_photoshop_blocks(s.data);
    out.metadata.photoshop_resources = std::move(blocks.resources);
    out.metadata.photoshop_layers = std::move(blocks.layers);
    if (!s.big_tiff) {
      ExifTags tags = collect_exif_tags(s);
      // The text tags alone do not produce an EXIF block; at least one Exif or GPS field is
      // needed. The source's byte order is passed on because the copied values are still in it.
      if (!tags.exif.empty() || !tags.gps.empty()) out.metadata.exif = write_exif(tags, s.little_endian);
    }
  } else {
    if (const TiffField* r = find(f, 34377)) out.metadata.photoshop_resources = field_bytes(s, *r);
    if (const TiffField* l = find(f, 37724)) out.metadata.photoshop_layers = field_bytes(s, *l);
  }
  return out;
}

}  // namespace tovira_image_codecs::tiff
