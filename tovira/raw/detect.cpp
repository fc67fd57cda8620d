/*
 * Works out a file's raw format from fixed byte signatures first, then the TIFF header, then a
 * walk of the directory tree. detect_raw_format gathers a few shared facts, such as the upper-case
 * make and whether a directory looks raw, and tests them in a rule order where the first match
 * wins. Maker rules stand before the probes borrowed from other modules, and the general OtherTiff
 * rules come last. The helpers are stateless queries, so the order of the rules is what carries
 * the meaning.
 */
#include "tovira/raw/detect.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

#include "tovira/raw/cfatiff.h"
#include "tovira/raw/erf.h"
#include "tovira/raw/kodak.h"
#include "tovira/raw/mef.h"
#include "tovira/tiff/image.h"

namespace tovira_raw {

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view magic) {
  return bytes.size() >= at + magic.size() &&
         std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// An absent value gives 0 and a too large one gives the maximum, so 2^32 + 1 becomes 4294967295
// instead of wrapping to 1.
std::uint32_t saturate_u32(std::optional<std::uint64_t> v) {
  return v ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, UINT32_MAX)) : 0;
}

// An absent tag reads as 0, which matches none of the compression codes compared in this code.
std::uint16_t compression_of(const tovira_tiff::Ifd& ifd) {
  return ifd.get_u16(259).value_or(0);
}

std::optional<RawFormat> detect_by_magic(std::span<const std::uint8_t> b) {
  if (starts_with(b, 4, "ftypcrx ")) return RawFormat::Cr3;
  if (starts_with(b, 0, "FUJIFILMCCD-RAW")) return RawFormat::Raf;
  if (starts_with(b, 0, "IIRO") || starts_with(b, 0, "IIRS") || starts_with(b, 0, "MMOR"))
    return RawFormat::Orf;
  // The explicit length keeps the NUL in the comparison; a view built from the literal alone would
  // end before it.
  if (starts_with(b, 0, std::string_view("IIU\0", 4))) return RawFormat::Rw2;
  if (starts_with(b, 0, std::string_view("\0MRM", 4))) return RawFormat::Mrw;
  if (starts_with(b, 0, "FOVb")) return RawFormat::X3f;
  if (b.size() >= 14 && (starts_with(b, 0, "II") || starts_with(b, 0, "MM")) &&
      starts_with(b, 6, "HEAPCCDR"))
    return RawFormat::Crw;
  // A miss here is not final: a Canon file can still be claimed by the directory rule in
  // detect_raw_format.
  if (b.size() >= 10 && starts_with(b, 0, std::string_view("II*\0", 4)) && starts_with(b, 8, "CR"))
    return RawFormat::Cr2;
  return std::nullopt;
}

std::string upper_text(const tovira_tiff::TiffEntry* e) {
  if (!e) return {};
  std::string s;
  if (const auto* a = e->value.get<tovira_tiff::TiffValue::Ascii>()) {
    s = a->text.substr(0, a->text.find('\0'));
  } else if (auto bytes = e->as_bytes()) {
    // Text held as plain bytes is accepted too, and the search ends at the last byte if there is
    // no NUL.
    const auto* p = reinterpret_cast<const char*>(bytes->data());
    s.assign(p, std::find(p, p + bytes->size(), '\0'));
  }
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

tovira_tiff::TiffLimits raw_tiff_limits(std::uint64_t max_ifds) {
  tovira_tiff::TiffLimits l;
  l.max_ifds = max_ifds;
  l.max_depth = 10;
  l.max_entries_per_ifd = 8192;
  l.max_entries = 65536;
  l.follow_children = true;
  l.allow_maker_magic = true;
  return l;
}

tovira_tiff::TiffLimits single_ifd_limits() {
  tovira_tiff::TiffLimits l;
  l.max_ifds = 4;
  l.max_depth = 1;
  l.max_entries_per_ifd = 8192;
  l.max_entries = 65536;
  l.follow_children = false;
  l.allow_maker_magic = true;
  return l;
}

std::string upper_make(const tovira_tiff::Tiff& tiff) { return upper_text(tiff.find_entry(271)); }

bool contains_u16(std::uint16_t value, std::span<const std::uint16_t> samples) {
  return std::find(samples.begin(), samples.end(), value) != samples.end();
}

bool has_raw_ifd(const tovira_tiff::Tiff& tiff) {
  for (const tovira_tiff::Ifd* ifd : tiff.all_ifds()) {
    // An absent tag compares unequal, so a directory passes only if it really carries the CFA
    // photometric value.
    if (ifd->get_u64(262) == std::optional<std::uint64_t>{32803}) return true;
    if (ifd->contains(259)) {
      const std::uint16_t c = compression_of(*ifd);
      if (c == 32767 || c == 32769 || c == 32770 || c == 99 || c == 34713 || c == 65535) return true;
    }
    if (ifd->contains(28688) || ifd->contains(33421) || ifd->contains(33422)) return true;
  }
  return false;
}

bool has_sony_layout(const tovira_tiff::Tiff& tiff) {
  for (const tovira_tiff::Ifd* ifd : tiff.all_ifds())
    if ((ifd->contains(259) && compression_of(*ifd) == 32767) || ifd->contains(28688)) return true;
  return false;
}

bool pentax_maker_note(const tovira_tiff::Tiff& tiff, std::span<const std::uint8_t> bytes) {
  const tovira_tiff::Ifd* exif = tiff.exif_ifd();
  if (!exif) return false;
  const tovira_tiff::TiffEntry* note = exif->entry(37500);
  // Testing the offset first means the cast below cannot cut it short and the sum in starts_with
  // cannot wrap.
  if (!note || note->offset > bytes.size()) return false;
  const auto at = static_cast<std::size_t>(note->offset);
  return starts_with(bytes, at, std::string_view("AOC\0", 4)) ||
         starts_with(bytes, at, std::string_view("PENTAX \0", 8));
}

bool is_sizeless_ifd0(const tovira_tiff::Ifd& ifd0) {
  return !ifd0.contains(256) && !ifd0.contains(257) && (ifd0.contains(513) || ifd0.contains(330));
}

bool has_leaf_block(const tovira_tiff::Ifd& ifd0) {
  if (!ifd0.contains(34310)) return false;
  const auto spp = ifd0.get_u64(277);
  // A missing count passes as one sample per pixel, the TIFF default.
  return !spp || *spp == 1;
}

std::optional<PrivateRaw> find_private_raw(const tovira_tiff::Tiff& tiff, std::uint64_t file_length) {
  // Needs at least one top-level directory, since front() on an empty list is undefined;
  // detect_raw_format checks this before calling.
  const tovira_tiff::Ifd& ifd0 = tiff.ifds.front();
  const std::uint32_t w0 = saturate_u32(ifd0.get_u64(256));
  const std::uint32_t h0 = saturate_u32(ifd0.get_u64(257));
  if (w0 == 0 || h0 == 0) return std::nullopt;
  // Widened to 64 bits because four times a 32-bit size may not fit in 32.
  const std::uint64_t w4 = 4ull * w0, h4 = 4ull * h0;

  std::optional<PrivateRaw> best;
  std::uint64_t best_area = 0;
  for (const tovira_tiff::Ifd& child : ifd0.sub_ifds) {
    if (!tovira_tiff::image::ImageLayout::from_ifd(child)) continue;
    const auto w = child.get_u64(256), h = child.get_u64(257);
    if (!w || !h) continue;
    const std::uint32_t cw = saturate_u32(w), ch = saturate_u32(h);
    if (cw < w4 || ch < h4) continue;
    const std::uint64_t area = std::uint64_t{cw} * ch;
    // The strict comparison keeps the earlier child when two areas are equal.
    if (!best || area > best_area) {
      best = PrivateRaw{w0, h0, cw, ch};
      best_area = area;
    }
  }
  if (best) return best;

  const tovira_tiff::Ifd* exif = tiff.exif_ifd();
  if (!exif) return std::nullopt;
  const auto xw_tag = exif->get_u64(40962), xh_tag = exif->get_u64(40963);
  if (!xw_tag || !xh_tag) return std::nullopt;
  const std::uint32_t xw = saturate_u32(xw_tag), xh = saturate_u32(xh_tag);
  if (xw < w4 || xh < h4) return std::nullopt;

  // Keyed by offset so that data listed by several directories counts once; if the counts differ,
  // the last one read stays.
  std::map<std::uint64_t, std::uint64_t> chunks;
  for (const tovira_tiff::Ifd* ifd : tiff.all_ifds()) {
    auto layout = tovira_tiff::image::ImageLayout::from_ifd(*ifd);
    if (!layout) continue;
    for (const auto& c : layout->chunks(file_length)) chunks[c.offset] = c.byte_count;
  }
  std::uint64_t sum = 0;
  for (const auto& [offset, count] : chunks)
    if (__builtin_add_overflow(sum, count, &sum)) sum = UINT64_MAX;
  // A sum that saturated or exceeds the file length leaves 0 unaccounted bytes rather than a
  // wrapped difference.
  const std::uint64_t unaccounted = file_length > sum ? file_length - sum : 0;
  // Asks for at least one unlisted bit per pixel: 6000 x 4000 needs 3,000,000 unlisted bytes. The
  // first test accepts the sizes for which multiplying by 8 would overflow.
  if (unaccounted >= (std::uint64_t{1} << 61) || unaccounted * 8 >= std::uint64_t{xw} * xh)
    return PrivateRaw{w0, h0, xw, xh};
  return std::nullopt;
}

std::optional<RawFormat> detect_raw_format(std::span<const std::uint8_t> bytes) {
  if (auto f = detect_by_magic(bytes)) return f;
  if (!tovira_tiff::parse_header(bytes, true)) return std::nullopt;
  auto parsed = tovira_tiff::parse_tiff(bytes, raw_tiff_limits(256));
  if (!parsed || parsed->ifds.empty()) return std::nullopt;
  const tovira_tiff::Tiff& tiff = *parsed;
  const tovira_tiff::Ifd& ifd0 = tiff.ifds.front();
  // Must come before the maker rules, because a DNG can carry a camera maker's name and would then
  // match one of them.
  if (ifd0.contains(50706)) return RawFormat::Dng;

  const std::string make = upper_make(tiff);
  // Only the start has to match, so a longer make such as NIKON CORPORATION passes.
  const auto make_is = [&](std::string_view name) { return make.starts_with(name); };
  const bool raw = has_raw_ifd(tiff);
  const tovira_tiff::Ifd* exif = tiff.exif_ifd();
  const bool exif_cfa = raw || (exif && exif->contains(41730));
  // Wider than raw: compression codes 32771 to 32773 count here but not in has_raw_ifd. Only the
  // Samsung rule for Srw uses it.
  bool maker_compression = raw;
  if (!maker_compression) {
    for (const tovira_tiff::Ifd* ifd : tiff.all_ifds()) {
      if (!ifd->contains(259)) continue;
      const std::uint16_t c = compression_of(*ifd);
      if (c >= 32769 && c <= 32773) maker_compression = true;
    }
  }

  // Looks at the fourth top-level directory, so the size test has to come before the index.
  if (make_is("CANON") && tiff.ifds.size() >= 4 && tiff.ifds[3].contains(259) &&
      compression_of(tiff.ifds[3]) == 6)
    return RawFormat::Cr2;
  // The whole tree is counted here: a single directory means Nrw, two or more mean Nef.
  if (make_is("NIKON") && raw) return tiff.all_ifds().size() >= 2 ? RawFormat::Nef : RawFormat::Nrw;
  if (make_is("SONY")) {
    // One of three signs is enough: a raw directory, a depth of 12 or 14 bits in IFD0, or the one
    // model matched by name together with its IFD0 tags.
    bool sony_ok = raw;
    if (!sony_ok) {
      const auto bits = ifd0.get_u64_vec(258);
      sony_ok = bits && std::any_of(bits->begin(), bits->end(), [](std::uint64_t b) { return b == 12 || b == 14; });
    }
    if (!sony_ok) {
      const auto* model_entry = tiff.find_entry(272);
      std::string model = model_entry ? model_entry->to_string().value_or("") : "";
      // Strips leading blanks only; what remains must equal the model name in full, apart from
      // letter case.
      const auto first = model.find_first_not_of(" \t\r\n\f\v");
      model = first == std::string::npos ? "" : model.substr(first);
      for (char& c : model)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      sony_ok = model == "DSLR-A100" && ifd0.contains(259) && compression_of(ifd0) == 6 &&
                ifd0.contains(330);
    }
    if (sony_ok) return RawFormat::Arw;
  }
  if (make_is("HASSELBLAD") && has_sony_layout(tiff)) return RawFormat::Arw;
  if ((make_is("PENTAX") || make_is("RICOH")) && exif_cfa) return RawFormat::Pef;
  // Stands before the next rule because a Samsung file with a raw directory can satisfy both, and
  // the maker note then decides for Pef.
  if (make_is("SAMSUNG") && exif_cfa && pentax_maker_note(tiff, bytes)) return RawFormat::Pef;
  if (make_is("SAMSUNG") && maker_compression) return RawFormat::Srw;
  if (erf::find_raw_ifd(tiff, bytes.size())) return RawFormat::Erf;
  if (mef::find_raw_ifd(tiff, bytes.size())) return RawFormat::Mef;
  if (kodak::raw_ifd(tiff, bytes)) return RawFormat::KodakDcs;
  if (dng::is_cfa_tiff(tiff, bytes)) return RawFormat::CfaTiff;
  // From here on each match ends in OtherTiff, which decode_raw refuses, so a rule for a decodable
  // format has to stand above this line.
  if (raw) return RawFormat::OtherTiff;
  if (find_private_raw(tiff, bytes.size())) return RawFormat::OtherTiff;
  if (is_sizeless_ifd0(ifd0)) return RawFormat::OtherTiff;
  if (has_leaf_block(ifd0)) return RawFormat::OtherTiff;
  return std::nullopt;
}

}  // namespace tovira_raw
