// Whole image files for the embedded-metadata tests, built from an EXIF block (written with the
// TIFF writer), an XMP packet and an IPTC block: JPEG, PNG, WebP, TIFF, CR3, RAF and JPEG XL
// containers, each holding the blocks where that format keeps them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovira/metadata/tests/fixtures.h"

namespace develop_test {

using meta_test::ByteVec;
using meta_test::IfdBuilder;
using meta_test::str;

inline std::string be32s(std::uint32_t v) { return meta_test::be32s(v); }
inline std::string be16s(std::uint32_t v) { return {char(v >> 8 & 0xFF), char(v & 0xFF)}; }
inline std::string le32s(std::uint32_t v) {
  ByteVec t;
  meta_test::le32(t, v);
  return str(t);
}

// The camera's view: IFD0 with make and (optionally) orientation, the pixel size in the Exif
// directory.
struct Exif {
  std::optional<std::uint16_t> orientation;
  std::uint32_t width = 4000;
  std::uint32_t height = 3000;
  std::string make = "Cam";
  std::optional<std::string> artist;
};

inline IfdBuilder exif_ifd0(const Exif& e) {
  IfdBuilder ifd0;
  ifd0.set(271, meta_test::ascii(e.make));
  if (e.orientation) ifd0.set(274, meta_test::shorts({*e.orientation}));
  if (e.artist) ifd0.set(315, meta_test::ascii(*e.artist));
  IfdBuilder exif;
  exif.set(40962, meta_test::longs({e.width}));
  exif.set(40963, meta_test::longs({e.height}));
  ifd0.children.emplace(34665, std::move(exif));
  return ifd0;
}

inline std::string exif_block(const Exif& e) { return str(meta_test::write(exif_ifd0(e))); }

// An IPTC record-2 dataset.
inline std::string iptc(std::uint8_t dataset, std::string_view value) {
  return std::string{"\x1C\x02"} + char(dataset) + be16s(static_cast<std::uint32_t>(value.size())) +
         std::string(value);
}

inline std::string xmp_packet(std::string_view description_body) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
         "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
         "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
         "xmlns:mwg-rs=\"http://www.metadataworkinggroup.com/schemas/regions/\" "
         "xmlns:stArea=\"http://ns.adobe.com/xmp/sType/Area#\" "
         "xmlns:stDim=\"http://ns.adobe.com/xap/1.0/sType/Dimensions#\">" +
         std::string(description_body) + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

inline std::string subject(std::initializer_list<std::string_view> words) {
  std::string s = "<dc:subject><rdf:Bag>";
  for (auto w : words) s += "<rdf:li>" + std::string(w) + "</rdf:li>";
  return s + "</rdf:Bag></dc:subject>";
}

// One face region given by its edges, recorded against w x h (unit as given, none when empty);
// extra goes inside the region item.
inline std::string regions(double left, double top, double right, double bottom, std::string_view w,
                           std::string_view h, std::string_view unit = "pixel",
                           std::string_view extra = "") {
  const auto num = [](double v) { return std::to_string(v); };
  std::string s = "<mwg-rs:Regions rdf:parseType=\"Resource\"><mwg-rs:AppliedToDimensions "
                  "rdf:parseType=\"Resource\"><stDim:w>" +
                  std::string(w) + "</stDim:w><stDim:h>" + std::string(h) + "</stDim:h>";
  if (!unit.empty()) s += "<stDim:unit>" + std::string(unit) + "</stDim:unit>";
  s += "</mwg-rs:AppliedToDimensions><mwg-rs:RegionList><rdf:Bag><rdf:li "
       "rdf:parseType=\"Resource\"><mwg-rs:Type>Face</mwg-rs:Type><mwg-rs:Name>Ana</mwg-rs:Name>"
       "<mwg-rs:Area rdf:parseType=\"Resource\"><stArea:x>" +
       num((left + right) / 2) + "</stArea:x><stArea:y>" + num((top + bottom) / 2) +
       "</stArea:y><stArea:w>" + num(right - left) + "</stArea:w><stArea:h>" + num(bottom - top) +
       "</stArea:h><stArea:unit>normalized</stArea:unit></mwg-rs:Area>" + std::string(extra) +
       "</rdf:li></rdf:Bag></mwg-rs:RegionList></mwg-rs:Regions>";
  return s;
}

// The blocks one file carries; each container below places those it can hold.
struct Blocks {
  std::optional<std::string> exif;  // TIFF bytes
  std::optional<std::string> xmp;
  std::optional<std::string> iptc;
};

inline ByteVec jpeg(const Blocks& b) {
  meta_test::Jpeg j;
  if (b.exif) j.seg(0xE1, std::string("Exif\0\0", 6) + *b.exif);
  if (b.xmp) j.seg(0xE1, meta_test::xmp_app1(*b.xmp));
  if (b.iptc) {
    std::string psir = "8BIM" + be16s(0x0404) + std::string(2, '\0') +
                       be32s(static_cast<std::uint32_t>(b.iptc->size())) + *b.iptc;
    if (b.iptc->size() % 2) psir += '\0';
    j.seg(0xED, std::string("Photoshop 3.0\0", 14) + psir);
  }
  j.seg(0xDB, std::string(65, '\0'));
  j.raw("\xFF\xD9");
  return j.b;
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
  return be32s(static_cast<std::uint32_t>(data.size())) + std::string(type) + std::string(data) +
         "CRC!";
}

inline ByteVec png(const Blocks& b) {
  std::string f = "\x89PNG\x0D\x0A\x1A\x0A";
  f += png_chunk("IHDR", be32s(1) + be32s(1) + std::string("\x08\x02\0\0\0", 5));
  if (b.exif) f += png_chunk("eXIf", *b.exif);
  if (b.xmp)
    f += png_chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + *b.xmp);
  f += png_chunk("IEND", "");
  return meta_test::bytes(f);
}

inline ByteVec webp(const Blocks& b) {
  const auto chunk = [](std::string_view t, std::string_view d) {
    std::string c = std::string(t) + le32s(static_cast<std::uint32_t>(d.size())) + std::string(d);
    if (d.size() % 2) c += '\0';
    return c;
  };
  std::string body = chunk("VP8X", std::string(10, '\0'));
  if (b.exif) body += chunk("EXIF", *b.exif);
  if (b.xmp) body += chunk("XMP ", *b.xmp);
  return meta_test::bytes("RIFF" + le32s(static_cast<std::uint32_t>(body.size() + 4)) + "WEBP" +
                          body);
}

// A TIFF file holds its EXIF as itself, the XMP in tag 700 and IPTC in tag 33723.
inline ByteVec tiff(const Exif& e, const Blocks& b) {
  IfdBuilder ifd0 = exif_ifd0(e);
  ifd0.set(256, meta_test::longs({e.width}));
  ifd0.set(257, meta_test::longs({e.height}));
  if (b.xmp) ifd0.set(700, meta_test::TiffValue::Byte{ByteVec(b.xmp->begin(), b.xmp->end())});
  if (b.iptc) ifd0.set(33723, meta_test::undef(*b.iptc));
  return meta_test::write(ifd0);
}

inline std::string box(std::string_view type, std::string_view payload) {
  return be32s(static_cast<std::uint32_t>(payload.size() + 8)) + std::string(type) +
         std::string(payload);
}

inline std::string uuid_box(std::string_view uuid_hex, std::string_view payload) {
  std::string uuid;
  for (std::size_t i = 0; i < 32; i += 2)
    uuid += char(std::stoi(std::string(uuid_hex.substr(i, 2)), nullptr, 16));
  return be32s(static_cast<std::uint32_t>(payload.size() + 24)) + "uuid" + uuid +
         std::string(payload);
}

// Canon keeps IFD0 in CMT1 and the Exif directory in CMT2, each a TIFF stream of its own.
inline ByteVec cr3(const Exif& e, std::optional<std::string> xmp) {
  IfdBuilder ifd0 = exif_ifd0(e);
  IfdBuilder exif = ifd0.children.at(34665);
  ifd0.children.clear();
  const std::string cmt = uuid_box("85c0b687820f11e08111f4ce462b6a48",
                                   box("CMT1", str(meta_test::write(ifd0))) +
                                       box("CMT2", str(meta_test::write(exif))));
  std::string f = box("ftyp", "crx " + be32s(1)) + box("moov", cmt);
  if (xmp) f += uuid_box("be7acfcb97a942e89c71999491e3afac", *xmp);
  return meta_test::bytes(f);
}

// A Fujifilm raw: a fixed header whose bytes 84..91 locate the embedded JPEG.
inline ByteVec raf(const Blocks& b) {
  std::string f = "FUJIFILMCCD-RAW 0201FF383501";
  f.resize(84, '\0');
  const std::string j = str(jpeg(b));
  f += be32s(100) + be32s(static_cast<std::uint32_t>(j.size()));
  f.resize(100, '\0');
  return meta_test::bytes(f + j);
}

inline ByteVec jxl(const Blocks& b) {
  std::string f{"\0\0\0\x0CJXL \x0D\x0A\x87\x0A", 12};
  f += box("ftyp", "jxl " + be32s(0) + "jxl ");
  if (b.exif) f += box("Exif", be32s(0) + *b.exif);
  if (b.xmp) f += box("xml ", *b.xmp);
  f += box("jxlc", std::string("\xFF\x0A", 2));
  return meta_test::bytes(f);
}

}  // namespace develop_test
