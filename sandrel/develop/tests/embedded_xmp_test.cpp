/*
 * Tests how embedded EXIF, IPTC and XMP become one metadata record. Files built in memory go
 * through read, which finds the blocks, parses them, merges them by precedence and turns face
 * regions to the displayed orientation. Other tests call the steps directly: the two merges, the
 * settings text of a packet, the dimensions a region was recorded against, and the Photoshop EXIF
 * header. Damaged blocks are expected to drop out without taking the readable ones with them.
 */
#include "sandrel/develop/embedded_xmp.h"

#include <gtest/gtest.h>

#include "files.h"

namespace sandrel_develop::embedded_xmp {
namespace {

using namespace develop_test;

// Taking a ByteVec lets a test pass {} for an empty file.
EmbeddedMetadata read_file(const ByteVec& f) { return read(f); }

// The edges come back from a centre and a size printed with six decimals, hence the tolerance.
// Boxes whose centre or size needs more decimals would miss 1e-9. A failed ASSERT here leaves this
// helper, not the calling test.
void expect_box(const EmbeddedMetadata& m, std::array<double, 4> box) {
  ASSERT_EQ(m.regions.size(), 1u);
  const auto& r = m.regions[0];
  EXPECT_NEAR(r.left, box[0], 1e-9);
  EXPECT_NEAR(r.top, box[1], 1e-9);
  EXPECT_NEAR(r.right, box[2], 1e-9);
  EXPECT_NEAR(r.bottom, box[3], 1e-9);
}

// One picture and one region: orientation, width and height go into the EXIF block, while dim_w,
// dim_h and unit are the size the region says it was recorded against.
struct RegionCase {
  const char* what;
  std::optional<std::uint16_t> orientation;
  std::uint32_t width, height;
  // Kept as text so that a case can hold spellings such as "3e3" or "inf".
  const char* dim_w;
  const char* dim_h;
  // An empty string leaves the unit element out; a single space writes the element with blank
  // content.
  const char* unit;
  const char* extra;  // inside the region item
  // Left, top, right, bottom, as expect_box reads them.
  std::array<double, 4> expected;
};

// The box as written into the packet, expected wherever no turn applies.
constexpr std::array<double, 4> kStored{0.1, 0.2, 0.3, 0.6};

TEST(EmbeddedXmp, RegionsTurnToTheDisplayedOrientation) {
  // Orientations 5 to 8 swap the axes. For the stored box, 6 gives left 1 - 0.6, top 0.1, right 1
  // - 0.2, bottom 0.3; 8 gives left 0.2, top 1 - 0.3, right 0.6, bottom 1 - 0.1. The turn needs a
  // recorded size of the same shape, landscape or portrait, as the stored pixels. With 3000 x 4000
  // against a 4000 x 3000 picture, the region already describes the displayed image and stays as
  // it is.
  const RegionCase cases[] = {
      {"orientation 6", 6, 4000, 3000, "4000", "3000", "pixel", "", {0.4, 0.1, 0.8, 0.3}},
      {"orientation 5", 5, 4000, 3000, "4000", "3000", "pixel", "", {0.2, 0.1, 0.6, 0.3}},
      {"orientation 7", 7, 4000, 3000, "4000", "3000", "pixel", "", {0.4, 0.7, 0.8, 0.9}},
      {"orientation 8", 8, 4000, 3000, "4000", "3000", "pixel", "", {0.2, 0.7, 0.6, 0.9}},
      {"portrait stored", 6, 3000, 4000, "3000", "4000", "pixel", "", {0.4, 0.1, 0.8, 0.3}},
      {"unit in capitals", 6, 4000, 3000, "4000", "3000", "PIXEL", "", {0.4, 0.1, 0.8, 0.3}},
      {"empty unit", 6, 4000, 3000, "4000", "3000", " ", "", {0.4, 0.1, 0.8, 0.3}},
      {"no unit", 6, 4000, 3000, "4000.0", "3e3", "", "", {0.4, 0.1, 0.8, 0.3}},
      {"displayed shape", 6, 4000, 3000, "3000", "4000", "pixel", "", kStored},
      {"own rotation", 6, 4000, 3000, "4000", "3000", "pixel",
       "<mwg-rs:Rotation>0</mwg-rs:Rotation>", kStored},
      {"inch", 6, 4000, 3000, "4000", "3000", "inch", "", kStored},
      {"zero width", 6, 4000, 3000, "0", "3000", "pixel", "", kStored},
      {"negative width", 6, 4000, 3000, "-4000", "3000", "pixel", "", kStored},
      {"infinite width", 6, 4000, 3000, "inf", "3000", "pixel", "", kStored},
      {"square applied", 6, 4000, 3000, "3000", "3000", "pixel", "", kStored},
      {"orientation 1", 1, 4000, 3000, "4000", "3000", "pixel", "", kStored},
      {"orientation 2", 2, 4000, 3000, "4000", "3000", "pixel", "", kStored},
      {"orientation 3", 3, 4000, 3000, "4000", "3000", "pixel", "", kStored},
      {"orientation 4", 4, 4000, 3000, "4000", "3000", "pixel", "", kStored},
      {"orientation 9", 9, 4000, 3000, "4000", "3000", "pixel", "", kStored},
      {"square image", 6, 4000, 4000, "4000", "3000", "pixel", "", kStored},
      {"no orientation", std::nullopt, 4000, 3000, "4000", "3000", "pixel", "", kStored},
  };
  for (const auto& c : cases) {
    // Names the case in failure output, since expect_box reports its own lines for all of them.
    SCOPED_TRACE(c.what);
    const std::string packet = xmp_packet(
        regions(0.1, 0.2, 0.3, 0.6, c.dim_w, c.dim_h, c.unit, c.extra));
    const auto m = read_file(jpeg({exif_block({c.orientation, c.width, c.height, "Cam", {}}), packet, {}}));
    expect_box(m, c.expected);
    // The pixel size stays the stored one: with orientation 6 a width of 4000 is not exchanged for
    // the height.
    EXPECT_EQ(m.pixel_width, c.width);
  }
}

// Only the EXIF orientation turns regions. The one in the packet still fills the record's field, 6
// becoming code 5, while the box stays as stored.
TEST(EmbeddedXmp, OrientationFromXmpFillsInButDoesNotTurnRegions) {
  const std::string packet =
      xmp_packet("<tiff:Orientation>6</tiff:Orientation>" +
                 regions(0.1, 0.2, 0.3, 0.6, "4000", "3000"));
  auto m = read_file(jpeg({exif_block({std::nullopt, 4000, 3000, "Cam", {}}), packet, {}}));
  EXPECT_EQ(m.orientation, 5);
  expect_box(m, kStored);

  // An EXIF block that does not parse gives nothing, and no orientation code either.
  m = read_file(jpeg({"not a tiff stream", packet, {}}));
  EXPECT_EQ(m.orientation, 5);
  EXPECT_FALSE(m.make);
  expect_box(m, kStored);

  // The EXIF orientation is the record's own when present.
  m = read_file(jpeg({exif_block({3, 4000, 3000, "Cam", {}}), packet, {}}));
  // EXIF orientation 3 gives code 2, although the packet says 6.
  EXPECT_EQ(m.orientation, 2);
}

// For the fields tested here XMP comes before EXIF, and EXIF before IPTC. Lists are taken whole
// from one source, never joined.
TEST(EmbeddedXmp, PrecedenceOfExifIptcAndXmp) {
  const std::string iptc_block =
      iptc(25, "iptc-a") + iptc(25, "iptc-b") + iptc(80, "Iptc Creator") + iptc(120, "caption");
  const std::string packet =
      xmp_packet(subject({"xmp-x", "xmp-y"}) +
                 "<xmp:Rating>4</xmp:Rating><xmp:Label>Red</xmp:Label>"
                 "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Final</rdf:li></rdf:Alt>"
                 "</dc:title>");
  Exif e;
  e.make = "ExifMake";
  auto m = read_file(jpeg({exif_block(e), packet, iptc_block}));
  EXPECT_EQ(m.keywords, (std::vector<std::string>{"xmp-x", "xmp-y"}));  // XMP list wins whole
  EXPECT_EQ(m.artist, "Iptc Creator");  // XMP has no dc:creator
  EXPECT_EQ(m.description, "caption");
  EXPECT_EQ(m.rating, 4);
  EXPECT_EQ(m.label, "Red");
  EXPECT_EQ(m.title, "Final");
  EXPECT_EQ(m.make, "ExifMake");
  // The packet gives no size, so this is the default width of the Exif helper.
  EXPECT_EQ(m.pixel_width, 4000u);

  // EXIF beats IPTC for a field both have; XMP's creator beats both; IPTC keywords stay when
  // the packet has none.
  e.artist = "Exif Artist";
  // The packet parses but holds no properties, so it must not clear anything found in the other
  // blocks.
  m = read_file(jpeg({exif_block(e), xmp_packet(""), iptc_block}));
  EXPECT_EQ(m.artist, "Exif Artist");
  EXPECT_EQ(m.keywords, (std::vector<std::string>{"iptc-a", "iptc-b"}));
  m = read_file(jpeg({exif_block(e),
                      xmp_packet("<dc:creator><rdf:Seq><rdf:li>Xmp Author</rdf:li></rdf:Seq>"
                                 "</dc:creator>"),
                      iptc_block}));
  EXPECT_EQ(m.artist, "Xmp Author");

  // A packet that does not parse is dropped; the rest stays.
  std::string deep(70 * 3, ' ');
  // Overwrites three spaces at a time, leaving 70 nested opening tags with none closed.
  for (std::size_t i = 0; i < 70; ++i) deep.replace(3 * i, 3, "<a>");
  m = read_file(jpeg({exif_block(e), deep, iptc_block}));
  EXPECT_EQ(m.artist, "Exif Artist");
  EXPECT_EQ(m.keywords, (std::vector<std::string>{"iptc-a", "iptc-b"}));
}

// Both merges change their first argument. prefer_xmp lets a set XMP value replace the target's,
// for certain fields; fill_missing writes just where the target has nothing.
TEST(EmbeddedXmp, MergesTakeWholeFields) {
  EmbeddedMetadata target;
  target.title = "kept";
  target.keywords = {"a"};
  EmbeddedMetadata xmp;
  xmp.title = "";  // an empty text counts as set
  xmp.city = "Lisboa";
  xmp.orientation = 3;
  xmp.hierarchical_keywords = {"p|q"};
  // Works on a copy, so that the fill_missing part below starts from the same target.
  EmbeddedMetadata preferred = target;
  prefer_xmp(preferred, xmp);
  EXPECT_EQ(preferred.title, "");
  EXPECT_EQ(preferred.keywords, std::vector<std::string>{"a"});  // xmp list empty
  EXPECT_EQ(preferred.hierarchical_keywords, std::vector<std::string>{"p|q"});
  EXPECT_FALSE(preferred.city);  // not an XMP-preferred field
  EXPECT_EQ(preferred.orientation, NO_ORIENTATION);

  EmbeddedMetadata filled = target;
  fill_missing(filled, xmp);
  EXPECT_EQ(filled.title, "kept");
  EXPECT_EQ(filled.city, "Lisboa");
  EXPECT_EQ(filled.orientation, 3);
  // Code 0 is a real orientation, EXIF value 1, so it counts as set and the 7 must not replace it.
  // Absence has its own value, 255, checked below.
  filled.orientation = 0;
  EmbeddedMetadata seven;
  seven.orientation = 7;
  fill_missing(filled, seven);
  EXPECT_EQ(filled.orientation, 0);

  tovira_metadata::PhotoMetadata p;
  p.orientation = 4;
  p.keywords = {"k"};
  // The parsed record already holds a code, so 4 stays 4 and is not lowered again.
  EXPECT_EQ(from_parsed(p).orientation, 4);
  EXPECT_EQ(from_parsed(p).keywords, std::vector<std::string>{"k"});
  EXPECT_EQ(from_parsed({}), EmbeddedMetadata{});
  EXPECT_EQ(EmbeddedMetadata{}.orientation, 255);
}

// The settings property is found by its namespace URI, not its prefix: the packet binds the URI to
// "mine", yet the results list it as "sd:settings". The packet also starts with a UTF-8 byte order
// mark, which must not stop the parser.
TEST(EmbeddedXmp, SettingsTextUsesTheProgramNamespace) {
  const std::string uri(tovira_metadata::xmp::SD_NAMESPACE_URI);
  auto p = settings_text("\xEF\xBB\xBF<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                         "<rdf:Description xmlns:mine=\"" + uri + "\" xmlns:xmp=\"" +
                         "http://ns.adobe.com/xap/1.0/\"><mine:settings>{\"a\":1}</mine:settings>"
                         "<xmp:Rating>2</xmp:Rating></rdf:Description></rdf:RDF></x:xmpmeta>");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->settings, "{\"a\":1}");
  EXPECT_EQ(p->metadata.rating, 2);
  EXPECT_TRUE(p->properties.contains("sd:settings"));
  EXPECT_TRUE(p->tree.contains("sd:settings"));

  p = settings_text(xmp_packet("<xmp:Rating>1</xmp:Rating>"));
  ASSERT_TRUE(p);
  // A packet without settings is still a success; the missing text shows as an empty optional
  // beside the other metadata.
  EXPECT_FALSE(p->settings);
  EXPECT_EQ(p->metadata.rating, 1);
  EXPECT_TRUE(p->properties.contains("xmp:Rating"));

  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "<a>";
  const auto bad = settings_text(deep);
  ASSERT_FALSE(bad);
  // The parser's own message must come through unchanged.
  EXPECT_EQ(bad.error().message(), tovira_metadata::parse_xmp_packet(deep).error().message());
}

TEST(EmbeddedXmp, AppliedToDimensionsOfTheTree) {
  // The EXPECT keeps a packet that fails to parse from passing as "no dimensions" in the checks
  // below. It does not stop the lambda, so the return must test p before using it.
  const auto dims = [](const std::string& body) {
    const auto p = settings_text(xmp_packet(body));
    EXPECT_TRUE(p);
    return p ? applied_to_dimensions(*p) : std::nullopt;
  };
  EXPECT_EQ(dims(regions(0.1, 0.2, 0.3, 0.6, "4000", "3000")), (std::pair{4000.0, 3000.0}));
  // A leading plus, a fraction and an exponent are accepted, 1e1 reading as 10, and the unit is
  // compared without regard to case.
  EXPECT_EQ(dims(regions(0.1, 0.2, 0.3, 0.6, "+12.5", "1e1", "Pixel")), (std::pair{12.5, 10.0}));
  EXPECT_FALSE(dims(regions(0.1, 0.2, 0.3, 0.6, "nan", "3000")));
  EXPECT_FALSE(dims(regions(0.1, 0.2, 0.3, 0.6, "4000", "x")));
  // The unit must match as a whole word, so a plural is refused.
  EXPECT_FALSE(dims(regions(0.1, 0.2, 0.3, 0.6, "4000", "3000", "pixels")));
  EXPECT_FALSE(dims(""));
  // Plain text where a structure is expected gives no dimensions.
  EXPECT_FALSE(dims("<mwg-rs:Regions>flat</mwg-rs:Regions>"));
  // A single region item written without a container still counts for the rotation check.
  EXPECT_FALSE(dims(
      "<mwg-rs:Regions rdf:parseType=\"Resource\"><mwg-rs:AppliedToDimensions "
      "rdf:parseType=\"Resource\"><stDim:w>4</stDim:w><stDim:h>3</stDim:h>"
      "</mwg-rs:AppliedToDimensions><mwg-rs:RegionList rdf:parseType=\"Resource\">"
      "<mwg-rs:Rotation>0</mwg-rs:Rotation></mwg-rs:RegionList></mwg-rs:Regions>"));
}

// Puts the same metadata in seven containers and expects the same record from each, apart from the
// IPTC block, which the PNG, WebP, CR3 and JPEG XL builders do not write.
TEST(EmbeddedXmp, ReadsEveryContainer) {
  Exif e;
  e.orientation = 6;
  const std::string exif = exif_block(e);
  const std::string packet =
      xmp_packet(subject({"xmp"}) + regions(0.1, 0.2, 0.3, 0.6, "4000", "3000"));
  const std::string iptc_block = iptc(80, "Iptc Creator");
  const Blocks all{exif, packet, iptc_block};
  struct FileCase {
    const char* what;
    ByteVec file;
    bool has_iptc;
  };
  // tiff and cr3 take the Exif struct because they write its directories into the file itself; the
  // others embed the finished block. raf wraps a whole JPEG and so carries IPTC too.
  const FileCase files[] = {
      {"jpeg", jpeg(all), true},
      {"png", png(all), false},
      {"webp", webp(all), false},
      {"tiff", tiff(e, all), true},
      {"cr3", cr3(e, packet), false},
      {"raf", raf(all), true},
      {"jxl", jxl(all), false},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.what);
    const auto m = read_file(f.file);
    EXPECT_EQ(m.make, "Cam");
    EXPECT_EQ(m.orientation, 5);
    EXPECT_EQ(m.pixel_width, 4000u);
    EXPECT_EQ(m.pixel_height, 3000u);
    EXPECT_EQ(m.keywords, std::vector<std::string>{"xmp"});
    expect_box(m, {0.4, 0.1, 0.8, 0.3});
    // Neither the EXIF block nor the packet names an artist, so a value here can only come from
    // IPTC.
    EXPECT_EQ(m.artist.has_value(), f.has_iptc);
    const auto blocks = metadata_blocks(f.file);
    EXPECT_TRUE(blocks.exif && blocks.xmp);
    EXPECT_EQ(blocks.iptc.has_value(), f.has_iptc);
  }
}

TEST(EmbeddedXmp, FilesWithoutMetadata) {
  EXPECT_EQ(read_file({}), EmbeddedMetadata{});
  EXPECT_EQ(read_file(meta_test::bytes("plain text, no image")), EmbeddedMetadata{});
  // A JPEG with none of the three blocks.
  EXPECT_EQ(read_file(jpeg({})), EmbeddedMetadata{});
  // A Photoshop signature without a readable document: no blocks, even when XMP text is inside.
  const ByteVec psd = meta_test::bytes("8BPS\0\1" + xmp_packet("<xmp:Rating>3</xmp:Rating>"));
  EXPECT_EQ(metadata_blocks(psd), MetadataBlocks{});
  EXPECT_EQ(read_file(psd), EmbeddedMetadata{});
}

// The header is removed only when all six bytes are there; other data comes back unchanged.
TEST(EmbeddedXmp, PhotoshopExifResource) {
  const std::string tiff_bytes = exif_block({6, 4000, 3000, "Cam", {}});
  const auto with_header = meta_test::bytes(std::string("Exif\0\0", 6) + tiff_bytes);
  EXPECT_EQ(str(photoshop_exif_block(with_header)), tiff_bytes);
  // The explicit length keeps the NUL, making the input one byte shorter than the header.
  const auto five = meta_test::bytes(std::string("Exif\0", 5));
  EXPECT_EQ(photoshop_exif_block(five), five);
  // Shares the first four letters with the header but differs at the fifth byte, so a match on
  // "Exif" alone would wrongly cut it.
  const auto other = meta_test::bytes("ExifX" + tiff_bytes);
  EXPECT_EQ(photoshop_exif_block(other), other);
}

}  // namespace
}  // namespace sandrel_develop::embedded_xmp
