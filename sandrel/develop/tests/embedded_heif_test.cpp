/*
 * Checks that the EXIF and XMP items of a HEIF or AVIF container are found and merged into one
 * record. heif_with builds the file bytes; metadata_blocks then gives the raw blocks and read
 * gives the merged fields, with the face region already turned for display. Containers that cannot
 * be read must give default-constructed results rather than an error.
 */
#include <gtest/gtest.h>

#include "files.h"
#include "sandrel/develop/embedded_xmp.h"
#include "tovira/heif/tests/heif_fixtures.h"

namespace sandrel_develop::embedded_xmp {
namespace {

using namespace develop_test;

// Item 1 stands for the picture; the EXIF item 2 and the XMP item 3 each refer to it.
heif_test::Buf heif_with(std::string_view major, const std::string& exif, const std::string& xmp) {
  heif_test::File f{
      .major = std::string(major),
      .items = {{.id = 1}, heif_test::exif(2, heif_test::bytes(exif)), heif_test::xmp(3, xmp)},
      .refs = {{.from = 2, .to = {1}}, {.from = 3, .to = {1}}}};
  return f.build();
}

TEST(EmbeddedHeif, ExifAndXmpItemsAreTheBlocks) {
  Exif e;
  e.orientation = 6;
  const std::string exif = exif_block(e);
  const std::string packet =
      xmp_packet(subject({"heif"}) + regions(0.1, 0.2, 0.3, 0.6, "4000", "3000"));
  for (const std::string_view major : {"heic", "avif"}) {
    SCOPED_TRACE(major);
    const auto file = heif_with(major, exif, packet);
    const auto blocks = metadata_blocks(file);
    ASSERT_TRUE(blocks.exif && blocks.xmp);
    EXPECT_EQ(str(*blocks.exif), exif);  // from the TIFF header on
    EXPECT_EQ(*blocks.xmp, packet);
    EXPECT_FALSE(blocks.iptc);

    const auto m = read(file);
    EXPECT_EQ(m.make, "Cam");
    // Orientation codes count from 0, so EXIF orientation 6 reads as 5.
    EXPECT_EQ(m.orientation, 5);
    EXPECT_EQ(m.keywords, std::vector<std::string>{"heif"});
    ASSERT_EQ(m.regions.size(), 1u);
    // Orientation 6 turns the stored box: left becomes 1 - 0.6 = 0.4, and bottom takes the stored
    // right edge, 0.3.
    EXPECT_NEAR(m.regions[0].left, 0.4, 1e-9);
    EXPECT_NEAR(m.regions[0].bottom, 0.3, 1e-9);
  }
}

TEST(EmbeddedHeif, UnreadableContainersGiveNoBlocks) {
  // An image sequence is refused by the reader: no blocks, although an XMP packet is inside.
  heif_test::Buf movie = heif_test::ftyp("msf1", {"hevs"});
  heif_test::put(
      movie, heif_test::box("moov", heif_test::bytes(xmp_packet("<xmp:Rating>3</xmp:Rating>"))));
  EXPECT_EQ(metadata_blocks(movie), MetadataBlocks{});
  EXPECT_EQ(read(movie), EmbeddedMetadata{});

  // A still image whose items hold nothing readable.
  const heif_test::File bare{.items = {{.id = 1}}};
  EXPECT_EQ(metadata_blocks(bare.build()), MetadataBlocks{});
}

}  // namespace
}  // namespace sandrel_develop::embedded_xmp
