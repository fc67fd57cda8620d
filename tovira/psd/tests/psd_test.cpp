/*
 * Checks the reader against documents built in memory by Doc, from header refusals through
 * resource blocks to merged planes. Tests start from a small valid document, alter a field or some
 * bytes, and compare the outcome, often the exact error text. Many expected offsets follow from
 * the layout: a 26-byte header and two four-byte lengths put the layer and mask length at byte 34
 * when colour data and resources are empty. Views borrow their buffers, so a test that reads
 * planes from a Merged keeps its buffer in a named variable.
 */
#include <gtest/gtest.h>

#include "tovira/psd/io.h"
#include "tovira/psd/merged.h"
#include "tovira/psd/tests/psd_builder.h"

namespace {

using namespace psd_test;
using tovira_psd::Error;
using Kind = tovira_psd::Error::Kind;

tovira_psd::Bytes view(const Buf& b) { return {b.data(), b.size()}; }

// The common valid base: two by two pixels, three 8-bit channels, so four bytes per plane. The
// samples all differ, which exposes swapped planes or rows.
Doc rgb_doc() {
  Doc d;
  d.planes = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
  return d;
}

TEST(PsdHeader, RefusalsAndTheirTexts) {
  struct Case {
    Buf bytes;
    Kind kind;
    std::string text;
  };
  const auto with = [](auto change) {
    Doc d = rgb_doc();
    change(d);
    return d.bytes();
  };
  // The second case is cut off after the version, yet must report the signature, so that check
  // comes before the missing bytes matter. The side limit of 300000 applies to version 2 as well
  // as version 1.
  const std::vector<Case> cases = {
      {{'8', 'B'}, Kind::UnexpectedEof, "unexpected end of data at offset 0 (needed 2 more bytes)"},
      {{56, 66, 80, 88, 0, 1}, Kind::InvalidSignature, "invalid signature [56, 66, 80, 88], expected 8BPS"},
      {with([](Doc& d) { d.version = 3; }), Kind::UnsupportedVersion, "unsupported file version 3"},
      {with([](Doc& d) { d.channels = 0; }), Kind::InvalidData,
       "invalid data: channel count 0 out of range 1..=56"},
      {with([](Doc& d) { d.channels = 57; }), Kind::InvalidData,
       "invalid data: channel count 57 out of range 1..=56"},
      {with([](Doc& d) { d.width = 0, d.height = 5; }), Kind::InvalidData,
       "invalid data: image dimensions 0x5 must be at least 1x1"},
      {with([](Doc& d) { d.width = 300001; }), Kind::LimitExceeded, "limit exceeded: image dimensions exceed 300000"},
      {with([](Doc& d) { d.version = 2, d.height = 300001; }), Kind::LimitExceeded,
       "limit exceeded: image dimensions exceed 300000"},
      {with([](Doc& d) { d.depth = 12; }), Kind::InvalidData, "invalid data: unsupported bit depth 12"},
  };
  for (const Case& c : cases) {
    // Both entry points must refuse a bad header with the same kind and text.
    for (bool info : {false, true}) {
      SCOPED_TRACE(c.text);
      const auto e = info ? tovira_psd::read_info(view(c.bytes)).error() : tovira_psd::read_header(view(c.bytes)).error();
      EXPECT_EQ(e.kind, c.kind);
      EXPECT_EQ(e.fmt(), c.text);
    }
  }
  // Exactly 300000 is still accepted. The planes can be left out because read_header does not need
  // the image data.
  Doc wide = rgb_doc();
  wide.width = 300000;
  wide.planes.clear();
  EXPECT_TRUE(tovira_psd::read_header(view(wide.bytes())).has_value());
}

TEST(PsdHeader, SectionsAndReservedBytes) {
  Doc d = rgb_doc();
  // Mode 10 has no named kind, so it must come back as Other with its number kept.
  d.mode = 10;
  d.color_data = {7, 7, 7};
  d.resources = resource(1000, {1, 2, 3});
  Buf b = d.bytes();
  // Reserved bytes begin at 6, after the signature and version, so byte 8 of the file is
  // reserved[2].
  b[8] = 0xAB;  // reserved bytes may hold anything
  const auto h = tovira_psd::read_header(view(b));
  ASSERT_TRUE(h) << h.error().fmt();
  EXPECT_EQ(h->header.color_mode.kind, tovira_psd::ColorModeKind::Other);
  EXPECT_EQ(h->header.color_mode.other, 10);
  EXPECT_EQ(h->header.reserved[2], 0xAB);
  EXPECT_EQ(h->color_mode_data.size(), 3u);
  EXPECT_EQ(h->image_resources.size(), d.resources.size());
  // The 34 is the header plus the two length fields. With 3 colour bytes and a 16-byte resource
  // block (12 of fields, 3 of data, 1 pad) the offset is 53.
  EXPECT_EQ(h->layer_mask_offset, 34u + 3 + d.resources.size());
  // The resource block starts at byte 37, so 40 bytes leave 3 of its 16.
  b.resize(40);  // the resource section no longer fits
  EXPECT_EQ(tovira_psd::read_header(view(b)).error().kind, Kind::UnexpectedEof);
}

TEST(PsdResources, BlocksPadsAndDamage) {
  // Odd data size at the very end of the section: no pad byte needed.
  Buf section = resource(1, {9, 9});
  Buf last;
  // Besides 8BIM, the MeSa signature must be accepted.
  put(last, "MeSa");
  put(last, 2, 2);
  put(last, 1, 1);  // one-byte name, no pad after it
  put(last, "n");
  put(last, 1, 4);
  last.push_back(0x42);
  put(section, last);
  Doc d = rgb_doc();
  d.resources = section;
  const auto info = tovira_psd::read_info(view(d.bytes()));
  ASSERT_TRUE(info) << info.error().fmt();
  ASSERT_EQ(info->resources.size(), 2u);
  EXPECT_EQ(info->resources[1].id, 2);
  EXPECT_EQ(info->resources[1].name, Buf{'n'});
  EXPECT_EQ(info->resources[1].data, Buf{0x42});

  // A section that ends inside a block: the offset counts from the section start.
  Buf cut = resource(1, {1, 2, 3, 4});
  // The block has 12 bytes of fields and 4 of data. Dropping 2 leaves the data starting at offset
  // 12 with 2 bytes missing, as expected below. Doc writes the shortened length, so the section
  // itself still fits the file.
  cut.resize(cut.size() - 2);
  d.resources = cut;
  const auto e = tovira_psd::read_info(view(d.bytes())).error();
  EXPECT_EQ(e.kind, Kind::UnexpectedEof);
  EXPECT_EQ(e.offset, 12u);
  EXPECT_EQ(e.needed, 2u);

  d.resources = resource(1, {1, 2}, "XXXX");
  EXPECT_EQ(tovira_psd::read_info(view(d.bytes())).error().fmt(),
            "invalid signature [88, 88, 88, 88], expected 8BIM resource");
}

TEST(PsdResources, MetadataPicksExifAndXmp) {
  const auto res = [](std::uint16_t id, std::string_view s) {
    tovira_psd::Resource r;
    r.id = id;
    r.data.assign(s.begin(), s.end());
    return r;
  };
  // The explicit length of 6 keeps the two trailing zero bytes in the view; the XMP text must come
  // back without them.
  std::vector<tovira_psd::Resource> list = {res(1058, "EXIF"), res(1060, std::string_view("<x/>\0\0", 6))};
  auto m = tovira_psd::resource_metadata(list);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->exif->size(), 4u);
  EXPECT_EQ(*m->xmp, "<x/>");
  // Two Exif blocks make the whole result empty, although the XMP block alone would be fine.
  EXPECT_FALSE(tovira_psd::resource_metadata(std::vector{res(1058, "a"), res(1058, "b"), res(1060, "<x/>")}));
  // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it, so the XMP is refused.
  EXPECT_FALSE(tovira_psd::resource_metadata(std::vector{res(1060, "\xC3\x28")}));
  // Having neither resource is not a failure: the result exists and both of its fields are empty.
  m = tovira_psd::resource_metadata(std::vector{res(1000, "z")});
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->exif);
  EXPECT_FALSE(m->xmp);
}

TEST(PsdMerged, RawAndRlePlanesInPsdAndPsb) {
  for (std::uint16_t version : {1, 2}) {
    for (std::uint16_t compression : {0, 1}) {
      // The trace number joins the two loop values: 21 means version 2 with compression 1.
      SCOPED_TRACE(version * 10 + compression);
      Doc d = rgb_doc();
      d.version = version;
      d.compression = compression;
      const Buf b = d.bytes();
      const auto m = tovira_psd::decode(view(b), 1000);
      ASSERT_TRUE(m) << m.error().fmt();
      EXPECT_EQ(m->compression, compression);
      const auto planes = tovira_psd::read_psd_merged(*m, 3);
      ASSERT_TRUE(planes) << planes.error().fmt();
      EXPECT_EQ(*planes, d.planes);
      // Asking for no planes succeeds with an empty list, while 4 exceeds the document's three
      // channels.
      EXPECT_TRUE(tovira_psd::read_psd_merged(*m, 0)->empty());
      EXPECT_EQ(tovira_psd::read_psd_merged(*m, 4).error().fmt(), "invalid data: too few channels");
    }
  }
}

TEST(PsdMerged, RefusedDepthsCompressionsAndLimits) {
  Doc d = rgb_doc();
  // Depth 1 is valid in the header, so decode succeeds and the refusal comes when planes are
  // requested. The temporary buffer is gone by then, which works because the refusal comes before
  // file bytes are read; the same holds for the compressions below.
  d.depth = 1;
  auto m = tovira_psd::decode(view(d.bytes()), 100);
  ASSERT_TRUE(m);
  EXPECT_EQ(tovira_psd::read_psd_merged(*m, 3).error().fmt(), "unsupported: merged depth");
  for (std::uint16_t c : {2, 3}) {
    d = rgb_doc();
    d.compression = c;
    m = tovira_psd::decode(view(d.bytes()), 100);
    ASSERT_TRUE(m);
    EXPECT_EQ(tovira_psd::read_psd_merged(*m, 3).error().fmt(), "unsupported: merged compression");
  }
  d = rgb_doc();
  // One million pixels is one more than the limit of 999999.
  d.width = d.height = 1000;
  d.planes.clear();
  const Buf big = d.bytes();
  EXPECT_EQ(tovira_psd::decode(view(big), 999999).error().fmt(), "limit exceeded: pixel count");
  // These 22 bytes end with the width field, so read_header would run out of data. The expected
  // text proves that decode compared the dimensions first.
  Buf header_only(big.begin(), big.begin() + 22);  // refused before anything is parsed
  EXPECT_EQ(tovira_psd::decode(view(header_only), 999999).error().fmt(), "limit exceeded: pixel count");
  // read_info takes no pixel limit, so here the refusal must come from decode_planes itself.
  auto info = tovira_psd::read_info(view(big));
  ASSERT_TRUE(info);
  EXPECT_EQ(tovira_psd::decode_planes(view(big), *info, 999999).error().fmt(), "limit exceeded: pixel count");

  // Raw planes past the end of the file, and a missing compression word.
  d = rgb_doc();
  Buf b = d.bytes();
  // The whole file has 52 bytes with planes from byte 40. At 51 bytes the third plane is cut,
  // while the second still ends at 48, so a count of 2 succeeds.
  b.pop_back();
  m = tovira_psd::decode(view(b), 100);
  ASSERT_TRUE(m);
  EXPECT_EQ(tovira_psd::read_psd_merged(*m, 3).error().fmt(), "invalid data: truncated");
  EXPECT_TRUE(tovira_psd::read_psd_merged(*m, 2));
  // The layer and mask length ends at byte 38, which leaves one byte of the two-byte compression
  // word.
  b.resize(34 + 4 + 1);
  EXPECT_EQ(tovira_psd::decode(view(b), 100).error().fmt(), "invalid data: truncated");
}

// Builds a one-channel PSD with one row per entry of counts. The counts go into the length table
// as given and need not match data, which lets tests write tables that lie.
Buf rle_doc(std::uint32_t width, const std::vector<std::uint16_t>& counts, const Buf& data) {
  Doc d;
  d.channels = 1;
  d.mode = 1;
  d.width = width;
  d.height = std::uint32_t(counts.size());
  Buf b = d.bytes();  // no planes: ends with the compression word
  // The document ends with the big-endian compression word, so setting its last byte turns raw
  // into PackBits.
  b.back() = 1;
  for (auto c : counts) put(b, c, 2);
  put(b, data);
  return b;
}

TEST(PsdMerged, RleTableChecks) {
  struct Case {
    std::uint32_t width;
    std::uint16_t count;
    bool ok;
  };
  // The minimum is 2 bytes per started group of 128: widths 100 and 128 need 2, width 129 needs 4.
  for (const Case& c : std::vector<Case>{{100, 1, false}, {128, 2, true}, {129, 2, false}, {129, 4, true}}) {
    SCOPED_TRACE(c.width * 10 + c.count);
    // A header of 0x80 produces no pixels, so an accepted row keeps its zeros.
    const Buf b = rle_doc(c.width, {c.count}, Buf(c.count, 0x80));  // no-op headers only
    const auto m = tovira_psd::decode(view(b), 1u << 20);
    ASSERT_TRUE(m);
    const auto planes = tovira_psd::read_psd_merged(*m, 1);
    if (c.ok) {
      ASSERT_TRUE(planes) << planes.error().fmt();
      EXPECT_EQ((*planes)[0], Buf(c.width, 0));
    } else {
      EXPECT_EQ(planes.error().fmt(), "invalid data: RLE row too short for its width");
    }
  }
  // The rows claim more data than the file holds: refused before any plane exists.
  const Buf b = rle_doc(4, {2, 200}, Buf{0xFD, 7});
  EXPECT_EQ(tovira_psd::read_psd_merged(*tovira_psd::decode(view(b), 100), 1).error().fmt(),
            "invalid data: truncated");
}

TEST(PsdMerged, PackBitsRows) {
  struct Case {
    Buf in;
    std::size_t width;
    Buf out;  // empty: overrun
  };
  const std::vector<Case> cases = {
      {{0xFD, 7, 1, 9}, 5, {7, 7, 7, 7, 9}},    // run of 4, then a literal of 2 with one byte left
      {{0x80, 0x00, 5}, 3, {5, 0, 0}},         // -128 is a no-op; early end keeps zeros
      {{0x00, 5, 0xFE}, 3, {5, 0, 0}},         // a run header as the last byte ends the row
      {{0x02, 1, 2, 3}, 2, {}},                // literal past the row
      {{0xFC, 1}, 4, {}},                      // run of 5 into 4
      {{0xFF, 3, 0x00, 4, 0x00, 9}, 3, {3, 3, 4}},  // input after a full row is ignored
  };
  for (const Case& c : cases) {
    Buf row(c.width, 0);
    const auto r = tovira_psd::unpack_bits_row(view(c.in), row);
    // An empty expected row stands for the overrun error, so a case cannot use it for a real
    // result.
    if (c.out.empty()) {
      EXPECT_EQ(r.error().fmt(), "invalid data: RLE row overruns its width");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(row, c.out);
    }
  }
}

// Holds just a layer length of 2 and the count. That is enough, since the scan answers from the
// count's sign and reads no further.
Buf layer_section(bool psb, std::int16_t layer_count) {
  Buf s;
  put(s, 2, psb ? 8 : 4);
  put(s, std::uint16_t(layer_count), 2);
  return s;
}

Buf tagged(bool psb, std::string_view sig, std::string_view key, const Buf& data, bool long_len) {
  Buf b;
  put(b, sig);
  put(b, key);
  // The stored length excludes the padding. long_len must agree with long_key_in_psb for the key,
  // or the scan would misread the length in a PSB.
  put(b, data.size(), psb && long_len ? 8 : 4);
  put(b, data);
  while (b.size() % 4) b.push_back(0);
  return b;
}

TEST(PsdMerged, MergedAlphaScan) {
  struct Case {
    const char* name;
    bool psb;
    Buf section;
    bool alpha;
  };
  // A zero layer length and a zero mask length lead the scan on to the tagged blocks.
  const auto after_empty_layers = [](bool psb, std::vector<Buf> blocks) {
    Buf s;
    put(s, 0, psb ? 8 : 4);
    put(s, 0, 4);  // global layer mask length
    for (const Buf& b : blocks) put(s, b);
    return s;
  };
  // In the Patt case, 3 data bytes are padded to 4, so Mt16 is found only if the scan rounds the
  // length up. The XXXX case hides a valid Mtrn behind a bad signature, where the scan must stop.
  // FF FE is a count of -2.
  const std::vector<Case> cases = {
      {"count -1", false, layer_section(false, -1), true},
      {"count 1", false, layer_section(false, 1), false},
      {"psb count -3", true, layer_section(true, -3), true},
      {"Mtrn", false, after_empty_layers(false, {tagged(false, "8BIM", "Mtrn", {}, false)}), true},
      {"other block then Mt16", false,
       after_empty_layers(false, {tagged(false, "8BIM", "Patt", {1, 2, 3}, false),
                                  tagged(false, "8B64", "Mt16", {}, false)}),
       true},
      {"Lr16 negative psb", true, after_empty_layers(true, {tagged(true, "8BIM", "Lr16", {0xFF, 0xFE}, true)}), true},
      {"Lr32 positive", false, after_empty_layers(false, {tagged(false, "8BIM", "Lr32", {0, 1}, false)}), false},
      {"bad signature", false,
       after_empty_layers(false, {tagged(false, "XXXX", "Patt", {}, false), tagged(false, "8BIM", "Mtrn", {}, false)}),
       false},
      {"short section", false, Buf{0, 0}, false},
      {"empty", false, Buf{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d = rgb_doc();
    d.version = c.psb ? 2 : 1;
    d.channels = 4;
    d.planes.push_back({0, 0, 0, 0});
    d.layer_mask = c.section;
    const Buf b = d.bytes();
    const auto m = tovira_psd::decode(view(b), 100);
    // Even a section the scan cannot follow must not fail decode; the flag is just false, and all
    // four planes stay readable either way.
    ASSERT_TRUE(m) << m.error().fmt();
    EXPECT_EQ(m->merged_alpha, c.alpha);
    EXPECT_EQ(*tovira_psd::read_psd_merged(*m, 4), d.planes);
  }
}

TEST(PsdMerged, LayerSectionPastTheEnd) {
  Doc d = rgb_doc();
  d.planes.clear();
  Buf b = d.bytes();
  b.resize(34 + 2);  // the layer and mask length field is cut
  auto e = tovira_psd::decode(view(b), 100).error();
  EXPECT_EQ(e.fmt(), "invalid data: truncated");
  b = d.bytes();
  // Byte 37 is the low byte of the length. The file has 40 bytes, and a section of 50 starting at
  // 38 would end at 88.
  b[34 + 3] = 50;  // a layer and mask length that runs past the file
  EXPECT_EQ(tovira_psd::decode(view(b), 100).error().fmt(), "invalid data: truncated");
}

}  // namespace
