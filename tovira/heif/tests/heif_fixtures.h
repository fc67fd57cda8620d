// HEIF and AVIF files written byte by byte for the tests: a file-type box, a meta box with its
// handler, primary item, item information, references, locations and optional item data, and a
// media-data box holding the items stored in the file. Nothing here comes from a HEIF library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace heif_test {

using Buf = std::vector<std::uint8_t>;

inline void put(Buf& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void put(Buf& b, const Buf& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void be(Buf& b, std::uint64_t v, unsigned width) {
  for (unsigned i = width; i-- > 0;) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline Buf bytes(std::string_view s) { return Buf(s.begin(), s.end()); }

inline Buf box(std::string_view type, const Buf& payload) {
  Buf b;
  be(b, 8 + payload.size(), 4);
  put(b, type);
  put(b, payload);
  return b;
}
inline Buf full_box(std::string_view type, std::uint8_t version, const Buf& rest) {
  Buf p{version, 0, 0, 0};
  put(p, rest);
  return box(type, p);
}

inline Buf ftyp(std::string_view major, std::initializer_list<std::string_view> compatible) {
  Buf p;
  put(p, major);
  be(p, 0, 4);
  for (auto c : compatible) put(p, c);
  return box("ftyp", p);
}

// A little-endian TIFF header with one empty directory, then `tail`.
inline Buf tiny_tiff(std::string_view tail = "") {
  Buf t = {0x49, 0x49, 0x2A, 0x00, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put(t, tail);
  return t;
}
// An Exif item as HEIF stores it: the offset of the TIFF header, "Exif\0\0", the TIFF bytes.
inline Buf exif_item(const Buf& tiff) {
  Buf b;
  be(b, 6, 4);
  put(b, std::string_view("Exif\0\0", 6));
  put(b, tiff);
  return b;
}

struct Item {
  std::uint32_t id = 0;
  std::string type = "hvc1";   // "mime" and "Exif" are the metadata types
  std::string content_type{};  // for "mime"
  std::optional<std::string> encoding{};
  std::uint16_t protection = 0;
  Buf data{};
  std::uint16_t method = 0;  // 0 in the media-data box, 1 in the item-data box
  std::uint16_t data_reference = 0;
  // Extents as (offset, length) from the start of `data`; by default one extent over all of it.
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> extents{};
};

inline Item xmp(std::uint32_t id, std::string_view packet) {
  return {.id = id, .type = "mime", .content_type = "application/rdf+xml", .data = bytes(packet)};
}
inline Item exif(std::uint32_t id, const Buf& tiff) {
  return {.id = id, .type = "Exif", .data = exif_item(tiff)};
}

struct Ref {
  std::string type = "cdsc";
  std::uint32_t from = 0;
  std::vector<std::uint32_t> to{};
};

struct File {
  std::string major = "heic";
  std::vector<std::string> compatible = {"mif1", "heic"};
  std::optional<std::uint32_t> primary = 1;
  std::vector<Item> items{};
  std::vector<Ref> refs{};
  bool wide = false;  // 32-bit item IDs: infe 3, iref 1, iloc 2, pitm 1
  Buf before_meta{};  // top-level boxes between the file-type box and the meta box

  Buf meta(std::uint64_t mdat_data_at) const {
    Buf children = full_box("hdlr", 0, [] {
      Buf p(4, 0);
      put(p, "pict");
      p.resize(p.size() + 12, 0);
      p.push_back(0);
      return p;
    }());
    if (primary) {
      Buf p;
      be(p, *primary, wide ? 4 : 2);
      children = cat(children, full_box("pitm", wide ? 1 : 0, p));
    }
    Buf entries;
    be(entries, items.size(), 2);
    for (const auto& it : items) {
      Buf p;
      be(p, it.id, wide ? 4 : 2);
      be(p, it.protection, 2);
      put(p, it.type);
      p.push_back(0);  // empty item name
      if (it.type == "mime") {
        put(p, it.content_type);
        p.push_back(0);
        if (it.encoding) {
          put(p, *it.encoding);
          p.push_back(0);
        }
      }
      put(entries, full_box("infe", wide ? 3 : 2, p));
    }
    children = cat(children, full_box("iinf", 0, entries));
    if (!refs.empty()) {
      Buf p;
      for (const auto& r : refs) {
        Buf c;
        be(c, r.from, wide ? 4 : 2);
        be(c, r.to.size(), 2);
        for (auto t : r.to) be(c, t, wide ? 4 : 2);
        put(p, box(r.type, c));
      }
      children = cat(children, full_box("iref", wide ? 1 : 0, p));
    }
    Buf idat;
    Buf loc{0x44, 0x00};  // offsets and lengths of 4 bytes, no base offset, no index
    be(loc, items.size(), wide ? 4 : 2);
    std::uint64_t in_mdat = 0;
    for (const auto& it : items) {
      be(loc, it.id, wide ? 4 : 2);
      be(loc, it.method, 2);
      be(loc, it.data_reference, 2);
      const std::uint64_t at = it.method == 1 ? idat.size() : mdat_data_at + in_mdat;
      const auto extents = it.extents.value_or(
          std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, it.data.size()}});
      be(loc, extents.size(), 2);
      for (auto [off, len] : extents) {
        be(loc, at + off, 4);
        be(loc, len, 4);
      }
      if (it.method == 1)
        put(idat, it.data);
      else
        in_mdat += it.data.size();
    }
    children = cat(children, full_box("iloc", wide ? 2 : 1, loc));
    if (!idat.empty()) children = cat(children, box("idat", idat));
    return full_box("meta", 0, children);
  }

  Buf build() const {
    Buf f = ftyp(major, {});
    for (const auto& c : compatible) put(f, c);
    f[3] = static_cast<std::uint8_t>(f.size());
    put(f, before_meta);
    const std::uint64_t meta_size = meta(0).size();
    put(f, meta(f.size() + meta_size + 8));
    Buf data{};
    for (const auto& it : items)
      if (it.method != 1) put(data, it.data);
    put(f, box("mdat", data));
    return f;
  }

  static Buf cat(Buf a, const Buf& b) {
    put(a, b);
    return a;
  }
};

}  // namespace heif_test
