// The metadata of exported files. Everything here is byte copying and in-place patching of
// fixed-size fields: nothing is decoded or re-encoded, and malformed source metadata is carried
// as far as it can be read (an EXIF that no reader could follow is written anew from what was
// read, and what that leaves behind is told), never a reason to fail an export.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "engine/exif.h"
#include "engine/jpeg/jpeg.h"
#include "engine/text_util.h"

namespace engine::jpeg {
namespace {

bool starts_with(Bytes b, std::size_t at, std::string_view s) {
  return at <= b.size() && b.size() - at >= s.size() &&
         std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

constexpr std::string_view kExifId("Exif\0\0", 6);

// ---- the sRGB profile -------------------------------------------------------------------------

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put_sig(std::vector<std::uint8_t>& b, const char (&s)[5]) { b.insert(b.end(), s, s + 4); }
void set32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

std::vector<std::uint8_t> xyz_type(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  std::vector<std::uint8_t> t;
  put_sig(t, "XYZ ");
  put32(t, 0);
  put32(t, x);
  put32(t, y);
  put32(t, z);
  return t;
}

// ICC 2 textDescriptionType: the ASCII description, empty Unicode and ScriptCode parts.
std::vector<std::uint8_t> desc_type(std::string_view text) {
  std::vector<std::uint8_t> t;
  put_sig(t, "desc");
  put32(t, 0);
  put32(t, static_cast<std::uint32_t>(text.size() + 1));
  t.insert(t.end(), text.begin(), text.end());
  t.push_back(0);
  put32(t, 0);  // Unicode language code
  put32(t, 0);  // Unicode count
  put16(t, 0);  // ScriptCode code
  t.push_back(0);  // ScriptCode count
  t.insert(t.end(), 67, 0);
  return t;
}

std::vector<std::uint8_t> text_type(std::string_view text) {
  std::vector<std::uint8_t> t;
  put_sig(t, "text");
  put32(t, 0);
  t.insert(t.end(), text.begin(), text.end());
  t.push_back(0);
  return t;
}

std::vector<std::uint8_t> srgb_curve() {
  std::vector<std::uint8_t> t;
  put_sig(t, "curv");
  put32(t, 0);
  put32(t, 1024);
  for (int i = 0; i < 1024; ++i) {
    const double x = i / 1023.0;
    const double y = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    put16(t, static_cast<std::uint16_t>(std::lround(65535.0 * y)));
  }
  return t;
}

std::vector<std::uint8_t> build_srgb_profile() {
  struct Tag {
    const char* sig;
    int element;  // index into elements
  };
  std::vector<std::vector<std::uint8_t>> elements;
  elements.push_back(desc_type("sRGB IEC61966-2.1"));
  elements.push_back(text_type("No copyright, use freely"));
  elements.push_back(xyz_type(0xF6D6, 0x10000, 0xD32D));
  elements.push_back(xyz_type(0x6FA3, 0x38F6, 0x0391));
  elements.push_back(xyz_type(0x6294, 0xB785, 0x18DC));
  elements.push_back(xyz_type(0x24A1, 0x0F85, 0xB6D4));
  elements.push_back(srgb_curve());
  const Tag tags[] = {{"desc", 0}, {"cprt", 1}, {"wtpt", 2}, {"rXYZ", 3}, {"gXYZ", 4},
                      {"bXYZ", 5}, {"rTRC", 6}, {"gTRC", 6}, {"bTRC", 6}};
  constexpr std::size_t kTags = std::size(tags);

  std::vector<std::uint8_t> p(128, 0);
  set32(p, 8, 0x02200000);
  std::memcpy(p.data() + 12, "mntrRGB XYZ ", 12);
  std::memcpy(p.data() + 36, "acsp", 4);
  set32(p, 68, 0xF6D6);
  set32(p, 72, 0x10000);
  set32(p, 76, 0xD32D);
  put32(p, static_cast<std::uint32_t>(kTags));
  const std::size_t table = p.size();
  p.resize(table + 12 * kTags, 0);
  std::vector<std::uint32_t> offsets(elements.size());
  for (std::size_t e = 0; e < elements.size(); ++e) {
    while (p.size() % 4 != 0) p.push_back(0);
    offsets[e] = static_cast<std::uint32_t>(p.size());
    p.insert(p.end(), elements[e].begin(), elements[e].end());
  }
  while (p.size() % 4 != 0) p.push_back(0);
  for (std::size_t i = 0; i < kTags; ++i) {
    const std::size_t at = table + 12 * i;
    std::memcpy(p.data() + at, tags[i].sig, 4);
    set32(p, at + 4, offsets[static_cast<std::size_t>(tags[i].element)]);
    set32(p, at + 8, static_cast<std::uint32_t>(elements[static_cast<std::size_t>(tags[i].element)].size()));
  }
  set32(p, 0, static_cast<std::uint32_t>(p.size()));
  return p;
}

const std::vector<std::uint8_t>& profile_bytes() {
  static const std::vector<std::uint8_t> profile = build_srgb_profile();
  return profile;
}

const std::vector<std::uint8_t>& segment_bytes() {
  static const std::vector<std::uint8_t> segment = [] {
    const auto& profile = profile_bytes();
    std::vector<std::uint8_t> s = {0xFF, 0xE2};
    put16(s, static_cast<std::uint16_t>(16 + profile.size()));
    const std::string_view id("ICC_PROFILE\0", 12);
    s.insert(s.end(), id.begin(), id.end());
    s.push_back(1);
    s.push_back(1);
    s.insert(s.end(), profile.begin(), profile.end());
    return s;
  }();
  return segment;
}

// The source's segments that an export carries. A four-component (CMYK) photo is decoded to
// sRGB, so its profile, which describes ink, is left behind for the program's sRGB one.
std::vector<Bytes> carried_segments(Bytes source) {
  std::vector<Bytes> kept = segments(source);
  if (frame_components(source) == 4) {
    std::erase_if(kept, [](Bytes seg) {
      return seg.size() >= 16 && seg[1] == 0xE2 && starts_with(seg, 4, "ICC_PROFILE");
    });
  }
  return kept;
}

bool carries_icc(std::span<const Bytes> kept) {
  for (const Bytes seg : kept) {
    if (seg.size() >= 19 && seg[1] == 0xE2 && starts_with(seg, 4, "ICC_PROFILE")) return true;
  }
  return false;
}

// ---- TIFF access in either byte order ---------------------------------------------------------

std::optional<std::uint16_t> rd16(Bytes t, bool be, std::uint64_t at) {
  if (at > t.size() || t.size() - at < 2) return std::nullopt;
  const std::uint16_t a = t[at], b = t[at + 1];
  return static_cast<std::uint16_t>(be ? (a << 8) | b : (b << 8) | a);
}

std::optional<std::uint32_t> rd32(Bytes t, bool be, std::uint64_t at) {
  if (at > t.size() || t.size() - at < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | t[at + static_cast<std::uint64_t>(be ? i : 3 - i)];
  return v;
}

void wr16(std::span<std::uint8_t> t, bool be, std::size_t at, std::uint16_t v) {
  t[at] = static_cast<std::uint8_t>(be ? v >> 8 : v);
  t[at + 1] = static_cast<std::uint8_t>(be ? v : v >> 8);
}

void wr32(std::span<std::uint8_t> t, bool be, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    const int shift = be ? 24 - 8 * i : 8 * i;
    t[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> shift);
  }
}

std::uint64_t type_size(std::uint16_t type) {
  static constexpr std::uint8_t kSizes[] = {2, 4, 8, 1, 1, 2, 4, 8, 4, 8};  // types 3..12
  return type >= 3 && type <= 12 ? kSizes[type - 3] : 1;
}

// What keeps a directory walk from its end, gravest last. `cut`: data that merely runs past the
// segment (an out-of-line value, a directory's own entries), where a reader of the block stops as
// it would in the source. The others leave what no reader can follow, or what the walk did not
// see: `deep`, a tenth directory, the ones after it unread; `loop`, a directory that leads back to
// one already read; `pointer`, a directory past the data; `header`, no TIFF header.
enum class Fault : std::uint8_t { none, cut, deep, loop, pointer, header };

struct Walk {
  std::vector<std::uint32_t> visited;
  Fault fault = Fault::none;
  void note(Fault f) { fault = std::max(fault, f); }
};

// The walk goes on past a fault where it can, so that a cut value does not hide a loop behind it;
// any fault gives no extent.
std::optional<IfdExtent> walk(Bytes t, bool be, std::uint32_t offset, Walk& w) {
  if (std::find(w.visited.begin(), w.visited.end(), offset) != w.visited.end()) {
    w.note(Fault::loop);
    return std::nullopt;
  }
  if (w.visited.size() >= 9) {
    w.note(Fault::deep);
    return std::nullopt;
  }
  w.visited.push_back(offset);
  const auto n = rd16(t, be, offset);
  if (!n) {
    w.note(Fault::pointer);
    return std::nullopt;
  }
  bool whole = true;
  const std::uint64_t entries = static_cast<std::uint64_t>(offset) + 2;
  std::uint64_t extent = entries + 12ULL * *n + 4;
  for (std::uint64_t i = 0; i < *n; ++i) {
    const std::uint64_t e = entries + 12 * i;
    if (e > t.size() || t.size() - e < 12) {
      w.note(Fault::cut);
      return std::nullopt;
    }
    const std::uint16_t tag = *rd16(t, be, e);
    const std::uint16_t type = *rd16(t, be, e + 2);
    const std::uint32_t count = *rd32(t, be, e + 4);
    const std::uint32_t field = *rd32(t, be, e + 8);
    const std::uint64_t size = static_cast<std::uint64_t>(count) * type_size(type);
    if (size > 4) {
      if (field > t.size() || t.size() - field < size) {
        w.note(Fault::cut);
        whole = false;
      } else {
        extent = std::max(extent, static_cast<std::uint64_t>(field) + size);
      }
    }
    if (tag == 273 || tag == 330 || tag == 513) extent = kUnlimitedExtent;
    if (tag == 34665 || tag == 34853 || tag == 40965) {
      if (field >= t.size()) {
        w.note(Fault::pointer);
        whole = false;
        continue;
      }
      const auto sub = walk(t, be, field, w);
      if (!sub) {
        whole = false;
        continue;
      }
      extent = std::max(extent, sub->extent);
    }
  }
  const std::uint64_t next_field = entries + 12ULL * *n;
  const auto next = rd32(t, be, next_field);
  if (!next) {
    w.note(Fault::cut);
    return std::nullopt;
  }
  if (!whole) return std::nullopt;
  return IfdExtent{extent, *next, static_cast<std::size_t>(next_field)};
}

std::optional<bool> tiff_order(Bytes tiff) {
  if (tiff.size() < 8) return std::nullopt;
  if (tiff[0] == 'I' && tiff[1] == 'I') return false;
  if (tiff[0] == 'M' && tiff[1] == 'M') return true;
  return std::nullopt;
}

// The next-directory offset of the directory at `offset`, when its count and that field lie in
// the data.
std::optional<std::uint32_t> next_directory(Bytes t, bool be, std::uint32_t offset) {
  const auto n = rd16(t, be, offset);
  if (!n) return std::nullopt;
  return rd32(t, be, static_cast<std::uint64_t>(offset) + 2 + 12ULL * *n);
}

// The gravest fault of the directories of an EXIF segment: IFD0 with its sub-directories, and
// the directories chained after IFD0 when they leave with it. A block whose IFD0 walk is whole
// leaves with IFD0's next-directory offset set to 0 (the thumbnail cut), so its chain stays
// behind; one with a value cut by its end leaves as it came, chain and all, and the chain is
// walked on under the same visited list and depth. A chain offset past the data ends the chain
// for any reader, as it does in the source.
Fault exif_fault(Bytes seg) {
  if (seg.size() < 18) return Fault::header;
  const Bytes tiff = seg.subspan(10);
  const auto be = tiff_order(tiff);
  if (!be) return Fault::header;
  Walk w;
  std::uint32_t at = *rd32(tiff, *be, 4);
  walk(tiff, *be, at, w);
  while (w.fault == Fault::cut) {
    const auto next = next_directory(tiff, *be, at);
    if (!next || *next == 0 || !rd16(tiff, *be, *next)) break;
    at = *next;
    walk(tiff, *be, at, w);
  }
  return w.fault;
}

// A block travels as its own bytes only when a reader follows all of it: a value cut by the
// segment's end costs that value alone, as it does in the source.
bool travels(Fault f) { return f < Fault::deep; }

std::string_view fault_words(Fault f) {
  switch (f) {
    case Fault::deep: return "mais de nove diretórios";
    case Fault::loop: return "um diretório leva de volta a outro já lido";
    case Fault::pointer: return "um diretório fica além dos dados";
    case Fault::header: return "sem cabeçalho TIFF legível";
    default: return "";
  }
}

// The tags of each directory a reader reaches, by the directory's name.
struct DirectoryTags {
  std::string_view name;
  std::vector<std::uint16_t> tags;
};

void collect_tags(Bytes t, bool be, std::uint32_t offset, std::string_view name,
                  std::vector<std::uint32_t>& visited, std::vector<DirectoryTags>& out) {
  if (std::find(visited.begin(), visited.end(), offset) != visited.end() || visited.size() >= 9) {
    return;
  }
  visited.push_back(offset);
  const auto n = rd16(t, be, offset);
  if (!n) return;
  out.push_back({name, {}});
  const std::size_t mine = out.size() - 1;
  for (std::uint64_t i = 0; i < *n; ++i) {
    const std::uint64_t e = static_cast<std::uint64_t>(offset) + 2 + 12 * i;
    const auto tag = rd16(t, be, e);
    const auto field = rd32(t, be, e + 8);
    if (!tag || !field) return;
    out[mine].tags.push_back(*tag);
    if (*field >= t.size()) continue;
    if (*tag == 34665) collect_tags(t, be, *field, "Exif", visited, out);
    if (*tag == 34853) collect_tags(t, be, *field, "GPS", visited, out);
    if (*tag == 40965) collect_tags(t, be, *field, "Interop", visited, out);
  }
}

std::vector<DirectoryTags> tags_of(Bytes tiff) {
  std::vector<DirectoryTags> out;
  const auto be = tiff_order(tiff);
  if (!be) return out;
  std::vector<std::uint32_t> visited;
  collect_tags(tiff, *be, *rd32(tiff, *be, 4), "IFD0", visited, out);
  return out;
}

// The tags of the source's block, directory by directory, that the block written in its place
// does not hold: "IFD0 315, 33432; Exif 37500".
std::string tags_left_behind(Bytes source_tiff, Bytes written_tiff) {
  const std::vector<DirectoryTags> written = tags_of(written_tiff);
  std::string out;
  for (const DirectoryTags& dir : tags_of(source_tiff)) {
    const auto there = std::find_if(written.begin(), written.end(),
                                    [&](const DirectoryTags& d) { return d.name == dir.name; });
    std::string lost;
    for (const std::uint16_t tag : dir.tags) {
      if (there != written.end() &&
          std::find(there->tags.begin(), there->tags.end(), tag) != there->tags.end()) {
        continue;
      }
      lost += fmt::format("{}{}", lost.empty() ? "" : ", ", tag);
    }
    if (!lost.empty()) out += fmt::format("{}{} {}", out.empty() ? "" : "; ", dir.name, lost);
  }
  return out;
}

// The EXIF APP1 segment rewritten for the exported image; `seg` is a copy of the source's.
void rewrite_exif(std::vector<std::uint8_t>& seg, std::uint32_t width, std::uint32_t height) {
  auto order = [&](const std::vector<std::uint8_t>& s) -> std::optional<bool> {
    if (s.size() < 12) return std::nullopt;
    if (s[10] == 'I' && s[11] == 'I') return false;
    if (s[10] == 'M' && s[11] == 'M') return true;
    return std::nullopt;
  };
  if (seg.size() > 17 && seg[0] == 0xFF && starts_with(seg, 4, kExifId)) {
    if (const auto be = order(seg)) {
      const Bytes tiff(seg.data() + 10, seg.size() - 10);
      const auto ifd0 = rd32(tiff, *be, 4);
      const auto walked = ifd0 ? ifd_extent(tiff, *be, *ifd0) : std::nullopt;
      if (walked && walked->next != 0) {
        wr32(std::span(seg.data() + 10, seg.size() - 10), *be, walked->next_field, 0);
        if (walked->next >= walked->extent && walked->next < tiff.size()) {
          seg.resize(static_cast<std::size_t>(walked->next) + 10);
          const std::uint32_t length = walked->next + 8;
          seg[2] = static_cast<std::uint8_t>(length >> 8);
          seg[3] = static_cast<std::uint8_t>(length);
        }
      }
    }
  }
  if (seg.size() >= 19 && starts_with(seg, 4, kExifId)) {
    if (const auto be = order(seg)) {
      const std::span<std::uint8_t> tiff(seg.data() + 10, seg.size() - 10);
      if (const auto ifd0 = rd32(tiff, *be, 4)) {
        if (const auto exif_dir = patch_sizes(tiff, *be, *ifd0, width, height)) {
          patch_sizes(tiff, *be, *exif_dir, width, height);
        }
      }
    }
  }
}

void append_le16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void append_le32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

}  // namespace

Bytes srgb_profile() { return profile_bytes(); }
Bytes icc_segment() { return segment_bytes(); }

Bytes empty_source() {
  static constexpr std::uint8_t kEmpty[] = {0xFF, 0xD8, 0xFF, 0xD9};
  return kEmpty;
}

namespace {

bool is_exif_segment(Bytes seg) { return seg.size() >= 10 && seg[1] == 0xE1 && starts_with(seg, 4, kExifId); }

std::optional<ExifFields> read_exif_fields(Bytes source);

// The segments an export carries, with one EXIF segment written from the values read in place
// of a source's EXIF that cannot travel as it is, and what is left behind, in words for the log.
struct Carried {
  std::vector<Bytes> kept;
  std::vector<std::uint8_t> written;  // the block behind that one segment, when there is one
  std::vector<std::string> left_behind;
};

Carried carried(Bytes source) {
  Carried c{carried_segments(source), {}, {}};
  std::vector<std::size_t> at;  // the EXIF segments' positions in `kept`
  for (std::size_t i = 0; i < c.kept.size(); ++i) {
    if (is_exif_segment(c.kept[i])) at.push_back(i);
  }
  if (at.empty()) return c;
  // Only one EXIF block leaves, as readers of the exported file take one: the first that a
  // reader can follow, as its own bytes; when none can, one written anew from the values read.
  std::vector<Fault> faults;
  for (const std::size_t i : at) faults.push_back(exif_fault(c.kept[i]));
  const auto chosen = std::find_if(faults.begin(), faults.end(), travels);
  const std::size_t n = at.size();
  const std::size_t first = at.front();
  const Bytes source_exif = c.kept[first];
  for (std::size_t k = 0; k < n; ++k) {
    if (chosen != faults.end() && k == static_cast<std::size_t>(chosen - faults.begin())) continue;
    if (chosen == faults.end() && k == 0) continue;  // the rewrite speaks for it
    c.left_behind.push_back(fmt::format(
        "segmento EXIF {} de {} ({} bytes) fica para trás: {}", k + 1, n, c.kept[at[k]].size(),
        travels(faults[k]) ? std::string("só um EXIF sai") : std::string(fault_words(faults[k]))));
  }
  if (chosen != faults.end()) {
    const Bytes keep = c.kept[at[static_cast<std::size_t>(chosen - faults.begin())]];
    std::erase_if(c.kept, [&](Bytes seg) { return is_exif_segment(seg) && seg.data() != keep.data(); });
    return c;
  }
  std::erase_if(c.kept, is_exif_segment);
  if (auto block = build_exif_block(read_exif_fields(source).value_or(ExifFields{}))) {
    c.written = std::move(*block);
    // The block is SOI, the segment, EOI.
    const Bytes seg = Bytes(c.written).subspan(2, c.written.size() - 4);
    c.kept.insert(c.kept.begin() + static_cast<std::ptrdiff_t>(first), seg);
    const std::string lost = source_exif.size() > 10
                                 ? tags_left_behind(source_exif.subspan(10), seg.subspan(10))
                                 : std::string();
    c.left_behind.push_back(fmt::format(
        "EXIF escrito de novo com o que foi lido ({}){}", fault_words(faults.front()),
        lost.empty() ? std::string() : fmt::format(", ficam para trás as etiquetas {}", lost)));
  } else {
    c.left_behind.push_back(fmt::format("segmento EXIF 1 de {} fica para trás: {}", n,
                                        fault_words(faults.front())));
  }
  return c;
}

}  // namespace

std::uint64_t metadata_overhead(Bytes source) {
  // The carried segments may point into the written block: it lives as long as they are read.
  const Carried carry = carried(source);
  const std::vector<Bytes>& kept = carry.kept;
  std::uint64_t total = 0;
  for (const Bytes seg : kept) total += seg.size();
  if (!carries_icc(kept)) total += icc_segment().size();
  return total;
}

std::vector<std::uint8_t> with_metadata(Bytes source, std::vector<std::uint8_t> encoded,
                                        std::vector<std::string>* left_behind) {
  const Carried carry = carried(source);
  if (left_behind != nullptr) *left_behind = carry.left_behind;
  const std::vector<Bytes>& kept = carry.kept;
  std::size_t prefix = std::min<std::size_t>(2, encoded.size());
  if (encoded.size() >= 7 && encoded[2] == 0xFF && encoded[3] == 0xE0) {
    prefix = std::min<std::size_t>(encoded.size(),
                                   4 + ((static_cast<std::size_t>(encoded[4]) << 8) | encoded[5]));
  }
  const bool has_icc = carries_icc(kept);
  const auto size = frame_size(encoded);
  std::size_t reserve = encoded.size() + segment_bytes().size() + 14;
  for (const Bytes seg : kept) reserve += seg.size();
  std::vector<std::uint8_t> out;
  out.reserve(reserve);
  out.insert(out.end(), encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(prefix));
  for (const Bytes seg : kept) {
    if (seg.size() > 10 && seg[1] == 0xE1 && size) {
      std::vector<std::uint8_t> copy(seg.begin(), seg.end());
      rewrite_exif(copy, size->first, size->second);
      out.insert(out.end(), copy.begin(), copy.end());
    } else {
      out.insert(out.end(), seg.begin(), seg.end());
    }
  }
  if (!has_icc) out.insert(out.end(), segment_bytes().begin(), segment_bytes().end());
  out.insert(out.end(), encoded.begin() + static_cast<std::ptrdiff_t>(prefix), encoded.end());
  return out;
}

std::optional<IfdExtent> ifd_extent(Bytes tiff, bool big_endian, std::uint32_t offset) {
  Walk w;
  auto extent = walk(tiff, big_endian, offset, w);
  if (w.fault != Fault::none) return std::nullopt;
  return extent;
}

std::vector<std::string> metadata_left_behind(Bytes source) { return carried(source).left_behind; }

std::optional<std::uint32_t> patch_sizes(std::span<std::uint8_t> tiff, bool be,
                                         std::uint32_t offset, std::uint32_t width,
                                         std::uint32_t height) {
  const Bytes t(tiff.data(), tiff.size());
  const auto n = rd16(t, be, offset);
  if (!n || *n == 0) return std::nullopt;
  std::optional<std::uint32_t> exif_dir;
  for (std::uint64_t i = 0; i < *n; ++i) {
    const std::uint64_t e = static_cast<std::uint64_t>(offset) + 2 + 12 * i;
    if (e > t.size() || t.size() - e < 12) return std::nullopt;
    const std::uint16_t tag = *rd16(t, be, e);
    const std::uint16_t type = *rd16(t, be, e + 2);
    const std::uint32_t count = *rd32(t, be, e + 4);
    if (tag == 34665) exif_dir = *rd32(t, be, e + 8);
    if (count != 1) continue;
    std::optional<std::uint32_t> value;
    if (tag == 256 || tag == 40962) value = width;
    if (tag == 257 || tag == 40963) value = height;
    if (!value) continue;
    if (type == 3) wr16(tiff, be, static_cast<std::size_t>(e + 8), static_cast<std::uint16_t>(*value));
    if (type == 4) wr32(tiff, be, static_cast<std::size_t>(e + 8), *value);
  }
  return exif_dir;
}

IfdBytes write_ifd(std::span<const ExifEntry> entries, std::uint32_t values_offset) {
  IfdBytes out;
  append_le16(out.directory, static_cast<std::uint16_t>(entries.size()));
  for (const ExifEntry& e : entries) {
    append_le16(out.directory, e.tag);
    if (const auto* s = std::get_if<std::uint16_t>(&e.value)) {
      append_le16(out.directory, 3);
      append_le32(out.directory, 1);
      append_le16(out.directory, *s);
      append_le16(out.directory, 0);
    } else if (const auto* l = std::get_if<std::uint32_t>(&e.value)) {
      append_le16(out.directory, 4);
      append_le32(out.directory, 1);
      append_le32(out.directory, *l);
    } else {
      const std::string& text = std::get<std::string>(e.value);
      const std::size_t count = text.size() + 1;
      append_le16(out.directory, 2);
      append_le32(out.directory, static_cast<std::uint32_t>(count));
      if (count <= 4) {
        std::uint8_t field[4] = {};
        std::memcpy(field, text.data(), text.size());
        out.directory.insert(out.directory.end(), field, field + 4);
      } else {
        append_le32(out.directory, values_offset + static_cast<std::uint32_t>(out.values.size()));
        out.values.insert(out.values.end(), text.begin(), text.end());
        out.values.push_back(0);
        if (out.values.size() % 2 != 0) out.values.push_back(0);
      }
    }
  }
  append_le32(out.directory, 0);
  return out;
}

std::vector<std::uint8_t> build_exif(const ExifFields& f) {
  std::vector<ExifEntry> root;
  if (f.make) root.push_back({271, *f.make});
  if (f.model) root.push_back({272, *f.model});
  root.push_back({274, f.orientation});
  if (f.date) root.push_back({306, *f.date});
  const std::uint32_t a = static_cast<std::uint32_t>(root.size()) + 1;
  const std::uint32_t exif_offset = 12 * a + 14;
  root.push_back({34665, exif_offset});

  std::vector<ExifEntry> sub;
  if (f.iso) {
    if (*f.iso <= 65535) {
      sub.push_back({34855, static_cast<std::uint16_t>(*f.iso)});
    } else {
      sub.push_back({34855, *f.iso});
    }
  }
  if (f.date) sub.push_back({36867, *f.date});
  if (f.sub_second) sub.push_back({37521, *f.sub_second});
  // Every block built here leaves with the program's sRGB profile over sRGB pixels.
  sub.push_back({40961, std::uint16_t{1}});
  sub.push_back({40962, std::uint32_t{0}});
  sub.push_back({40963, std::uint32_t{0}});
  if (f.serial) sub.push_back({42033, *f.serial});
  const auto b = static_cast<std::uint32_t>(sub.size());

  // Texts are bounded by the caller's data, not by us: refuse before the offsets wrap.
  std::uint64_t text_bytes = 0;
  for (const auto* list : {&root, &sub}) {
    for (const ExifEntry& e : *list) {
      if (const auto* s = std::get_if<std::string>(&e.value)) text_bytes += s->size() + 2;
    }
  }
  if (text_bytes >= 65528) return {};

  const IfdBytes ifd0 = write_ifd(root, 12 * a + 12 * b + 20);
  const IfdBytes exif_ifd =
      write_ifd(sub, 12 * a + 12 * b + 20 + static_cast<std::uint32_t>(ifd0.values.size()));
  std::vector<std::uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  tiff.insert(tiff.end(), ifd0.directory.begin(), ifd0.directory.end());
  tiff.insert(tiff.end(), exif_ifd.directory.begin(), exif_ifd.directory.end());
  tiff.insert(tiff.end(), ifd0.values.begin(), ifd0.values.end());
  tiff.insert(tiff.end(), exif_ifd.values.begin(), exif_ifd.values.end());
  if (tiff.size() >= 65528) return {};
  return tiff;
}

std::optional<std::vector<std::uint8_t>> build_exif_block(const ExifFields& fields) {
  const std::vector<std::uint8_t> tiff = build_exif(fields);
  if (tiff.empty()) return std::nullopt;
  std::vector<std::uint8_t> block = {0xFF, 0xD8, 0xFF, 0xE1};
  const std::size_t length = tiff.size() + 8;
  block.push_back(static_cast<std::uint8_t>(length >> 8));
  block.push_back(static_cast<std::uint8_t>(length));
  block.insert(block.end(), kExifId.begin(), kExifId.end());
  block.insert(block.end(), tiff.begin(), tiff.end());
  block.push_back(0xFF);
  block.push_back(0xD9);
  return block;
}

std::optional<std::vector<std::uint8_t>> exif_for_raw(std::string_view make,
                                                      std::string_view model,
                                                      std::uint16_t orientation,
                                                      std::optional<std::uint32_t> iso) {
  ExifFields f;
  const std::string_view mk = text::trim(make), md = text::trim(model);
  if (!mk.empty()) f.make = std::string(mk);
  if (!md.empty()) f.model = std::string(md);
  f.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
  f.iso = iso;
  return build_exif_block(f);
}

namespace {

std::optional<ExifFields> read_exif_fields(Bytes source) {
  const std::vector<Bytes> blocks = exif_blocks(source);
  if (blocks.empty()) return std::nullopt;
  const auto b = exif::open_block(blocks.front());
  if (!b) return std::nullopt;
  const auto root = exif::ifd0(*b);
  if (!root) return std::nullopt;
  ExifFields f;
  auto text = [&](std::size_t first, std::uint16_t count, std::uint16_t tag) {
    const auto pos = exif::find_entry(*b, first, count, tag);
    return pos ? non_empty(exif::ascii_entry(b->bytes, *pos, b->big_endian)) : std::nullopt;
  };
  if (const auto dir = exif::exif_ifd(*b)) {
    f.date = text(dir->first, dir->second, 36867);
    if (!f.date) f.date = text(dir->first, dir->second, 36868);
    f.sub_second = text(dir->first, dir->second, 37521);
    f.serial = text(dir->first, dir->second, 42033);
  }
  f.make = text(root->first, root->second, 271);
  f.model = text(root->first, root->second, 272);
  f.orientation = exif::orientation(source);
  f.iso = exif::iso(source);
  return f;
}

}  // namespace

std::optional<ExifFields> exif_fields_from_source(Bytes source) {
  if (source.size() >= 2 && source[0] == 0xFF && source[1] == 0xD8) return std::nullopt;
  return read_exif_fields(source);
}

std::optional<std::vector<std::uint8_t>> exif_from_source(Bytes source,
                                                          std::optional<std::uint32_t> raw_iso) {
  std::optional<ExifFields> f = exif_fields_from_source(source);
  if (!f) return std::nullopt;
  if (!f->iso) f->iso = raw_iso;
  return build_exif_block(*f);
}

}  // namespace engine::jpeg
