#include "tovira/heif/heif.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tovira/heif/tests/heif_fixtures.h"

namespace {

using namespace heif_test;
using tovira_heif::HeifError;
using tovira_heif::is_heif_file;
using tovira_heif::read_heif_items;

constexpr std::string_view kPacket = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>";

Buf of(const std::expected<tovira_heif::HeifItems, HeifError>& r) {
  return r && r->exif ? *r->exif : Buf{};
}

TEST(HeifBrand, MajorAndCompatibleBrands) {
  Buf long_box = ftyp("isom", {});
  long_box.resize(4'096, 'x');
  put(long_box, "heic");
  long_box[0] = 0, long_box[1] = 0, long_box[2] = 0x10, long_box[3] = 0x04;  // 4,100 bytes
  Buf size_zero = ftyp("heic", {"isom"});
  size_zero[3] = 0;
  Buf size_one_compatible = ftyp("isom", {"heic"});
  size_one_compatible[3] = 1;
  const struct {
    Buf bytes;
    bool heif;
  } cases[] = {
      {ftyp("heic", {}), true},
      {ftyp("isom", {"mp41", "mif1"}), true},
      {ftyp("avif", {"mif1", "miaf"}), true},
      {ftyp("msf1", {"hevs"}), true},  // sequences pass; the reader tells them apart
      {ftyp("isom", {"mp41"}), false},
      {ftyp("heic", {"jxl "}), false},
      {ftyp("crx ", {"heic"}), false},
      {long_box, false},  // the only HEIF brand lies past the first 4,096 bytes
      {size_zero, true},  // judged by its major brand alone
      {size_one_compatible, false},
      {bytes(std::string_view("\0\0\0\x0c"
                              "ftyp",
                              8)),
       false},
      {bytes("\x89PNG\r\n\x1a\n...."), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_heif_file(c.bytes), c.heif) << c.bytes.size();
}

TEST(HeifReader, ExifAndXmpOfThePrimaryImage) {
  const Buf tiff = tiny_tiff("camera");
  for (const bool wide : {false, true}) {
    File f{.items = {{.id = 1}, exif(2, tiff), xmp(3, kPacket)},
           .refs = {{.from = 2, .to = {1}}, {.from = 3, .to = {1}}},
           .wide = wide};
    const auto r = read_heif_items(f.build());
    ASSERT_TRUE(r) << wide;
    EXPECT_EQ(of(r), tiff);
    ASSERT_TRUE(r->xmp);
    EXPECT_EQ(*r->xmp, kPacket);
  }
}

TEST(HeifReader, AvifWithItemDataAndExtentsRunningToTheEnd) {
  Item e = exif(2, tiny_tiff("avif"));
  e.method = 1;
  Item x = xmp(3, kPacket);
  x.method = 1;
  x.extents = {{0, 0}};  // length 0: up to the end of the item data
  File f{
      .major = "avif", .compatible = {"mif1", "miaf"}, .items = {{.id = 1, .type = "av01"}, e, x}};
  const auto r = read_heif_items(f.build());
  ASSERT_TRUE(r);
  EXPECT_EQ(of(r), tiny_tiff("avif"));
  EXPECT_EQ(r->xmp, std::string(kPacket));

  // In the file, length 0 runs to the end of the file: here the XMP item is the last bytes.
  File g{.major = "avif", .items = {{.id = 1, .type = "av01"}, xmp(3, kPacket)}};
  g.items[1].extents = {{0, 0}};
  EXPECT_EQ(read_heif_items(g.build())->xmp, std::string(kPacket));
}

TEST(HeifReader, Refusals) {
  const auto message = [](const Buf& b) {
    const auto r = read_heif_items(b);
    return r ? std::string("read") : r.error().message;
  };
  const std::string sequence =
      "this file holds an image sequence; only HEIF still images can be opened";
  EXPECT_EQ(message(bytes("\x89PNG\r\n\x1a\n")), "not a HEIF file");
  EXPECT_EQ(message(ftyp("heic", {"jxl "})), "not a HEIF file");

  Buf movie = ftyp("msf1", {"hevs"});
  put(movie, box("moov", bytes("....")));
  EXPECT_EQ(message(movie), sequence);

  File both{.major = "msf1", .items = {{.id = 1}, xmp(2, kPacket)}};
  both.before_meta = box("moov", bytes("...."));
  EXPECT_EQ(read_heif_items(both.build())->xmp, std::string(kPacket));

  // A box before the meta box that claims more than the file holds ends the walk.
  File cut{.items = {{.id = 1}, xmp(2, kPacket)}};
  cut.before_meta = {0x7F, 0, 0, 0, 'f', 'r', 'e', 'e'};
  EXPECT_EQ(message(cut.build()), sequence);
  // So does a largesize box whose header runs out of the file.
  Buf large = ftyp("heic", {});
  put(large, Buf{0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0});
  EXPECT_EQ(message(large), sequence);
}

TEST(HeifReader, DamagedMetaGivesNoItemsQuietly) {
  const File good{.items = {{.id = 1}, exif(2, tiny_tiff()), xmp(3, kPacket)}};
  const Buf file = good.build();
  const std::size_t meta_at = file[3] + 0u;  // right after the file-type box

  Buf no_iinf = ftyp("heic", {});
  put(no_iinf, full_box("meta", 0, full_box("pitm", 0, Buf{0, 1})));
  auto r = read_heif_items(no_iinf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->exif || r->xmp);

  Buf v1 = file;  // a meta version other than 0 is read like version 0
  v1[meta_at + 8] = 1;
  EXPECT_EQ(read_heif_items(v1)->xmp, std::string(kPacket));

  // An iloc with a field width of 3 locates nothing.
  Buf widths = file;
  const auto iloc =
      std::search(widths.begin(), widths.end(), std::begin("iloc"), std::end("iloc") - 1);
  ASSERT_NE(iloc, widths.end());
  iloc[8] = 0x34;
  r = read_heif_items(widths);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->exif || r->xmp);

  // An item-information box of version 2 declares nothing.
  Buf iinf2 = file;
  const auto iinf =
      std::search(iinf2.begin(), iinf2.end(), std::begin("iinf"), std::end("iinf") - 1);
  iinf[4] = 2;
  r = read_heif_items(iinf2);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->exif || r->xmp);

  // An iloc box that claims more than its meta box holds ends the meta children before it.
  Buf cut = file;
  const auto at = std::search(cut.begin(), cut.end(), std::begin("iloc"), std::end("iloc") - 1);
  at[-2] = 0x7F;
  r = read_heif_items(cut);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->exif || r->xmp);
}

TEST(HeifReader, PrefersTheItemThatDescribesThePrimaryImage) {
  // Item 1 is a grid of tiles 5 and 6; item 4 is a thumbnail. XMP 10 describes the thumbnail,
  // XMP 11 a tile of the primary grid.
  File f{.items = {{.id = 1, .type = "grid"},
                   {.id = 5},
                   {.id = 6},
                   {.id = 4},
                   xmp(10, "thumbnail"),
                   xmp(11, "grid tile")},
         .refs = {{.type = "dimg", .from = 1, .to = {5, 6}},
                  {.type = "thmb", .from = 4, .to = {1}},
                  {.from = 10, .to = {4}},
                  {.from = 11, .to = {6}}}};
  EXPECT_EQ(read_heif_items(f.build())->xmp, "grid tile");

  f.primary.reset();  // without a primary item both rank alike: the first entry wins
  EXPECT_EQ(read_heif_items(f.build())->xmp, "thumbnail");

  f.primary = 99;  // a primary item nobody declared counts as none
  EXPECT_EQ(read_heif_items(f.build())->xmp, "thumbnail");

  // With the primary item present, an item describing only other items is never taken, while
  // one with no description reference is.
  File g{.items = {{.id = 1}, {.id = 4}, xmp(10, "thumbnail"), xmp(12, "loose")},
         .refs = {{.from = 10, .to = {4}}}};
  EXPECT_EQ(read_heif_items(g.build())->xmp, "loose");
  g.items.pop_back();
  const auto r = read_heif_items(g.build());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->xmp);
}

TEST(HeifReader, XmpContentTypeAndEncoding) {
  Item cased = xmp(2, "cased");
  cased.content_type = " \tApplication/RDF+XML\r\n";
  EXPECT_EQ(read_heif_items(File{.items = {{.id = 1}, cased}}.build())->xmp, "cased");

  Item encoded = xmp(2, "deflated");
  encoded.encoding = "deflate";
  Item blank = xmp(3, "blank encoding");
  blank.encoding = "  ";
  EXPECT_EQ(read_heif_items(File{.items = {{.id = 1}, encoded, blank}}.build())->xmp,
            "blank encoding");
  EXPECT_FALSE(read_heif_items(File{.items = {{.id = 1}, encoded}}.build())->xmp);

  Item other = xmp(2, "<svg/>");
  other.content_type = "image/svg+xml";
  EXPECT_FALSE(read_heif_items(File{.items = {{.id = 1}, other}}.build())->xmp);
}

TEST(HeifReader, XmpText) {
  using tovira_heif::xmp_text;
  const struct {
    std::string_view in, out;
  } cases[] = {
      {std::string_view("<x/>\0\0\0", 7), "<x/>"},
      {std::string_view("\0a\0\0", 4), std::string_view("\0a", 2)},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                                     // cut-short sequence: one U+FFFD
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: three
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(xmp_text({reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()}), c.out)
        << c.in;
  Item padded = xmp(2, "");
  padded.data = bytes(std::string_view("\0\0", 2));  // empty after the padding, still present
  EXPECT_EQ(read_heif_items(File{.items = {{.id = 1}, padded}}.build())->xmp, "");
}

TEST(HeifReader, UnreadableItemsArePassedOver) {
  Item method2 = exif(2, tiny_tiff("method 2"));
  method2.method = 2;
  Item elsewhere = exif(3, tiny_tiff("other file"));
  elsewhere.data_reference = 1;
  Item secret = exif(4, tiny_tiff("protected"));
  secret.protection = 1;
  Item no_tiff = exif(5, bytes("no tiff header here"));
  Item beyond = exif(6, tiny_tiff("beyond"));
  beyond.extents = {{0, 1'000'000}};
  Item good = exif(7, tiny_tiff("good"));
  File f{.items = {{.id = 1}, method2, elsewhere, secret, no_tiff, beyond, good}};
  EXPECT_EQ(of(read_heif_items(f.build())), tiny_tiff("good"));
}

TEST(HeifReader, ItemSizeLimit) {
  // 256 extents over the same 65,536 bytes make exactly 16 MiB; one more byte is too many.
  Item x = xmp(2, std::string(65'536, 'a'));
  x.extents = std::vector<std::pair<std::uint64_t, std::uint64_t>>(256, {0, 65'536});
  const auto r = read_heif_items(File{.items = {{.id = 1}, x}}.build());
  ASSERT_TRUE(r && r->xmp);
  EXPECT_EQ(r->xmp->size(), 16'777'216u);

  x.extents->push_back({0, 1});
  Item next = xmp(3, "small");
  EXPECT_EQ(read_heif_items(File{.items = {{.id = 1}, x, next}}.build())->xmp, "small");
}

TEST(HeifReader, AtMost64Candidates) {
  File f{.items = {{.id = 1}}};
  for (std::uint32_t i = 0; i < 64; ++i) {
    Item e = exif(100 + i, bytes("no tiff"));
    f.items.push_back(e);
  }
  f.items.push_back(exif(200, tiny_tiff("65th")));
  auto r = read_heif_items(f.build());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->exif);
  f.items.erase(f.items.begin() + 1);  // now it is the 64th
  EXPECT_EQ(of(read_heif_items(f.build())), tiny_tiff("65th"));
}

TEST(HeifReader, BoxBudget) {
  File f{.items = {{.id = 1}, xmp(2, kPacket)}};
  for (int i = 0; i < 65'535; ++i) put(f.before_meta, box("free", {}));
  // The file-type box, 65,535 free boxes: the meta box is the 65,537th.
  EXPECT_EQ(read_heif_items(f.build()).error().kind, HeifError::Kind::ImageSequence);
  f.before_meta.resize(f.before_meta.size() - 8);
  const auto r = read_heif_items(f.build());
  ASSERT_TRUE(r);  // the meta box is read, but the budget is spent before its children
  EXPECT_FALSE(r->xmp);
}

TEST(HeifBoxes, HeaderForms) {
  Buf b;
  put(b, Buf{0, 0, 0, 1, 'l', 'a', 'r', 'g', 0, 0, 0, 0, 0, 0, 0, 18, 'x', 'y'});
  Buf uuid{0, 0, 0, 26, 'u', 'u', 'i', 'd'};
  uuid.resize(24, 0xAB);
  put(uuid, "zz");
  put(b, uuid);
  put(b, Buf{0, 0, 0, 0, 'r', 'e', 's', 't', 1, 2, 3});
  std::uint32_t budget = 100;
  const auto boxes = tovira_heif::read_boxes(b, 0, 1'000, budget);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_TRUE(boxes[0].is("larg"));
  EXPECT_EQ(boxes[0].start, 16u);
  EXPECT_EQ(boxes[0].end, 18u);
  EXPECT_TRUE(boxes[1].is("uuid"));
  EXPECT_EQ(boxes[1].start, 18u + 24);
  EXPECT_EQ(boxes[1].end, 18u + 26);
  EXPECT_EQ(boxes[2].end, b.size());
  EXPECT_EQ(budget, 97u);

  // Smaller than its own header, or past the end: the walk stops there and keeps what it had.
  Buf bad = box("okay", bytes("12"));
  put(bad, Buf{0, 0, 0, 4, 'b', 'a', 'd', '!'});
  budget = 100;
  EXPECT_EQ(tovira_heif::read_boxes(bad, 0, bad.size(), budget).size(), 1u);
  budget = 0;
  EXPECT_TRUE(tovira_heif::read_boxes(bad, 0, bad.size(), budget).empty());
}

TEST(HeifExif, TiffHeaderSearch) {
  using tovira_heif::find_tiff_header;
  const Buf tiff = tiny_tiff();
  const Buf mm{0x4D, 0x4D, 0x00, 0x2A, 0, 0, 0, 8};
  const auto join = [](std::initializer_list<Buf> parts) {
    Buf b;
    for (const auto& p : parts) put(b, p);
    return b;
  };
  const struct {
    Buf item;
    std::optional<Buf> tiff;
  } cases[] = {
      {exif_item(tiff), tiff},
      {join({Buf{0, 0, 0, 0}, mm}), mm},                                // offset 0
      {join({Buf{0, 0, 0, 6}, bytes("Exif"), Buf{0, 9}, tiff}), tiff},  // second start, byte 9 free
      {join({bytes("Exif"), Buf{0, 7}, mm}), mm},                       // third start
      {join({Buf{0, 0, 0, 2}, Buf{1, 2}, tiff}), tiff},
      {tiff, tiff},
      {join({Buf{0xFF, 0xFF, 0xFF, 0xFF}, bytes("Exif..")}), std::nullopt},
      {Buf{0x49, 0x49, 0x2A}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = find_tiff_header(c.item);
    ASSERT_EQ(found.has_value(), c.tiff.has_value()) << c.item.size();
    if (found) {
      EXPECT_EQ(Buf(found->begin(), found->end()), *c.tiff);
    }
  }
}

}  // namespace
